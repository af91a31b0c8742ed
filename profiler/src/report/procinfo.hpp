// Facts about this process and machine for the report page, read from Linux.
#pragma once

#include "util/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brennovar::procinfo {

// `root` prefixes every file path read (tests point it at a fake tree); "" is the real one.

// The distribution's name and version ("Debian GNU/Linux 12 (bookworm)"), from os-release.
std::optional<std::string> os_long_version(std::string_view root = "");
// The kernel release ("6.1.0-18-amd64").
std::optional<std::string> kernel_version();
std::optional<std::string> host_name();

// The arguments this process received, argument 0 first, joined with one space;
// bytes that are not UTF-8 become U+FFFD.
std::string command_line(std::string_view root = "");

// CPUs in this thread's affinity mask.
std::size_t affinity_cpu_count();
// The CPU quota of this process's cgroup (v2 cpu.max or v1 cfs quota), the
// tightest along the path to the hierarchy's root, in CPUs; none when unlimited.
std::optional<double> cgroup_cpu_limit(std::string_view root = "");
// Logical CPUs this process may use: affinity, then capped by the cgroup quota
// rounded up; at least 1.
std::size_t available_cpus(std::string_view root = "");

using util::lossy_utf8;

}  // namespace brennovar::procinfo
