// Runs a fuzz target without a fuzzing engine: every file of the given corpus directories (or
// files) once, then a bounded number of random mutations of them, deterministically seeded.
// A fault aborts through the sanitizers, naming the input; the failing input is also written to
// the working directory as crash-<target>.last-input, to be replayed and added to the corpus.
//
//   fuzz_x [--mutations=N] [--seconds=S] [--seed=K] [--max-len=L] PATH...
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Options {
    std::uint64_t mutations = 1000;
    double seconds = 20;
    std::uint64_t seed = 1;
    std::size_t max_len = 1 << 16;
    std::vector<std::filesystem::path> paths;
};

Bytes read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The input under test, written out before each run: if the process dies, it is on disk.
void remember(const char* argv0, const Bytes& input) {
    static const std::string name =
        std::string("crash-") + std::filesystem::path(argv0).filename().string() + ".last-input";
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
}

void run(const char* argv0, const Bytes& input) {
    remember(argv0, input);
    // A copy of exactly the input's size, so reading one byte past it is caught.
    std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[std::max<std::size_t>(input.size(), 1)]);
    std::memcpy(exact.get(), input.data(), input.size());
    LLVMFuzzerTestOneInput(exact.get(), input.size());
}

constexpr std::uint64_t INTERESTING[] = {0, 1, 0x7f, 0x80, 0xff, 0x100, 0x7fff, 0x8000, 0xffff, 0x10000,
                                         0x7fffffff, 0x80000000, 0xffffffff, 0xffffffffffffffffull};

// A handful of byte-level edits, each as a libFuzzer-like engine would make.
Bytes mutate(const Bytes& base, const std::vector<Bytes>& corpus, std::mt19937_64& rng, std::size_t max_len) {
    Bytes b = base;
    auto pick = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
        switch (rng() % 9) {
            case 0:  // flip a bit
                if (!b.empty()) b[pick(b.size())] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
                break;
            case 1:  // set a random byte
                if (!b.empty()) b[pick(b.size())] = static_cast<std::uint8_t>(rng());
                break;
            case 2: {  // insert random bytes
                const std::size_t at = pick(b.size() + 1), n = 1 + pick(8);
                for (std::size_t i = 0; i < n; ++i) b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(rng()));
                break;
            }
            case 3: {  // erase a range
                if (b.empty()) break;
                const std::size_t at = pick(b.size()), n = 1 + pick(std::min<std::size_t>(b.size() - at, 16));
                b.erase(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n));
                break;
            }
            case 4: {  // an interesting integer, little or big endian
                if (b.empty()) break;
                const std::uint64_t v = INTERESTING[pick(std::size(INTERESTING))];
                const std::size_t width = std::size_t{1} << pick(4), at = pick(b.size());
                const bool big = rng() & 1;
                for (std::size_t i = 0; i < width && at + i < b.size(); ++i)
                    b[at + i] = static_cast<std::uint8_t>(v >> (8 * (big ? width - 1 - i : i)));
                break;
            }
            case 5: {  // duplicate a range
                if (b.empty()) break;
                const std::size_t at = pick(b.size()), n = 1 + pick(std::min<std::size_t>(b.size() - at, 64));
                Bytes part(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n));
                b.insert(b.begin() + static_cast<std::ptrdiff_t>(pick(b.size() + 1)), part.begin(), part.end());
                break;
            }
            case 6: {  // splice in a piece of another input
                const Bytes& other = corpus[pick(corpus.size())];
                if (other.empty()) break;
                const std::size_t from = pick(other.size()), n = 1 + pick(other.size() - from);
                const std::size_t at = pick(b.size() + 1);
                b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), other.begin() + static_cast<std::ptrdiff_t>(from),
                         other.begin() + static_cast<std::ptrdiff_t>(from + n));
                break;
            }
            case 7:  // cut the end
                if (!b.empty()) b.resize(pick(b.size()));
                break;
            default:  // a text separator, for the line-based formats
                b.insert(b.begin() + static_cast<std::ptrdiff_t>(pick(b.size() + 1)), "\n;\t= <&\"\x80"[pick(9)]);
        }
    }
    if (b.size() > max_len) b.resize(max_len);
    return b;
}

bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](const char* name) -> const char* {
            const std::size_t n = std::strlen(name);
            return a.compare(0, n, name) == 0 ? a.c_str() + n : nullptr;
        };
        if (const char* v = value("--mutations=")) o.mutations = std::strtoull(v, nullptr, 10);
        else if (const char* v = value("--seconds=")) o.seconds = std::strtod(v, nullptr);
        else if (const char* v = value("--seed=")) o.seed = std::strtoull(v, nullptr, 10);
        else if (const char* v = value("--max-len=")) o.max_len = std::strtoull(v, nullptr, 10);
        else if (a.starts_with("-")) return false;
        else o.paths.emplace_back(a);
    }
    return !o.paths.empty();
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, o)) {
        std::fprintf(stderr, "usage: %s [--mutations=N] [--seconds=S] [--seed=K] [--max-len=L] CORPUS...\n", argv[0]);
        return 2;
    }
    std::vector<std::filesystem::path> files;
    for (const auto& p : o.paths) {
        if (std::filesystem::is_directory(p)) {
            for (const auto& e : std::filesystem::directory_iterator(p))
                if (e.is_regular_file()) files.push_back(e.path());
        } else if (std::filesystem::is_regular_file(p)) {
            files.push_back(p);
        } else {
            std::fprintf(stderr, "%s: no such corpus: %s\n", argv[0], p.c_str());
            return 2;
        }
    }
    std::sort(files.begin(), files.end());  // the same order, and so the same mutations, everywhere
    if (files.empty()) {
        std::fprintf(stderr, "%s: the corpus is empty\n", argv[0]);
        return 2;
    }
    std::vector<Bytes> corpus;
    for (const auto& f : files) {
        corpus.push_back(read_file(f));
        run(argv[0], corpus.back());
    }
    std::mt19937_64 rng(o.seed);
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t done = 0;
    for (; done < o.mutations; ++done) {
        if (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > o.seconds) break;
        run(argv[0], mutate(corpus[static_cast<std::size_t>(rng() % corpus.size())], corpus, rng, o.max_len));
    }
    std::filesystem::remove(std::string("crash-") + std::filesystem::path(argv[0]).filename().string() + ".last-input");
    std::printf("%s: %zu corpus inputs and %llu mutations ran clean\n", argv[0], corpus.size(),
                static_cast<unsigned long long>(done));
    return 0;
}
