// The standard process metrics (CPU time, resident memory, descriptors, start
// time), read from /proc each time the registry is gathered.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "metrics.hpp"

namespace tidemark::translator::metrics {

// What the process metrics take from /proc/self/stat, in the kernel's units.
struct proc_stat {
  std::uint64_t user_ticks = 0;    // utime, clock ticks
  std::uint64_t system_ticks = 0;  // stime, clock ticks
  std::uint64_t start_ticks = 0;   // starttime, clock ticks after boot
  std::uint64_t rss_pages = 0;     // rss, pages
};

// Parses the text of /proc/<pid>/stat. The command name may hold spaces and
// parentheses, so the fields are counted from its last closing parenthesis.
// None when a field is missing or not a number.
std::optional<proc_stat> parse_proc_stat(std::string_view text);

// The boot time in seconds since the Unix epoch: the "btime" line of
// /proc/stat. None when there is no such line.
std::optional<std::uint64_t> parse_boot_time(std::string_view text);

// process_cpu_seconds_total, process_resident_memory_bytes, process_open_fds,
// process_max_fds and process_start_time_seconds of this process. A value
// that cannot be read now is left out of this gather rather than guessed.
std::vector<metric_family> collect_process_metrics();

}  // namespace tidemark::translator::metrics
