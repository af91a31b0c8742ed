// Unpacking sealed archives into a scratch directory that already holds links to the outside.
// Whatever the archive holds, nothing outside the directory may change, no link is followed or
// made, and no temporary file is left behind. The input is the compressed payload (first byte
// 0), a tar stream that the target compresses (1), or a whole archive file as it is (other).
#include <stdlib.h>
#include <unistd.h>
#include <zstd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_input.hpp"
#include "fuzz_sinks.hpp"
#include "vqt_crypt/src/encryption.hpp"
#include "vqt_crypt/src/lib.hpp"

namespace fs = std::filesystem;

namespace {

// The same key seals archives in seal() and opens them in unpack, so inputs of mode 0 and 1 get
// past decryption.
constexpr char KEY[] = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUm";
constexpr char VICTIM_TEXT[] = "must stay as it is";

// A temporary root holding target, where archives are unpacked, and outside, whose two entries,
// the file victim and the directory dir, check expects to find untouched.
struct Scratch {
    fs::path root, target, outside;
    Scratch() {
        // mkdtemp replaces the trailing XXXXXX in place, so it is given the string's writable
        // buffer.
        std::string base = (fs::temp_directory_path() / "brennovar-fuzz-unpack-XXXXXX").string();
        if (!::mkdtemp(base.data())) fuzz::fail("no scratch directory");
        root = base;
        target = root / "target";
        outside = root / "outside";
        fs::create_directories(outside / "dir");
        std::ofstream(outside / "victim") << VICTIM_TEXT;
    }
    ~Scratch() { fs::remove_all(root); }

    // Rebuilt before every input so one archive's leftovers cannot affect the next; the four links
    // lead from the target to outside, absolute and relative, at the top level and nested.
    void reset_target() {
        fs::remove_all(target);
        fs::create_directories(target / "a" / "b");
        fs::create_symlink(outside / "victim", target / "link");
        fs::create_symlink(outside / "dir", target / "dirlink");
        fs::create_symlink(outside / "dir", target / "a" / "up");
        fs::create_symlink("../../outside", target / "rel");
    }

    void check() const {
        std::size_t outside_entries = 0;
        for (const auto& e : fs::recursive_directory_iterator(outside)) {
            (void)e;
            ++outside_entries;
        }
        // The recursive iterator does not follow directory links by default, so exactly victim and
        // dir are counted here.
        if (outside_entries != 2) fuzz::fail("something was written outside the target");
        std::ifstream victim(outside / "victim");
        std::string text((std::istreambuf_iterator<char>(victim)), {});
        if (text != VICTIM_TEXT) fuzz::fail("a file outside the target changed");
        for (const auto& e : fs::recursive_directory_iterator(target)) {
            const std::string name = e.path().filename().string();
            if (name.starts_with(".unpack-")) fuzz::fail("a temporary file was left behind");
            if (e.is_symlink()) {
                // A path relative to the target lets the link check compare against the four names
                // reset_target makes.
                const fs::path rel = e.path().lexically_relative(target);
                if (rel != "link" && rel != "dirlink" && rel != "a/up" && rel != "rel")
                    fuzz::fail("unpacking made a link");
            }
        }
    }
};

// The Scratch is never deleted, so its destructor does not run; the root is removed by the atexit
// handler, which the static initializer registers once per process.
Scratch& scratch() {
    static Scratch* s = new Scratch();  // left for the exit handler below
    static const bool registered = [] {
        std::atexit([] { fs::remove_all(scratch().root); });
        return true;
    }();
    (void)registered;
    return *s;
}

std::vector<std::uint8_t> seal(std::span<const std::uint8_t> payload) {
    fuzz::VecSink sink;
    // The magic goes first and the encrypted payload is appended after it, giving a whole archive
    // file.
    sink.bytes.assign(vqt_crypt::MAGIC_V1.begin(), vqt_crypt::MAGIC_V1.end());
    if (!vqt_crypt::encryption::encrypt_v1(KEY, payload, sink)) fuzz::fail("sealing failed");
    return std::move(sink.bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const std::uint8_t mode = in.byte();
    const auto rest = in.rest();
    std::vector<std::uint8_t> archive;
    if (mode == 0) {
        archive = seal(rest);
    } else if (mode == 1) {
        std::vector<std::uint8_t> compressed(ZSTD_compressBound(rest.size()));
        // The buffer is cut down to the length ZSTD_compress returns, at compression level 1.
        compressed.resize(ZSTD_compress(compressed.data(), compressed.size(), rest.data(), rest.size(), 1));
        archive = seal(compressed);
    } else {
        archive.assign(rest.begin(), rest.end());
    }
    // The same scratch serves every input; only the filesystem state after unpacking is checked,
    // not unpack's result.
    Scratch& s = scratch();
    s.reset_target();
    fuzz::SpanSource source(archive);
    (void)vqt_crypt::unpack(KEY, source, s.target);
    s.check();
    return 0;
}
