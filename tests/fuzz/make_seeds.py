#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into tests/fuzz/corpus/<target>/.

The seeds are the unit tests' inputs and the reproducers of faults found so far. Standard
library only; the zstd command-line tool compresses the archive seeds when it is there.
Run it again after changing a seed below; the written files are checked in."""

import io
import os
import shutil
import struct
import subprocess
import tarfile

HERE = os.path.dirname(os.path.abspath(__file__))
KEY = b"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUm"


def hexb(text):
    return bytes.fromhex(text.replace(" ", ""))


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def tar_bytes(entries):
    """A GNU tar stream; entries are (TarInfo fields, data)."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.GNU_FORMAT) as t:
        for fields, data in entries:
            info = tarfile.TarInfo(fields.pop("name"))
            info.mtime = 1700000000
            for k, v in fields.items():
                setattr(info, k, v)
            if data is not None:
                info.size = len(data)
                t.addfile(info, io.BytesIO(data))
            else:
                t.addfile(info)
    # Without the padding to a whole 10 KiB record: the end blocks are enough.
    data = out.getvalue().rstrip(b"\0")
    data += bytes(-len(data) % 512)
    return data + bytes(1024)


def zstd(data, level=19):
    if shutil.which("zstd") is None:
        return raw_frame(data)
    return subprocess.run(["zstd", "-q", "-%d" % level, "-c"], input=data, capture_output=True, check=True).stdout


def raw_frame(data):
    """One zstd frame of raw blocks, without a content size: a window of 8 MiB."""
    out = bytearray(hexb("28b52ffd 00 68"))
    blocks = [data[i:i + 65536] for i in range(0, len(data), 65536)] or [b""]
    for n, block in enumerate(blocks):
        last = n == len(blocks) - 1
        out += struct.pack("<I", (len(block) << 3) | int(last))[:3] + block
    return bytes(out)


def tracking_commands():
    goldens = [
        "00000000 07000000 0100000000000000 0200000000000000 0010000000000000 1000000000000000",
        "01000000 07000000 0010000000000000",
        "02000000 04030201 ffffffffffffffff 0000000000000000 0100000000000000 1027000000000000",
        "03000000 07000000 0010000000000000 0020000000000000",
        "04000000 0100000000000000 0400000000000000 612e7079 0100000000000000 66 0200000000000000 0102 03000000",
        "05000000 0100000000000000 0200000000000000 0200000000000000 0100000000000000 00000000 07000000"
        " 0200000000000000 01000000 ffffffff",
        "06000000",
        "07000000 0500000000000000",
        # A string length far past the input, and a variant index past the last.
        "04000000 0100000000000000 ffffffffffffff7f 61",
        "08000000",
        # Function and file names with separators and bytes that are not UTF-8.
        "04000000 0200000000000000 0c00000000000000 2f646174612f72756e3b7632 0500000000000000 660a393939"
        " 0000000000000000 00000000",
        "04000000 0200000000000000 0100000000000000 ff 0100000000000000 66 0000000000000000 00000000",
    ]
    for i, g in enumerate(goldens):
        write("tracking_command", "seed-%02d" % i, hexb(g))


def ipc_frames():
    """Streams of frames as a child sends them; the first two bytes choose the
    size of each read and the room for unfinished frames."""
    def frame(payload, fds=0):
        return struct.pack("<II", len(payload), fds) + payload
    noop = hexb("00000000 07000000 0500000000000000")
    alloc = hexb("00000000 00000000 07000000 0100000000000000 0200000000000000 0010000000000000 1000000000000000")
    # An answer: id 9, a sample of pid 7 with one thread (id 3, one call, running) and one native count.
    sample = hexb("01000000 0900000000000000 0700000000000000 0100000000000000 0300000000000000"
                  " 0100000000000000 0100000000000000 00000000 05000000 00000000"
                  " 0100000000000000 0200000000000000 0400000000000000 0000803f 00000000 00000000 00000000")
    streams = [
        (1, 255, frame(noop) + frame(alloc) + frame(sample)),
        (7, 1, frame(noop) * 3),
        (64, 0, frame(alloc, fds=1) + frame(noop)[:11]),
        (3, 4, frame(hexb("02000000 00000000"))),
        (5, 255, struct.pack("<II", 0xFFFFFFFF, 0) + noop),
        (2, 255, frame(b"") + frame(hexb("00000000 06000000"))),
        # The same answer with a NaN count, which never equals itself.
        (1, 255, frame(sample.replace(hexb("0000803f"), hexb("0000c07f")))),
    ]
    for i, (chunk, room, data) in enumerate(streams):
        write("ipc_frames", "seed-%02d" % i, bytes([chunk - 1, room]) + data)


def linetables():
    cases = [
        ([6, 0, 4, 1, 8, 1], 10, 5),
        ([4, 1, 2, 0x80, 6, 2], 10, 2),
        ([], 7, 0x7fffffff),
        ([0, 127, 0, 127, 4, 10], 1, 1),
        ([2, 5, 2, 0xFD], 20, 1),
        ([2, 1, 9], 3, 7),
        ([2, 1], 3, 0x40000000),
        ([2, 1], 0x7fffffff, 0),
        ([2, 0x81], -0x80000000, 0),
    ]
    for i, (table, first, index) in enumerate(cases):
        write("linetable", "seed-%02d" % i, struct.pack("<iI", first, index & 0xffffffff) + bytes(table))
    # The record encoding of a table: length, bytes, first line.
    write("linetable", "seed-record", struct.pack("<iI", 1, 0) + hexb("0200000000000000 0102 03000000"))


def archives():
    report = tar_bytes([
        ({"name": "index.html"}, b"<!doctype html><title>report</title>"),
        ({"name": "peak-memory.prof"}, b"app.py:1 (<module>);app.py:2 (f) 1048576\n"),
        ({"name": "graphs", "type": tarfile.DIRTYPE, "mode": 0o755}, None),
        ({"name": "graphs/peak-memory.svg"}, b"<svg xmlns='http://www.w3.org/2000/svg'/>" * 40),
    ])
    hostile = [
        tar_bytes([({"name": "../escape"}, b"out"), ({"name": "a/../../escape2"}, b"out")]),
        tar_bytes([({"name": "link"}, b"replaces the link, not its target")]),
        tar_bytes([({"name": "dirlink/through"}, b"x"), ({"name": "a/up/through"}, b"x"),
                   ({"name": "rel/victim"}, b"x")]),
        tar_bytes([({"name": "/absolute/path"}, b"x"), ({"name": "./a/./b/c"}, b"x")]),
        tar_bytes([({"name": "sym", "type": tarfile.SYMTYPE, "linkname": "/etc/passwd"}, None),
                   ({"name": "hard", "type": tarfile.LNKTYPE, "linkname": "link"}, None),
                   ({"name": "fifo", "type": tarfile.FIFOTYPE}, None)]),
        tar_bytes([({"name": "deep/" + "l" * 150 + ".txt"}, b"long name")]),
        tar_bytes([({"name": "a/b"}, b"a file where a directory is"), ({"name": "a/b/c"}, b"x")]),
    ]
    tars = [report] + hostile
    for i, t in enumerate(tars):
        write("tar", "seed-%02d" % i, bytes([0, 0]) + t)
        write("tar", "seed-%02d-pieces" % i, bytes([13, 0x55]) + t)
        write("unpack", "tar-%02d" % i, b"\x01" + t)
        write("unpack", "frame-%02d" % i, b"\x00" + zstd(t))
    write("unpack", "raw-frame", b"\x00" + raw_frame(report))
    # A frame that declares a 128 MiB window.
    write("unpack", "window-128mib", b"\x00" + hexb("28b52ffd 00 88 130000 00 0000"))
    write("unpack", "not-an-archive", b"\x02" + b"ZOR1" + bytes(40))
    write("unpack", "wrong-magic", b"\x02" + b"ZOR2" + bytes(1016))
    write("unpack", "empty-payload", b"\x00")


def combo_keys():
    texts = [
        KEY,
        b"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygp",
        b"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJw==",
        b"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIj",
        b"AAECAwQFBg*ICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUm",
        b"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUm=",
        b"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJx",
        # Bytes past 0x7f, which the Base64 decoder alone reads as '/'.
        b"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCU\x80",
        b"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCU\xff",
    ]
    for i, t in enumerate(texts):
        write("combo_key", "key-%02d" % i, t + b"\n\x00")
    write("combo_key", "roundtrip-short", KEY + b"\n\x01hello")
    write("combo_key", "roundtrip-two-chunks", KEY + b"\n\x03" + bytes(range(256)) * 5)
    write("combo_key", "roundtrip-one-chunk", KEY + b"\n\x05" + b"x" * 1000)
    write("combo_key", "hostile-stream", KEY + b"\n\x00" + bytes(1016) + bytes(17))
    write("combo_key", "empty-stream", KEY + b"\n\x00")


def flamegraphs():
    lines = "\n".join([
        "app.py:1 (<module>);app.py:5 (f) 1048576",
        "app.py:1 (<module>);lib <&> \"q\".py:9 (g's) 2048",
        "a;b;c 18446744073709551615",
        "a;b;c 1",
        "no count here",
        "x;;y 3",
        ";leading 4",
        "trailing; 5",
        "run\ufe54v2/app.py:2 (f\u240a999) 7",
        "in [3]:1 (main);\u2800\u12e4\u12e4x\uff1by 9",
    ]).encode()
    bad_utf8 = b"\xff\xfe;\xc3\x28;\xed\xa0\x80;\xf4\x90\x80\x80 3\n\x01\x02\x1f;\x7f 2"
    attrs = "\n".join([
        "app.py:5 (f)\tclass=running-frame",
        "a\tclass=waiting-frame\tdata-note=a\"b<&>",
        "\u27a4 CPU \u27a4\tclass=cpu",
    ]).encode()
    seeds = {
        "memory": b"\x00" + lines + b"\x00" + b"\x00" + "Peak tracked memory usage (1.0 MiB)".encode(),
        "memory-reversed": b"\x04" + lines + b"\x00\x00" + b"title <b>&amp;</b> ]]> --",
        "runtime": b"\x01" + lines + b"\x00" + attrs + b"\x00",
        "runtime-subtitle": b"\x09" + lines + b"\x00" + attrs + b"\x00" + "sub \u27f2 <i>&</i>".encode(),
        "timeline": b"\x02" + b"\n".join([b"a;\xe2\x9e\xa4 CPU \xe2\x9e\xa4 10", b"a;b 20", b"a 5"]) + b"\x00" + attrs,
        "defaults": b"\x03" + bad_utf8 + b"\x00" + b"a\tclass=x" + b"\x00" + bad_utf8,
        "empty": b"\x00",
        "no-valid-line": b"\x03nocount\n\n \x00\x00\xff",
        # Attribute names that would change the document's structure.
        "attr-xmlns": b"\x01a;b 1\x00b\txmlns=http://example.com/\x00",
        "attr-xmlns-prefixed": b"\x02a;b 1\x00b\txmlns:x=http://example.com/\x00",
        "attr-prefix": b"\x01a;b 1\x00b\tfg:x=1\tns:y=2\x00",
        "attr-names": b"\x01a;b 1\x00b\tonload=alert(1)\tstyle=x\t1bad=y\x00",
    }
    for name, data in seeds.items():
        write("flamegraph", name, data)


def service_replies():
    """Mode byte (even: job-creation reply, odd: upload reply), then the reply body."""
    job = b'"id":"0123abcd-4567-89ef-0123-456789abcdef"'
    creation = {
        "id-only": b"{" + job + b"}",
        "with-key": b"{" + job + b',"download_key":"dl-1"}',
        "null-key": b"{" + job + b',"download_key":null}',
        "extra-keys": b'{"x":[1,{"id":2}],' + job + b',"y":{"download_key":3},"download_key":"k"}',
        "duplicate-id": b"{" + job + b"," + job + b"}",
        "escapes": b'{"i\u0064":"0123ABCD-4567-89ef-0123-456789abcdef","download_key":"\ud83d\ude00"}',
        "deep": b'{"x":' + b"[" * 3000 + b"]" * 3000 + b"," + job + b"}",
        "not-object": b'"0123abcd-4567-89ef-0123-456789abcdef"',
    }
    for name, body in creation.items():
        write("service_reply", "create-" + name, b"\x00" + body)
    for name, body in {"null": b"null", "string": b'"stored"', "object": b"{}", "empty": b""}.items():
        write("service_reply", "upload-" + name, b"\x01" + body)


def main():
    corpus = os.path.join(HERE, "corpus")
    shutil.rmtree(corpus, ignore_errors=True)
    tracking_commands()
    ipc_frames()
    linetables()
    archives()
    combo_keys()
    flamegraphs()
    service_replies()


if __name__ == "__main__":
    main()
