// Packs and unpacks a 50 MiB report-like tree (SVG flame graphs and folded-stack text).
// Pack compresses it as files come (level 12: it is past 4 MiB); Pack_Small packs its first 3 MiB,
// buffered and compressed at level 19 by finish(). Pack_ZstdOnly times level 19 on the whole tar
// stream (what packing the tree cost when every archive was held and compressed at that level);
// the Encrypt/Decrypt cases time those stages alone. peak_rise_MiB: the process's peak RSS rise.
#include <benchmark/benchmark.h>
#include <zstd.h>

#include <sys/resource.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "vqt_crypt/src/encryption.hpp"
#include "vqt_crypt/src/lib.hpp"
#include "vqt_crypt/src/tar.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
// Generation stops once the total reaches this, so the tree ends slightly above it.
constexpr std::size_t TREE_BYTES = 50u << 20;
const std::string KEY = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUm";

struct File {
    std::string path;
    std::string data;
};

// Advances the xorshift state in place; a zero state would stay zero, so callers seed with seed |
// 1.
std::uint64_t next(std::uint64_t& x) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
}

// Picks module, line (10..909) and function from different bits of r, so one value yields a stable
// "module:line (function)" name.
std::string function_name(std::uint64_t r) {
    static const char* mods[] = {"numpy/core/numeric.py", "pandas/core/frame.py", "app/pipeline.py",
                                 "torch/nn/modules/module.py", "json/decoder.py", "site-packages/requests/api.py"};
    static const char* funcs[] = {"__call__", "forward", "apply", "decode", "_read", "merge", "concat", "reshape"};
    return fmt::format("{}:{} ({})", mods[r % 6], 10 + (r >> 8) % 900, funcs[(r >> 20) % 8]);
}

std::string svg_file(std::size_t target, std::uint64_t seed) {
    std::string s =
        "<?xml version=\"1.0\" standalone=\"no\"?>\n<svg version=\"1.1\" width=\"1200\" height=\"1800\" "
        "xmlns=\"http://www.w3.org/2000/svg\">\n";
    std::uint64_t x = seed | 1;
    // Appends whole elements until the target is reached, overshooting by at most one element
    // before the closing tag.
    while (s.size() < target) {
        const std::uint64_t r = next(x);
        const double width = (r % 100000) / 100.0;
        s += fmt::format(
            "<g><title>{} ({} bytes, {:.2f}%)</title><rect x=\"{:.1f}\" y=\"{}\" width=\"{:.1f}\" height=\"15.0\" "
            "fill=\"rgb({},{},{})\" rx=\"2\" ry=\"2\"/><text x=\"{:.2f}\" y=\"{}.50\">{}</text></g>\n",
            function_name(r), r % 10'000'000, width / 10.0, (r >> 12) % 1190 / 1.0, 1700 - 16 * ((r >> 30) % 100),
            width, 200 + r % 56, 100 + (r >> 5) % 100, 50 + (r >> 9) % 50, (r >> 12) % 1190 + 3.0,
            1700 - 16 * ((r >> 30) % 100) + 10, function_name(r >> 3).substr(0, 20));
    }
    return s + "</svg>\n";
}

std::string folded_file(std::size_t target, std::uint64_t seed) {
    std::string s;
    std::uint64_t x = seed | 1;
    while (s.size() < target) {
        // Each line has 3..14 frames joined by ';' and then a count; frames come from 4096 values,
        // so names repeat heavily.
        const std::uint64_t depth = 3 + next(x) % 12;
        for (std::uint64_t d = 0; d < depth; ++d) {
            if (d) s += ';';
            s += function_name(next(x) % 4096);
        }
        s += fmt::format(" {}\n", next(x) % 100000);
    }
    return s;
}

const std::vector<File>& tree() {
    // Built once on first call and shared by every benchmark.
    static const std::vector<File> files = [] {
        std::vector<File> out;
        std::size_t total = 0;
        for (int i = 0; total < TREE_BYTES; ++i) {
            // Two 1.4 MB SVG files for each 600 kB folded file, since only i % 3 == 2 yields
            // folded text.
            File f = i % 3 == 2 ? File{fmt::format("folded/stacks-{}.txt", i), folded_file(600'000, i + 1)}
                                : File{fmt::format("flamegraphs/graph-{}.svg", i), svg_file(1'400'000, i + 1)};
            total += f.data.size();
            out.push_back(std::move(f));
        }
        // These two files are added after the cap, so tree_bytes counts them but the loop's total
        // does not.
        out.push_back({"report.json", "{\"job\": 1}"});
        out.push_back({"index.html", std::string(20'000, 'h')});
        return out;
    }();
    return files;
}

std::size_t tree_bytes() {
    std::size_t n = 0;
    for (const auto& f : tree()) n += f.data.size();
    return n;
}

// The tar stream the archiver compresses, built directly.
const Bytes& tar_stream() {
    // The same layout the archiver writes: header with a fixed mtime, data, padding to 512, then
    // two zero blocks.
    static const Bytes tar = [] {
        Bytes t;
        for (const auto& f : tree()) {
            auto h = vqt_crypt::tar::file_header(f.path, f.data.size(), 1'700'000'000);
            t.insert(t.end(), h->begin(), h->end());
            t.insert(t.end(), f.data.begin(), f.data.end());
            t.resize(t.size() + vqt_crypt::tar::padding(f.data.size()), 0);
        }
        t.resize(t.size() + 1024, 0);
        return t;
    }();
    return tar;
}

Bytes zstd19(const Bytes& in) {
    ZSTD_CCtx* c = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 19);
    Bytes out(1'000'000);
    std::size_t used = 0;
    ZSTD_inBuffer ib{in.data(), in.size(), 0};
    std::size_t rc;
    do {
        // Doubles the buffer whenever less than ZSTD_CStreamOutSize is free, so each call has room
        // for a full output block.
        if (out.size() - used < ZSTD_CStreamOutSize()) out.resize(out.size() * 2);
        ZSTD_outBuffer ob{out.data() + used, out.size() - used, 0};
        // With ZSTD_e_end, rc reaches 0 once the frame is fully flushed; the loop also stops on an
        // error code.
        rc = ZSTD_compressStream2(c, &ob, &ib, ZSTD_e_end);
        used += ob.pos;
    } while (rc != 0 && !ZSTD_isError(rc));
    ZSTD_freeCCtx(c);
    out.resize(used);
    return out;
}

// One packed archive shared by the unpacking cases (packing takes tens of seconds).
vqt_crypt::NamedTempFile& packed_archive() {
    // Built once; the process aborts if the file, the archiver or finish fails, while add_file
    // results are ignored.
    static vqt_crypt::NamedTempFile archive = [] {
        auto file = vqt_crypt::NamedTempFile::create();
        auto archiver = vqt_crypt::ArchiverV1::create(file->file(), KEY);
        for (const auto& f : tree()) (void)archiver->add_file(f.path, f.data);
        if (!file || !archiver || !std::move(*archiver).finish()) std::abort();
        return std::move(*file);
    }();
    return archive;
}

// The zstd frame inside it.
const Bytes& compressed_tar() {
    static const Bytes compressed = [] {
        // Skips the 4-byte magic; decryption leaves the file position at the end.
        packed_archive().file().seek(vqt_crypt::SeekFrom::Start, 4);
        auto plain = vqt_crypt::encryption::decrypt_v1(KEY, packed_archive().file());
        if (!plain) std::abort();
        return std::move(*plain);
    }();
    return compressed;
}

long max_rss_kib() {
    struct rusage u {};
    ::getrusage(RUSAGE_SELF, &u);
    // ru_maxrss is a peak in KiB that can only rise during the process.
    return u.ru_maxrss;
}

void pack_files(benchmark::State& state, std::size_t limit) {
    // Mirrors the loop's stop rule, so the file that crosses the limit is counted; with 3 MiB
    // (3,145,728) the two SVGs total about 2.8 MB, the folded third is added, and three files are
    // packed.
    std::size_t bytes = 0;
    for (const auto& f : tree()) {
        if (bytes >= limit) break;
        bytes += f.data.size();
    }
    (void)tar_stream();  // made before the peak is read
    const long before = max_rss_kib();
    for (auto _ : state) {
        auto file = vqt_crypt::NamedTempFile::create();
        auto archiver = vqt_crypt::ArchiverV1::create(file->file(), KEY);
        std::size_t added = 0;
        for (const auto& f : tree()) {
            if (added >= limit) break;
            if (!archiver->add_file(f.path, f.data)) state.SkipWithError("add_file failed");
            added += f.data.size();
        }
        if (!std::move(*archiver).finish()) state.SkipWithError("finish failed");
        state.counters["archive_MB"] = static_cast<double>(::lseek(file->fd(), 0, SEEK_END)) / 1e6;
    }
    // Only the rise past the earlier peak shows; if a previous benchmark already peaked higher,
    // this reads 0.
    state.counters["peak_rise_MiB"] = static_cast<double>(max_rss_kib() - before) / 1024.0;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_Pack(benchmark::State& state) { pack_files(state, SIZE_MAX); }
void BM_Pack_Small(benchmark::State& state) { pack_files(state, 3u << 20); }

void BM_Pack_ZstdOnly(benchmark::State& state) {
    const Bytes& tar = tar_stream();
    for (auto _ : state) benchmark::DoNotOptimize(zstd19(tar));
    // Counting plain tree bytes keeps throughput comparable with BM_Pack.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * tree_bytes()));
}

void BM_Pack_EncryptOnly(benchmark::State& state) {
    const Bytes& compressed = compressed_tar();
    for (auto _ : state) {
        auto file = vqt_crypt::NamedTempFile::create();
        // A fresh temporary file per iteration, so each encryption writes from the start.
        if (!vqt_crypt::encryption::encrypt_v1(KEY, compressed, file->file())) state.SkipWithError("encrypt failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * tree_bytes()));
}

void BM_Unpack(benchmark::State& state) {
    vqt_crypt::NamedTempFile& archive = packed_archive();
    for (auto _ : state) {
        // Directory setup and cleanup are excluded from timing.
        state.PauseTiming();
        const auto dir = std::filesystem::temp_directory_path() / fmt::format("vqt-bench-{}", ::getpid());
        std::filesystem::remove_all(dir);
        std::filesystem::create_directory(dir);
        // Earlier readers leave the position elsewhere; unpack is handed the file from its start,
        // header included.
        archive.file().seek(vqt_crypt::SeekFrom::Start, 0);
        state.ResumeTiming();
        if (!vqt_crypt::unpack(KEY, archive.file(), dir)) state.SkipWithError("unpack failed");
        state.PauseTiming();
        std::filesystem::remove_all(dir);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * tree_bytes()));
}

void BM_Unpack_ZstdOnly(benchmark::State& state) {
    const Bytes& compressed = compressed_tar();
    // One output buffer is reused and its contents discarded; only the byte count is kept.
    Bytes out(ZSTD_DStreamOutSize());
    for (auto _ : state) {
        ZSTD_DCtx* d = ZSTD_createDCtx();
        ZSTD_inBuffer ib{compressed.data(), compressed.size(), 0};
        std::size_t total = 0;
        while (ib.pos < ib.size) {
            ZSTD_outBuffer ob{out.data(), out.size(), 0};
            if (ZSTD_isError(ZSTD_decompressStream(d, &ob, &ib))) state.SkipWithError("zstd failed");
            total += ob.pos;
        }
        ZSTD_freeDCtx(d);
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * tree_bytes()));
}

void BM_Unpack_DecryptOnly(benchmark::State& state) {
    vqt_crypt::NamedTempFile& archive = packed_archive();
    for (auto _ : state) {
        // Each decrypt leaves the position at the end, so every iteration seeks back past the
        // magic.
        archive.file().seek(vqt_crypt::SeekFrom::Start, 4);
        auto plain = vqt_crypt::encryption::decrypt_v1(KEY, archive.file());
        if (!plain) state.SkipWithError("decrypt failed");
        benchmark::DoNotOptimize(plain);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * tree_bytes()));
}

}  // namespace

// Packing cases are fixed at two iterations; the others let the framework choose.
BENCHMARK(BM_Pack_Small)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Pack)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Pack_ZstdOnly)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Pack_EncryptOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Unpack)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Unpack_ZstdOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Unpack_DecryptOnly)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
