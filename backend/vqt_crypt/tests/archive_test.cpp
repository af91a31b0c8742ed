// Frame headers and the level's parameters are read with the advanced part of the libzstd API.
#define ZSTD_STATIC_LINKING_ONLY
#include "vqt_crypt/src/lib.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "helpers.hpp"

namespace vqt_crypt {
namespace {

using namespace vqt_crypt::testing;

// The archive key every test uses unless a case passes another.
const std::string KEY = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUm";
// The mtime every header should carry: fixed_clock's 1,700,000,000,123 ms reduced to whole seconds
// drops the 123 ms and leaves exactly this value.
constexpr std::uint64_t T = 1'700'000'000;

// A clock that never moves, so headers and archives are byte-for-byte reproducible across runs and
// comparable with tar_header output.
double fixed_clock() { return 1'700'000'000'123.0; }

// Lowercase hex SHA-256 of the bytes through OpenSSL's one-shot EVP_Digest, in the same form as
// Python's hexdigest so the expected line can be built in C++ and compared with the script's
// output.
std::string sha256(const Bytes& b) {
    unsigned char md[32];
    unsigned len = 0;
    EVP_Digest(b.data(), b.size(), md, &len, EVP_sha256(), nullptr);
    std::string out;
    for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
    return out;
}

// One add_file call: the entry path and its contents.
struct File {
    std::string path;
    Bytes data;
};

// Builds an archive file in memory from the given adds; failed adds are ignored.
Bytes pack(const std::vector<File>& files, MillisClock clock = fixed_clock, const std::string& key = KEY,
           Compression compression = {}) {
    // The sink collects everything the archiver writes and counts its flushes, which the checks
    // below inspect.
    VecSink sink;
    auto archiver = ArchiverV1::create(sink, key, clock, compression);
    EXPECT_TRUE(archiver.has_value());
    // Results are discarded on purpose, so a test may pass refused paths and still get the archive
    // built from the rest.
    for (const auto& f : files) (void)archiver->add_file(f.path, f.data);
    // Nothing reaches the sink before finish; the whole archive is written by finish.
    EXPECT_TRUE(sink.data.empty());
    auto done = std::move(*archiver).finish();
    EXPECT_TRUE(done.has_value()) << done.error().full();
    // finish flushes the sink exactly once.
    EXPECT_EQ(sink.flushes, 1);
    return sink.data;
}

// The tar stream inside an archive file, recovered with OpenSSL and libzstd only.
Bytes independent_tar(const Bytes& archive, const std::string& key = KEY) {
    EXPECT_GE(archive.size(), 4u);
    // The first four bytes must be the magic; only the bytes after them are encrypted.
    EXPECT_EQ(text_of(Bytes(archive.begin(), archive.begin() + 4)), "ZOR1");
    auto compressed = openssl_decrypt_stream(key, Bytes(archive.begin() + 4, archive.end()));
    EXPECT_TRUE(compressed.has_value());
    if (!compressed) return {};
    // The decrypted payload must be one zstd frame, decoded with plain libzstd, so a frame only
    // this code's reader accepts would fail here.
    auto tar = zstd_single_frame(*compressed);
    EXPECT_TRUE(tar.has_value());
    return tar.value_or(Bytes{});
}

// Feeds an in-memory archive to unpack through a MemSource, for tests that need no real file.
Result<void> unpack_bytes(const Bytes& archive, const std::filesystem::path& dir, const std::string& key = KEY) {
    MemSource source(archive);
    return unpack(key, source, dir);
}

TEST(Archive, IndependentToolsReadWhatWeWrite) {
    std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\">";
    for (int i = 0; i < 400; ++i) svg += fmt::format("<rect x=\"{}\" y=\"{}\" width=\"{}\"/>", i, i * 7 % 13, i % 5);
    svg += "</svg>";
    const std::vector<File> files = {
        {"report.json", bytes_of("{\"job\":1}")},
        {"flamegraphs/peak-memory.svg", bytes_of(svg)},
        {"empty.txt", {}},
        {"exact.bin", noise(512, 3)},
        {std::string(96, 'n') + ".txt", bytes_of("long name")},  // exactly 100 bytes
        {"noise.bin", noise(70'000, 4)},
    };
    // A real file on disk, because the Python script below opens the tar by path.
    auto file = NamedTempFile::create();
    ASSERT_TRUE(file.has_value());
    {
        auto archiver = ArchiverV1::create(file->file(), KEY, fixed_clock);
        ASSERT_TRUE(archiver.has_value());
        for (const auto& f : files) ASSERT_TRUE(archiver->add_file(f.path, f.data).has_value());
        ASSERT_TRUE(std::move(*archiver).finish().has_value());
    }
    const Bytes archive = read_file(file->path());
    // 4 + 3 × 1016 = 3052, so the payload spans more than three of the 1016-byte chunks the tamper
    // test also assumes.
    ASSERT_GT(archive.size(), 4u + 3 * 1016);  // several chunks

    const Bytes tar = independent_tar(archive);
    std::size_t expected_len = 1024;
    // Each entry is one 512-byte header plus its data rounded up to whole blocks, and 1024 adds
    // the two end blocks: noise.bin's 70,000 bytes take 137 blocks (70,144 bytes), empty.txt only
    // its header, exact.bin one block.
    for (const auto& f : files) expected_len += 512 + (f.data.size() + 511) / 512 * 512;
    ASSERT_EQ(tar.size(), expected_len);
    // The archive ends with two zero blocks, which is what tarfile and Reader::next treat as the
    // end.
    EXPECT_EQ(Bytes(tar.end() - 1024, tar.end()), Bytes(1024, 0));

    const auto tar_path = std::filesystem::path(file->path().string() + ".tar");
    write_file(tar_path, tar);
    const std::string script =
        "import sys, tarfile, hashlib\n"
        "with tarfile.open(sys.argv[1], 'r:') as t:\n"
        "    for m in t.getmembers():\n"
        "        d = t.extractfile(m).read() if m.isreg() else b''\n"
        "        print(m.name, m.size, m.mtime, m.isreg(), oct(m.mode), hashlib.sha256(d).hexdigest())\n";
    const auto script_path = std::filesystem::path(file->path().string() + ".py");
    write_file(script_path, bytes_of(script));
    // Python's tarfile reads the tar independently and prints, per member, name, size, mtime,
    // whether it is a regular file, its mode in octal and the SHA-256 of its data.
    const std::string out = run_command(fmt::format("'{}' '{}' '{}'", VQT_CRYPT_PYTHON, script_path.string(), tar_path.string()));
    std::filesystem::remove(tar_path);
    std::filesystem::remove(script_path);

    std::string expected;
    // Every member must be a regular file with mtime T and mode field zero (printed by Python as
    // 0o0), listed in the order added.
    for (const auto& f : files) expected += fmt::format("{} {} {} True 0o0 {}\n", f.path, f.data.size(), T, sha256(f.data));
    EXPECT_EQ(out, expected);
}

TEST(Archive, HeaderBytesAreExact) {
    // 512 × 2 is the header and one data block for "hello", the next 512 is the header of the
    // empty 100-byte name, and 1024 the end blocks.
    const Bytes tar = independent_tar(pack({{"report.json", bytes_of("hello")}, {std::string(100, 'x'), {}}}));
    ASSERT_EQ(tar.size(), 512u * 2 + 512 + 1024);
    const Bytes first(tar.begin(), tar.begin() + 512);
    EXPECT_EQ(first, tar_header("report.json", 5, T));
    // Size field: 5 written as 11 octal digits plus a NUL terminator.
    EXPECT_EQ(text_of(Bytes(first.begin() + 124, first.begin() + 136)), std::string("00000000005\0", 12));
    // Mtime field: T in octal is 14524770400, eleven digits plus NUL.
    EXPECT_EQ(text_of(Bytes(first.begin() + 136, first.begin() + 148)), std::string("14524770400\0", 12));
    const std::string chksum = text_of(Bytes(first.begin() + 148, first.begin() + 156));
    // Checksum field: seven octal digits then a NUL at its eighth byte.
    EXPECT_EQ(chksum.find_first_not_of("01234567"), 7u);
    EXPECT_EQ(chksum[7], '\0');
    // The GNU magic and version, "ustar" then two spaces and a NUL, as opposed to the POSIX
    // "ustar\0" form.
    EXPECT_EQ(text_of(Bytes(first.begin() + 257, first.begin() + 265)), std::string("ustar  \0", 8));
    EXPECT_EQ(text_of(Bytes(tar.begin() + 512, tar.begin() + 517)), "hello");
    // padding(5) = (512 − 5 % 512) % 512 = 507 zero bytes complete the data block.
    EXPECT_EQ(Bytes(tar.begin() + 517, tar.begin() + 1024), Bytes(507, 0));
    // A 100-byte name fills the field with no terminator; empty data has no data block.
    const Bytes second(tar.begin() + 1024, tar.begin() + 1536);
    EXPECT_EQ(second, tar_header(std::string(100, 'x'), 0, T));
    EXPECT_EQ(second[99], 'x');
    EXPECT_EQ(Bytes(tar.begin() + 1536, tar.end()), Bytes(1024, 0));
}

TEST(Archive, EmptyArchiveHoldsOnlyTheEndBlocks) {
    const Bytes archive = pack({});
    // With no entries the tar stream is only the two end blocks, and unpack creates nothing.
    EXPECT_EQ(independent_tar(archive), Bytes(1024, 0));
    TempDir dir;
    ASSERT_TRUE(unpack_bytes(archive, dir.path()).has_value());
    EXPECT_TRUE(listing(dir.path()).empty());
}

TEST(Archive, RefusedPathsLeaveTheArchiveAsItWas) {
    const std::vector<std::string> bad = {
        "", "/etc/passwd", "..", "../x", "a/../b", "a/..", ".", "./", "//", std::string(101, 'p'),
        std::string("a\0b", 3),
    };
    VecSink sink;
    auto archiver = ArchiverV1::create(sink, KEY, fixed_clock);
    ASSERT_TRUE(archiver.has_value());
    ASSERT_TRUE(archiver->add_file("a.txt", "A").has_value());
    for (const auto& p : bad) {
        SCOPED_TRACE(p);
        auto r = archiver->add_file(p, "junk");
        EXPECT_FALSE(r.has_value());
    }
    // A refusal leaves the archiver usable, so later adds still succeed.
    ASSERT_TRUE(archiver->add_file("b.txt", "B").has_value());
    ASSERT_TRUE(std::move(*archiver).finish().has_value());
    EXPECT_TRUE(sink.data.size() > 4);
    // The refused adds wrote nothing into the tar stream: it matches an archive built from a.txt
    // and b.txt alone.
    EXPECT_EQ(independent_tar(sink.data), independent_tar(pack({{"a.txt", bytes_of("A")}, {"b.txt", bytes_of("B")}})));
}

// Clocks at the edges of the mtime field, used by the clamping test below.
double far_future() { return 1e20; }
double before_epoch() { return -5'000.0; }
double just_under_two_seconds() { return 1'999.9; }

TEST(Archive, ModificationTimeIsClampedToTheField) {
    struct Case {
        MillisClock clock;
        std::uint64_t mtime;
    };
    // 1e20 ms is far beyond 077777777777 seconds and clamps to it; a negative reading clamps to 0;
    // 1,999.9 ms becomes 1, as the fraction is dropped rather than rounded.
    const Case cases[] = {{far_future, 077777777777ULL}, {before_epoch, 0}, {just_under_two_seconds, 1}};
    for (const auto& c : cases) {
        const Bytes tar = independent_tar(pack({{"f", bytes_of("x")}}, c.clock));
        ASSERT_GE(tar.size(), 512u);
        EXPECT_EQ(Bytes(tar.begin(), tar.begin() + 512), tar_header("f", 1, c.mtime));
    }
}

// The compressed frame as the reader sees it.
Bytes compressed_payload(const Bytes& archive) {
    // An empty result on decryption failure makes the frame checks below fail instead of reading
    // past the data.
    return openssl_decrypt_stream(KEY, Bytes(archive.begin() + 4, archive.end())).value_or(Bytes{});
}

TEST(Archive, FrameDeclaresItsSizeAndAWindowToMatch) {
    // Our bound is what the level uses for any input: an unknown size asks for the most.
    EXPECT_EQ(ZSTD_getCParams(COMPRESSION_LEVEL, ZSTD_CONTENTSIZE_UNKNOWN, 0).windowLog,
              static_cast<unsigned>(MAX_WINDOW_LOG));

    // The tar is 1024 bytes of headers, 20,480 and 30,208 bytes of padded data and 1024 end bytes,
    // 52,736 in all, which is why a 64 KiB window bound is expected.
    const Bytes archive = pack({{"index.html", bytes_of(std::string(20'000, 'x'))}, {"a.svg", noise(30'000)}});
    const Bytes tar = independent_tar(archive);
    const Bytes frame = compressed_payload(archive);
    ZSTD_frameHeader header{};
    ASSERT_EQ(ZSTD_getFrameHeader(&header, frame.data(), frame.size()), 0u);
    // A buffered archive declares its exact tar length in the frame header.
    EXPECT_EQ(header.frameContentSize, tar.size());
    // Tables and window sized for 52 KiB, not for an unknown amount.
    EXPECT_LE(header.windowSize, 64u << 10);
}

TEST(Archive, WorkerThreadsStillWriteOneStandardFrame) {
    std::vector<File> files;
    for (int i = 0; i < 6; ++i) {
        Bytes data = noise(200'000, i + 1);
        // Overwriting every seventh byte with 'a' makes otherwise random data compressible, so
        // workers have real work.
        for (std::size_t k = 0; k < data.size(); k += 7) data[k] = 'a';  // some redundancy
        files.push_back({fmt::format("graphs/g{}.svg", i), std::move(data)});
    }
    const Bytes one_thread = independent_tar(pack(files, fixed_clock, KEY, Compression{.workers = 1}));
    const Bytes threaded = pack(files, fixed_clock, KEY, Compression{.workers = 3, .min_job_bytes = 256 << 10});
    // Several workers must still yield one standard frame holding the same tar as a single worker.
    EXPECT_EQ(independent_tar(threaded), one_thread);  // one frame, read by plain libzstd
    const Bytes frame = compressed_payload(threaded);
    // The threaded frame still declares the content size, as the buffered single-worker one does.
    EXPECT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), one_thread.size());
    ZSTD_frameHeader header{};
    ASSERT_EQ(ZSTD_getFrameHeader(&header, frame.data(), frame.size()), 0u);
    // The reader's window limit must cover whatever the worker setting produces.
    EXPECT_LE(header.windowSize, 1ull << MAX_WINDOW_LOG);  // the reader must accept what the workers write
}

// Past the threshold the tar stream is compressed as it comes: the same tar, one frame without a
// declared size, a window the reader takes, and unpacked like any other.
TEST(Archive, LargeArchivesAreCompressedAsFilesCome) {
    std::vector<File> files;
    for (int i = 0; i < 5; ++i) {
        Bytes data = noise(100'000 + 777 * i, i + 1);
        // Every fifth byte set to 'z' gives the noise some redundancy.
        for (std::size_t k = 0; k < data.size(); k += 5) data[k] = 'z';
        files.push_back({fmt::format("performance/thread-{}.svg", i), std::move(data)});
    }
    files.push_back({"empty", {}});
    const Bytes buffered = independent_tar(pack(files, fixed_clock, KEY, Compression{.workers = 1}));
    // Thresholds from zero up to one byte short of the whole tar; every one of them is exceeded,
    // so each archive goes through the streaming path.
    for (const std::size_t beyond : {std::size_t{0}, std::size_t{150'000}, buffered.size() - 1}) {
        SCOPED_TRACE(beyond);
        const Bytes archive = pack(files, fixed_clock, KEY, Compression{.workers = 1, .stream_beyond = beyond});
        EXPECT_EQ(independent_tar(archive), buffered);
        const Bytes frame = compressed_payload(archive);
        // The streaming path writes no content size into the frame header.
        EXPECT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), ZSTD_CONTENTSIZE_UNKNOWN);
        ZSTD_frameHeader header{};
        ASSERT_EQ(ZSTD_getFrameHeader(&header, frame.data(), frame.size()), 0u);
        EXPECT_LE(header.windowSize, 1ull << MAX_WINDOW_LOG);
        TempDir dir;
        ASSERT_TRUE(unpack_bytes(archive, dir.path()).has_value());
        // The last file added, after the threshold was crossed, must come back intact.
        EXPECT_EQ(read_file(dir.path() / "performance/thread-4.svg"), files[4].data);
    }
}

TEST(Archive, UsingAFinishedOrFailedArchiverIsAnError) {
    // This sink makes finish fail with the error "disk on fire", as checked below.
    VecSink failing(0);
    auto archiver = ArchiverV1::create(failing, KEY, fixed_clock);
    ASSERT_TRUE(archiver.has_value());
    ASSERT_TRUE(archiver->add_file("a", "b").has_value());
    auto r = std::move(*archiver).finish();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().full(), "disk on fire");
    // After a failed finish, the archiver refuses both further adds and a second finish.
    EXPECT_FALSE(archiver->add_file("c", "d").has_value());
    EXPECT_FALSE(std::move(*archiver).finish().has_value());

    VecSink untouched;
    { auto dropped = ArchiverV1::create(untouched, KEY, fixed_clock); ASSERT_TRUE(dropped->add_file("a", "b").has_value()); }
    EXPECT_TRUE(untouched.data.empty());
}

// Target and outside are siblings under one temporary root, so anything escaping the target shows
// up in outside or in the root's listing.
class Unpack : public ::testing::Test {
protected:
    TempDir root;
    std::filesystem::path target = root.path() / "target";
    std::filesystem::path outside = root.path() / "outside";
    void SetUp() override {
        std::filesystem::create_directory(target);
        std::filesystem::create_directory(outside);
    }
};

TEST_F(Unpack, RoundTripIntoADirectory) {
    const Bytes big = noise(200'000, 9);
    const Bytes archive = pack({{"report.json", bytes_of("{}")},
                                {"x/y/z.svg", bytes_of("<svg/>")},
                                {"dup.txt", bytes_of("first")},
                                {"./dot/./file", bytes_of("dotted")},
                                {"big.bin", big},
                                {"dup.txt", bytes_of("second")}});
    // A stale, longer file at the same name checks that the new contents replace it completely
    // rather than overwrite its start.
    write_file(target / "report.json", bytes_of("stale and longer than the new one"));

    // Unpacking from a real file positioned at its start.
    auto file = NamedTempFile::create();
    ASSERT_TRUE(file.has_value());
    ASSERT_TRUE(file->file().write_all(archive).has_value());
    // Writing left the position at the end, so it is moved back to the start before unpack reads.
    ASSERT_TRUE(file->file().seek(SeekFrom::Start, 0).has_value());
    auto r = unpack(KEY, file->file(), target);
    ASSERT_TRUE(r.has_value()) << r.error().full();

    // Parent directories are created as needed, "./dot/./file" lands at dot/file, and the second
    // dup.txt overwrites the first.
    EXPECT_EQ(listing(target), (std::vector<std::string>{"big.bin", "dot", "dot/file", "dup.txt", "report.json", "x",
                                                         "x/y", "x/y/z.svg"}));
    EXPECT_EQ(text_of(read_file(target / "report.json")), "{}");
    EXPECT_EQ(text_of(read_file(target / "dup.txt")), "second");
    EXPECT_EQ(text_of(read_file(target / "dot/file")), "dotted");
    EXPECT_EQ(read_file(target / "big.bin"), big);

    // umask can only be read by setting it, so the old mask is put straight back.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    struct stat st {};
    ASSERT_EQ(::stat((target / "x/y/z.svg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, static_cast<time_t>(T));
    // Files are created with mode 0666 minus the umask, for example 0644 under a 022 mask.
    EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
}

TEST_F(Unpack, NamesAreConfinedToTheTarget) {
    Bytes tar;
    tar_append(tar, "/abs/file", bytes_of("rooted"));
    tar_append(tar, "../escape", bytes_of("no"));
    tar_append(tar, "a/../../escape2", bytes_of("no"));
    tar_append(tar, "..", bytes_of("no"));
    tar_append(tar, "./", {}, T, '5');
    tar_append(tar, "emptydir", {}, T, '5');
    tar_append(tar, "oldstyle/", {}, T, '\0');
    tar_append(tar, "link", {}, T, '2');
    tar_append(tar, "fifo", {}, T, '6');
    tar_append(tar, "after", bytes_of("still read"));
    tar_end(tar);
    // Built straight from tar_append, seal_payload and zstd_compress, so names ArchiverV1 would
    // refuse can reach unpack.
    auto r = unpack_bytes(seal_payload(KEY, zstd_compress(tar)), target);
    ASSERT_TRUE(r.has_value()) << r.error().full();
    // A leading slash is dropped, ".." names and "./" are skipped, directories come from type '5'
    // or an old-style trailing slash, links and fifos are skipped, and the entry after them is
    // still extracted.
    EXPECT_EQ(listing(target), (std::vector<std::string>{"abs", "abs/file", "after", "emptydir", "oldstyle"}));
    EXPECT_EQ(text_of(read_file(target / "after")), "still read");
    EXPECT_TRUE(listing(outside).empty());
    // Nothing was written beside the target directory either.
    EXPECT_TRUE(listing(root.path()) == (std::vector<std::string>{"outside", "target", "target/abs", "target/abs/file",
                                                                  "target/after", "target/emptydir", "target/oldstyle"}));
}

TEST_F(Unpack, ExistingLinksAreNeverFollowed) {
    write_file(outside / "secret", bytes_of("keep"));
    std::filesystem::create_directory_symlink(outside, target / "dirlink");
    std::filesystem::create_symlink(outside / "secret", target / "filelink");
    // Three kinds of link in the target pointing to the one secret file outside it.
    std::filesystem::create_hard_link(outside / "secret", target / "hardlink");

    // A file replacing a link replaces the link itself.
    auto r = unpack_bytes(pack({{"filelink", bytes_of("new")}, {"hardlink", bytes_of("new too")}}), target);
    ASSERT_TRUE(r.has_value()) << r.error().full();
    EXPECT_FALSE(std::filesystem::is_symlink(target / "filelink"));
    EXPECT_EQ(text_of(read_file(target / "filelink")), "new");
    EXPECT_EQ(text_of(read_file(target / "hardlink")), "new too");
    // The file outside still holds "keep", so neither the symlink nor the shared hard link was
    // written through.
    EXPECT_EQ(text_of(read_file(outside / "secret")), "keep");

    // A linked directory on the way is refused.
    r = unpack_bytes(pack({{"dirlink/planted", bytes_of("x")}}), target);
    // A symlinked directory inside the path fails the whole unpack rather than being followed.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "failed to unpack dirlink/planted");
    EXPECT_EQ(listing(outside), (std::vector<std::string>{"secret"}));
    EXPECT_TRUE(std::filesystem::is_symlink(target / "dirlink"));
}

TEST_F(Unpack, WrongMagicOrShortFile) {
    struct Case {
        Bytes file;
        const char* error;
    };
    // A wrong magic is unrecognizable, fewer than four bytes fails the magic read, and the magic
    // with no payload fails at the last chunk.
    const Case cases[] = {
        {bytes_of("ZOR2 and more"), "Unrecognizable archive; perhaps it was corrupted somehow?"},
        {bytes_of("PK\x03\x04"), "Unrecognizable archive; perhaps it was corrupted somehow?"},
        {bytes_of("ZOR"), "failed to fill whole buffer: unexpected end of file"},
        {{}, "failed to fill whole buffer: unexpected end of file"},
        {bytes_of("ZOR1"), "decryption failure, last chunk"},
    };
    for (const auto& c : cases) {
        auto r = unpack_bytes(c.file, target);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().full(), c.error);
    }
}

TEST_F(Unpack, TamperingIsCaughtBeforeAnythingIsExtracted) {
    // Incompressible content keeps the payload several chunks long.
    std::vector<File> files;
    for (int i = 0; i < 4; ++i) files.push_back({fmt::format("f{}.bin", i), noise(1500, i + 20)});
    const Bytes good = pack(files);
    // More than five whole chunks, so every index used below lies inside the file.
    ASSERT_GT(good.size(), 4u + 5 * 1016);
    // Offset of the end of the last whole 1016-byte chunk: for a 6,000-byte file it is 4 + 5 ×
    // 1016 = 5084, so cutting there drops the final partial chunk.
    const std::size_t chunks_end = 4 + (good.size() - 4) / 1016 * 1016;
    auto other_key = encryption::generate_combo_key();
    ASSERT_TRUE(other_key.has_value());

    auto flipped = good;
    // One bit 40 bytes into the second chunk.
    flipped[4 + 1016 + 40] ^= 0x01;
    auto flipped_last = good;
    flipped_last.back() ^= 0x80;
    auto cut = Bytes(good.begin(), good.begin() + chunks_end);
    auto appended = good;
    appended.push_back(0);
    auto swapped = good;
    // Swaps the first and second chunks, each intact on its own.
    std::swap_ranges(swapped.begin() + 4, swapped.begin() + 4 + 1016, swapped.begin() + 4 + 1016);

    struct Case {
        const char* what;
        Bytes file;
        std::string key;
        const char* error;
    };
    const Case cases[] = {
        {"flipped bit", flipped, KEY, "decryption failure"},
        {"flipped bit in last chunk", flipped_last, KEY, "decryption failure, last chunk"},
        {"cut at a chunk boundary", cut, KEY, "decryption failure, last chunk"},
        {"byte appended", appended, KEY, "decryption failure, last chunk"},
        {"chunks swapped", swapped, KEY, "decryption failure"},
        {"another key", good, *other_key, "decryption failure"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = unpack_bytes(c.file, target, c.key);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().full(), c.error);
        // Every failure leaves the target empty, so nothing was extracted before the error was
        // found.
        EXPECT_TRUE(listing(target).empty());
    }
    // The untouched archive still unpacks its four files into the same directory.
    ASSERT_TRUE(unpack_bytes(good, target).has_value());
    EXPECT_EQ(listing(target).size(), 4u);
}

TEST_F(Unpack, MalformedContentIsAnErrorNotACrash) {
    auto with = [](auto build) {
        Bytes tar;
        build(tar);
        return tar;
    };
    // A header whose size field reads 077777777777 (about 8 GiB) with a valid checksum, so the
    // reader gets past the checksum check.
    auto huge_header = [](char type, std::string_view name) {
        Bytes h = tar_header(name, 0, T, type);
        // Size 077777777777 (8 GiB), checksum recomputed.
        std::memcpy(h.data() + 124, "77777777777", 11);
        unsigned sum = 0;
        // The checksum sums all 512 bytes with the checksum field itself counted as eight spaces.
        for (int i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : h[i];
        std::string c = fmt::format("{:07o}", sum);
        // Seven octal digits from format plus the string's terminating NUL fill the 8-byte field.
        std::memcpy(h.data() + 148, c.data(), 8);
        return h;
    };
    auto base256_header = [] {
        Bytes h = tar_header("b256", 0, T);
        std::fill(h.begin() + 124, h.begin() + 136, 0xFF);
        // A leading byte with its high bit set marks a base-256 size; the 0xFF bytes after it make
        // the value far too large for the reader.
        h[124] = 0x80;
        unsigned sum = 0;
        for (int i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : h[i];
        std::string c = fmt::format("{:07o}", sum);
        std::memcpy(h.data() + 148, c.data(), 8);
        return h;
    };
    const Bytes truncated_frame = [] {
        Bytes tar;
        tar_append(tar, "f", noise(5000));
        tar_end(tar);
        Bytes z = zstd_compress(tar);
        // Dropping the last 10 bytes leaves a frame that never completes.
        z.resize(z.size() - 10);
        return z;
    }();

    const Bytes one_header = tar_header("x", 0, T);

    struct Case {
        const char* what;
        Bytes payload;  // compressed
        std::string error;
        std::vector<std::string> left;
    };
    const Case cases[] = {
        {"data shorter than its size",
         zstd_compress(with([&](Bytes& t) {
             tar_append(t, "ok", bytes_of("fine"));
             Bytes h = huge_header('0', "huge");
             t.insert(t.end(), h.begin(), h.end());
             // The header promises 8 GiB of data but only 10 bytes follow; the earlier "ok" entry
             // remains while the partial "huge" file is removed.
             t.resize(t.size() + 10, 'z');
         })),
         "failed to unpack huge: unexpected end of archive",
         {"ok"}},
        {"long name record too long",
         zstd_compress(with([&](Bytes& t) {
             // An 'L' record whose declared 8 GiB exceeds MAX_LONG_NAME is refused before any data
             // is read.
             Bytes h = huge_header('L', "././@LongLink");
             t.insert(t.end(), h.begin(), h.end());
         })),
         "long name in archive is too long",
         {}},
        {"base-256 size out of range", zstd_compress(base256_header()), "size in archive header is out of range", {}},
        {"bad checksum", zstd_compress(tar_header("x", 0, T, '\0', true)), "archive header checksum mismatch", {}},
        {"header cut short", zstd_compress(Bytes(one_header.begin(), one_header.begin() + 100)),
         "unexpected end of archive", {}},
        {"not zstd", bytes_of("definitely not a zstd frame"), "zstd decompression failed: Unknown frame descriptor", {}},
        {"truncated zstd frame", truncated_frame, "incomplete zstd frame", {}},
        {"empty payload", {}, "incomplete zstd frame", {}},
        // A few bytes that declare a 128 MiB window.
        {"window larger than our compressor makes", from_hex("28b52ffd 00 88 130000 00 0000"),
         "zstd decompression failed: Frame requires too much memory for decoding", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = unpack_bytes(seal_payload(KEY, c.payload), target);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().full(), c.error);
        // Only entries completed before the error may remain.
        EXPECT_EQ(listing(target), c.left);  // no half-written file left behind
        // A fresh empty target for the next case.
        std::filesystem::remove_all(target);
        std::filesystem::create_directory(target);
    }
}

TEST_F(Unpack, FramesUpToOurWindowAreRead) {
    // An empty tar (two zero blocks) as one raw block, in a frame that declares an 8 MiB window.
    Bytes frame = from_hex("28b52ffd 00 68 012000");
    frame.resize(frame.size() + 1024, 0);
    // This window is accepted, while the 128 MiB one in the malformed cases is refused.
    ASSERT_TRUE(unpack_bytes(seal_payload(KEY, frame), target).has_value());
    EXPECT_TRUE(listing(target).empty());
}

TEST_F(Unpack, GnuLongNamesAreRead) {
    const std::string name = "deep/" + std::string(150, 'l') + ".txt";
    Bytes tar;
    // The 'L' record carries the full 159-byte name plus its NUL terminator; the following header
    // holds only its first 100 bytes.
    tar_append(tar, "././@LongLink", bytes_of(name + std::string(1, '\0')), 0, 'L');
    tar_append(tar, name.substr(0, 100), bytes_of("long"));
    tar_end(tar);
    ASSERT_TRUE(unpack_bytes(seal_payload(KEY, zstd_compress(tar)), target).has_value());
    // The file is created under the full name from the record, not the truncated header name.
    EXPECT_EQ(text_of(read_file(target / name)), "long");
}

TEST_F(Unpack, MissingDirectoryIsAnError) {
    // unpack does not create a missing target; the OS error comes back unchanged.
    auto r = unpack_bytes(pack({{"a", bytes_of("b")}}), root.path() / "nowhere");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().full(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace vqt_crypt
