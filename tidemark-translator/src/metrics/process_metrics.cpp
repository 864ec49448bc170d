// Reads the process metrics from /proc and getrlimit at scrape time.
#include "process_metrics.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "file_io.hpp"

namespace tidemark::translator::metrics {

namespace {

// Succeeds only when the whole field is one decimal number: from_chars stops at the first
// character it cannot use, so the end check is what rejects "12kB". A minus sign is rejected as
// well, and a value above 64 bits comes back as an error in ec.
std::optional<std::uint64_t> to_unsigned(std::string_view field) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (field.empty() || ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return value;
}

// Entries of /proc/self/fd: the descriptors open now, the one reading the
// folder included.
std::optional<std::uint64_t> open_descriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  std::uint64_t n = 0;
  while (const dirent* entry = ::readdir(dir)) {
    // Skips "." and "..", which readdir returns along with the descriptor numbers.
    if (entry->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n;
}

metric_family family(const char* name, const char* help, metric_kind kind) {
  return {name, help, kind, {}, {}};
}

}  // namespace

std::optional<proc_stat> parse_proc_stat(std::string_view text) {
  // Searching from the right copes with a command name that itself holds ")": in "7 (a) b) S 1"
  // the fields start at " S 1", not at " b) S 1".
  const auto close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  // Field 3 (state) is the first after the command name; utime is field 14,
  // stime 15, starttime 22 and rss 24.
  constexpr int first_field = 3;
  std::string_view rest = text.substr(close + 1);
  proc_stat out;
  // One below the first field, because the loop increments before it looks at the number: the
  // first token after the name becomes field 3.
  int field = first_field - 1;
  int found = 0;
  // Stops at the fourth value, so whatever follows field 24 is never looked at.
  while (!rest.empty() && found < 4) {
    const auto start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    // The last token may have no separator after it; min turns npos into the remaining length,
    // which keeps remove_prefix within the text.
    const auto end = std::min(rest.find_first_of(" \n"), rest.size());
    const std::string_view value = rest.substr(0, end);
    rest.remove_prefix(end);
    ++field;
    std::uint64_t* target = nullptr;
    switch (field) {
      case 14:
        target = &out.user_ticks;
        break;
      case 15:
        target = &out.system_ticks;
        break;
      case 22:
        target = &out.start_ticks;
        break;
      case 24:
        target = &out.rss_pages;
        break;
      default:
        // Continues the while loop before any conversion. Unused fields need not be unsigned
        // numbers: the state is a letter and some others can be negative, and converting them
        // would fail the whole parse.
        continue;
    }
    const auto number = to_unsigned(value);
    if (!number) return std::nullopt;
    *target = *number;
    ++found;
  }
  // The text ended before field 24. A partly filled result is not returned, since its zeros would
  // look like real readings.
  if (found < 4) return std::nullopt;
  return out;
}

std::optional<std::uint64_t> parse_boot_time(std::string_view text) {
  constexpr std::string_view key = "btime ";
  for (std::size_t at = 0; at < text.size();) {
    const auto end = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, end - at);
    // The key counts only at the start of a line. The first match decides: if its value is not a
    // number the result is empty, and later lines are not tried.
    if (line.starts_with(key)) return to_unsigned(line.substr(key.size()));
    // Steps over the newline. After a last line without one this lands past the size, which ends
    // the loop.
    at = end + 1;
  }
  return std::nullopt;
}

// Each family is created first and gets its sample only if its source could be read. All five are
// returned in either case, so a failed read shows as a family without samples and does not disturb
// the others.
std::vector<metric_family> collect_process_metrics() {
  auto cpu = family("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                    metric_kind::counter);
  auto resident =
      family("process_resident_memory_bytes", "Resident memory size in bytes.", metric_kind::gauge);
  auto open_fds =
      family("process_open_fds", "Number of open file descriptors.", metric_kind::gauge);
  auto max_fds =
      family("process_max_fds", "Maximum number of open file descriptors.", metric_kind::gauge);
  auto start = family("process_start_time_seconds",
                      "Start time of the process since unix epoch in seconds.", metric_kind::gauge);

  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  const auto stat_text = read_file("/proc/self/stat");
  const auto stat = stat_text ? parse_proc_stat(*stat_text) : std::nullopt;
  // sysconf returns -1 on failure, so this check guards the divisions below. With 100 ticks per
  // second, 150 user and 50 system ticks give 2 seconds.
  if (stat && ticks_per_second > 0) {
    const auto ticks = static_cast<double>(ticks_per_second);
    cpu.samples.push_back({{}, static_cast<double>(stat->user_ticks + stat->system_ticks) / ticks});
    const auto system_text = read_file("/proc/stat");
    // The kernel counts the start from boot, so the epoch time needs both files: boot 1700000000
    // plus 12345 ticks at 100 per second gives 1700000123.45. Without a boot time only this sample
    // is missing; the CPU sample is already in place.
    if (const auto boot = system_text ? parse_boot_time(*system_text) : std::nullopt) {
      start.samples.push_back(
          {{}, static_cast<double>(*boot) + static_cast<double>(stat->start_ticks) / ticks});
    }
  }
  if (stat && page_size > 0) {
    resident.samples.push_back(
        {{}, static_cast<double>(stat->rss_pages) * static_cast<double>(page_size)});
  }
  if (const auto n = open_descriptors()) open_fds.samples.push_back({{}, static_cast<double>(*n)});
  if (rlimit limit{}; ::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    // rlim_cur is the soft limit, the one the kernel enforces. "No limit" is a special integer
    // value, which a plain cast would export as a huge but finite number.
    const double value = limit.rlim_cur == RLIM_INFINITY ? std::numeric_limits<double>::infinity()
                                                         : static_cast<double>(limit.rlim_cur);
    max_fds.samples.push_back({{}, value});
  }

  std::vector<metric_family> out;
  out.push_back(std::move(cpu));
  out.push_back(std::move(resident));
  out.push_back(std::move(open_fds));
  out.push_back(std::move(max_fds));
  out.push_back(std::move(start));
  return out;
}

}  // namespace tidemark::translator::metrics
