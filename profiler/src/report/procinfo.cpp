/*
 * Gathers facts about this process and machine by reading Linux files under a caller-given root
 * prefix and by calling uname, gethostname, sched_getaffinity and sysconf. Small helpers read
 * whole files, split and trim text, and undo os-release quoting and mountinfo octal escapes. For
 * the CPU count, affinity_cpu_count grows a CPU set until the kernel accepts its size.
 * cgroup_cpu_limit finds this process's cgroup in /proc/self/cgroup, locates that hierarchy's
 * mount in mountinfo, and walks up toward the mount's root for the smallest quota-to-period ratio.
 * available_cpus caps the affinity count by that limit rounded up, and text results pass through
 * lossy_utf8.
 */
#include "report/procinfo.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <vector>

namespace brennovar::procinfo {

namespace {

// Reads in 4096-byte chunks and retries reads interrupted by EINTR. Any other read error, or a
// failed open, gives none. Reading stops after the chunk that takes the content past 1 MiB, so a
// result can run up to one chunk beyond that size.
std::optional<std::string> read_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[4096];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > (1u << 20)) break;  // nothing we read is this large
    }
    ::close(fd);
    return out;
}

// Drops one trailing slash from root before appending, so root "/tmp/fake/" and "/proc/x" give
// "/tmp/fake/proc/x". An empty root returns the path unchanged.
std::string path_of(std::string_view root, std::string_view path) {
    std::string p(root);
    if (!p.empty() && p.back() == '/') p.pop_back();
    p.append(path);
    return p;
}

// Always yields at least one piece and keeps empty ones: "a,,b" gives "a", "", "b", and text
// ending in '\n' gives a final empty line. The views point into s, so its storage must outlive
// them.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    while (true) {
        const auto at = s.find(sep);
        out.push_back(s.substr(0, at));
        if (at == std::string_view::npos) break;
        s = s.substr(at + 1);
    }
    return out;
}

// Only space, tab, newline and carriage return count as whitespace here.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// os-release values may be quoted with single or double quotes, with backslash escapes.
std::string unquote(std::string_view v) {
    v = trim(v);
    // Quotes are removed only when the first and last characters are the same quote, so a value
    // like 'a is kept as written.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
        const char q = v.front();
        v = v.substr(1, v.size() - 2);
        std::string out;
        for (std::size_t i = 0; i < v.size(); ++i) {
            // Inside double quotes a backslash is dropped and the next character is kept
            // literally, so "a\"b" gives a"b. A final lone backslash stays, and single quotes keep
            // every backslash.
            if (q == '"' && v[i] == '\\' && i + 1 < v.size()) ++i;
            out.push_back(v[i]);
        }
        return out;
    }
    return std::string(v);
}

bool is_octal(char c) { return c >= '0' && c <= '7'; }

// Mount-info escapes space, tab, newline and backslash as octal.
std::string unescape_mount(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // The check i + 3 < size keeps all three digit reads in range; a backslash without three
        // octal digits after it is copied as is.
        if (s[i] == '\\' && i + 3 < s.size() && is_octal(s[i + 1]) && is_octal(s[i + 2]) && is_octal(s[i + 3])) {
            // Each digit is worth eight times the next one: "\040" gives 0*64 + 4*8 + 0 = 32, a
            // space.
            const int v = (s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0');
            out.push_back(static_cast<char>(v));
            i += 3;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// The root and mount point fields of one mountinfo line, with escapes already undone.
struct Mount {
    std::string root;         // the part of the hierarchy mounted
    std::string mount_point;  // where
};

// The mount of the cgroup2 hierarchy (v1: the hierarchy carrying the cpu controller).
std::optional<Mount> find_cgroup_mount(std::string_view root, bool v2) {
    const auto info = read_file(path_of(root, "/proc/self/mountinfo"));
    if (!info) return std::nullopt;
    for (std::string_view line : split(*info, '\n')) {
        // In mountinfo the optional fields end at " - ", followed by the filesystem type, the
        // source and the super options; left[3] and left[4] are the root and the mount point.
        const auto dash = line.find(" - ");
        if (dash == std::string_view::npos) continue;
        const auto left = split(line.substr(0, dash), ' ');
        const auto right = split(line.substr(dash + 3), ' ');
        if (left.size() < 5 || right.size() < 3) continue;
        if (v2) {
            if (right[0] != "cgroup2") continue;
        } else {
            if (right[0] != "cgroup") continue;
            // For v1 the super options list the controllers, so options such as "rw,cpu,cpuacct"
            // match. The first matching line is returned.
            const auto opts = split(right[2], ',');
            if (std::find(opts.begin(), opts.end(), "cpu") == opts.end()) continue;
        }
        return Mount{unescape_mount(left[3]), unescape_mount(left[4])};
    }
    return std::nullopt;
}

// The directory of this process's cgroup inside the mounted hierarchy, or none.
std::optional<std::string> cgroup_dir(std::string_view root, const Mount& m, std::string_view cg_path) {
    // Strips the mount's root from the cgroup path and appends the rest to the mount point. For
    // example, root "/a", mount point "/sys/fs/cgroup" and path "/a/b" give "/sys/fs/cgroup/b".
    // The prefix test is a plain string prefix.
    std::string_view rel = cg_path;
    if (m.root != "/") {
        if (!rel.starts_with(m.root)) return std::nullopt;
        rel.remove_prefix(m.root.size());
    }
    std::string dir = path_of(root, m.mount_point);
    if (!dir.empty() && dir.back() == '/') dir.pop_back();
    if (!rel.empty() && rel != "/") {
        if (rel.front() != '/') dir.push_back('/');
        dir.append(rel);
    }
    while (!dir.empty() && dir.back() == '/') dir.pop_back();
    return dir;
}

// Accepts only an optional '-' followed by decimal digits, after trimming, so "100000\n" gives
// 100000, "-1" gives -1, and "max" or "1.5" give none. Digits accumulate in a double, so long
// inputs never fail on overflow.
std::optional<double> parse_number(std::string_view s) {
    s = trim(s);
    if (s.empty()) return std::nullopt;
    double v = 0;
    bool neg = false;
    std::size_t i = 0;
    if (s[0] == '-') {
        neg = true;
        i = 1;
    }
    if (i == s.size()) return std::nullopt;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        v = v * 10 + (s[i] - '0');
    }
    return neg ? -v : v;
}

// Walks from `dir` up to `top`, taking the tightest quota/period found.
template <class ReadLimit>
std::optional<double> tightest(std::string dir, const std::string& top, ReadLimit read_limit) {
    std::optional<double> best;
    while (true) {
        // Every level's limit is compared, and the smallest one found anywhere on the path wins.
        if (auto lim = read_limit(dir); lim && (!best || *lim < *best)) best = lim;
        // The loop ends once dir has been cut down to top's length, so top is always the last
        // directory read.
        if (dir.size() <= top.size()) break;
        const auto slash = dir.rfind('/');
        // When the next cut would eat into top, the walk jumps to top itself. For
        // "/sys/fs/cgroup/a/b" under top "/sys/fs/cgroup", it reads .../a/b, then .../a, then top,
        // and then stops.
        if (slash == std::string::npos || slash < top.size()) {
            dir = top;
            continue;
        }
        dir.resize(slash);
    }
    return best;
}

}  // namespace


// Falls back to /usr/lib/os-release when /etc/os-release is unreadable. A later line with the same
// key replaces an earlier one. PRETTY_NAME is preferred; otherwise NAME is used, with VERSION
// after a space when present. Empty values count as absent.
std::optional<std::string> os_long_version(std::string_view root) {
    auto text = read_file(path_of(root, "/etc/os-release"));
    if (!text) text = read_file(path_of(root, "/usr/lib/os-release"));
    if (!text) return std::nullopt;
    std::optional<std::string> pretty, name, version;
    for (std::string_view line : split(*text, '\n')) {
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = trim(line.substr(0, eq));
        if (key == "PRETTY_NAME") pretty = unquote(line.substr(eq + 1));
        else if (key == "NAME") name = unquote(line.substr(eq + 1));
        else if (key == "VERSION") version = unquote(line.substr(eq + 1));
    }
    if (pretty && !pretty->empty()) return lossy_utf8(*pretty);
    if (name && !name->empty()) return lossy_utf8(version ? *name + " " + *version : *name);
    return std::nullopt;
}

std::optional<std::string> kernel_version() {
    struct utsname u;
    if (::uname(&u) != 0) return std::nullopt;
    return lossy_utf8(u.release);
}

std::optional<std::string> host_name() {
    // The buffer is zeroed and one byte larger than the size passed, so the name is always
    // NUL-terminated, even when truncated.
    char buf[256 + 1] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
    return lossy_utf8(buf);
}

std::string command_line(std::string_view root) {
    const auto raw = read_file(path_of(root, "/proc/self/cmdline"));
    if (!raw || raw->empty()) return {};
    std::string_view s = *raw;
    // Arguments are NUL-separated and end in a NUL; dropping that last NUL avoids a trailing
    // space, so "python\0x.py\0" becomes "python x.py".
    if (s.back() == '\0') s.remove_suffix(1);
    std::string joined;
    bool first = true;
    for (std::string_view arg : split(s, '\0')) {
        if (!first) joined.push_back(' ');
        first = false;
        joined.append(arg);
    }
    return lossy_utf8(joined);
}

std::size_t affinity_cpu_count() {
    // sched_getaffinity fails with EINVAL when the set is smaller than the kernel's mask, so only
    // that error retries with a doubled size, from 1024 up to 1 << 20. Other errors, or running
    // out of sizes, fall back to the count of online processors.
    for (int n = 1024; n <= (1 << 20); n *= 2) {
        cpu_set_t* set = CPU_ALLOC(n);
        if (!set) return 1;
        const std::size_t size = CPU_ALLOC_SIZE(n);
        CPU_ZERO_S(size, set);
        if (::sched_getaffinity(0, size, set) == 0) {
            const int count = CPU_COUNT_S(size, set);
            CPU_FREE(set);
            // A zero count is reported as 1.
            return count > 0 ? static_cast<std::size_t>(count) : 1;
        }
        const int err = errno;
        CPU_FREE(set);
        if (err != EINVAL) break;
    }
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<std::size_t>(online) : 1;
}

std::optional<double> cgroup_cpu_limit(std::string_view root) {
    const auto groups = read_file(path_of(root, "/proc/self/cgroup"));
    if (!groups) return std::nullopt;
    std::optional<std::string> v2_path, v1_path;
    for (std::string_view line : split(*groups, '\n')) {
        const auto parts = split(line, ':');
        if (parts.size() < 3) continue;
        // The path itself may hold ':'.
        const auto path_at = parts[0].size() + parts[1].size() + 2;
        const std::string path(line.substr(path_at));
        // The v2 entry has hierarchy ID 0 and an empty controller list. For v1, the last line
        // whose controllers include cpu wins.
        if (parts[0] == "0" && parts[1].empty()) {
            v2_path = path;
        } else {
            const auto ctrls = split(parts[1], ',');
            if (std::find(ctrls.begin(), ctrls.end(), "cpu") != ctrls.end()) v1_path = path;
        }
    }
    std::optional<double> best;
    auto take = [&](std::optional<double> v) {
        if (v && (!best || *v < *best)) best = v;
    };
    // Both v1 and v2 hierarchies can be consulted, and take keeps the smaller of their limits.
    if (v1_path) {
        if (auto m = find_cgroup_mount(root, false)) {
            if (auto dir = cgroup_dir(root, *m, *v1_path)) {
                // top is the directory of the mount's own root, so the walk never climbs above the
                // mounted part of the hierarchy.
                const std::string top = *cgroup_dir(root, *m, m->root);
                take(tightest(*dir, top, [](const std::string& d) -> std::optional<double> {
                    const auto quota = read_file(d + "/cpu.cfs_quota_us");
                    const auto period = read_file(d + "/cpu.cfs_period_us");
                    if (!quota || !period) return std::nullopt;
                    const auto q = parse_number(*quota), p = parse_number(*period);
                    // v1 uses -1 for an unlimited quota, which this check rejects. Quota 150000
                    // over period 100000 gives 1.5 CPUs.
                    if (!q || !p || *q <= 0 || *p <= 0) return std::nullopt;
                    return *q / *p;
                }));
            }
        }
    }
    if (v2_path) {
        if (auto m = find_cgroup_mount(root, true)) {
            if (auto dir = cgroup_dir(root, *m, *v2_path)) {
                const std::string top = *cgroup_dir(root, *m, m->root);
                take(tightest(*dir, top, [](const std::string& d) -> std::optional<double> {
                    const auto text = read_file(d + "/cpu.max");
                    if (!text) return std::nullopt;
                    const auto fields = split(trim(*text), ' ');
                    // cpu.max holds "quota period", with "max" meaning no limit; "50000 100000"
                    // gives 0.5.
                    if (fields.size() != 2 || fields[0] == "max") return std::nullopt;
                    const auto q = parse_number(fields[0]), p = parse_number(fields[1]);
                    if (!q || !p || *q <= 0 || *p <= 0) return std::nullopt;
                    return *q / *p;
                }));
            }
        }
    }
    return best;
}

std::size_t available_cpus(std::string_view root) {
    std::size_t cpus = affinity_cpu_count();
    if (const auto limit = cgroup_cpu_limit(root)) {
        // With 8 affinity CPUs, a limit of 1.5 rounds up to 2 and gives 2, and a limit of 12
        // leaves 8. A limit of 0.5 rounds to 1.
        const double rounded = std::ceil(*limit);
        if (rounded < static_cast<double>(cpus)) cpus = static_cast<std::size_t>(rounded);
    }
    // Ensures the result is at least 1.
    return std::max<std::size_t>(cpus, 1);
}

}  // namespace brennovar::procinfo
