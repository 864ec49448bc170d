// Tests of the /proc parsers behind the process metrics, and of the values
// gathered for this very process.
#include "process_metrics.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace m = tidemark::translator::metrics;

namespace {

// A /proc/<pid>/stat line: utime 1500, stime 250, starttime 987654, rss 2048.
std::string stat_line(const std::string& comm) {
  // The numbers after the command name are placed so that utime is field 14, stime 15, starttime
  // 22 and rss 24, counting the pid as field 1. The four values the parser reads differ from each
  // other, so a parser that is off by one field gives a wrong number instead of passing by luck.
  return "4242 (" + comm +
         ") S 1 4242 4242 0 -1 4194560 1234 0 0 0 1500 250 0 0 20 0 9 0 987654 "
         "123456789 2048 18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 17 1 0 0 0 0 0\n";
}

TEST(ProcStat, FieldsAreCountedFromTheLastParenthesis) {
  // A command name may itself hold spaces and parentheses. With "a) (b c", counting from the first
  // ")" would take "(b" for the state and shift each later field by two.
  for (const std::string comm : {"tidemark-transl", "a) (b c", "))", ""}) {
    SCOPED_TRACE(comm);
    const auto parsed = m::parse_proc_stat(stat_line(comm));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->user_ticks, 1500u);
    EXPECT_EQ(parsed->system_ticks, 250u);
    EXPECT_EQ(parsed->start_ticks, 987654u);
    EXPECT_EQ(parsed->rss_pages, 2048u);
  }
}

TEST(ProcStat, DamagedLinesAreRefused) {
  const std::string good = stat_line("x");
  struct row {
    const char* why;
    std::string text;
  };
  // The third row ends right after the field before rss. The last one has -5 as utime, so a minus
  // sign there must be refused, although field 8 is -1 in valid lines too.
  const row rows[] = {
      {"empty", ""},
      {"no command name", "4242 x S 1"},
      {"cut before rss", good.substr(0, good.find(" 2048 "))},
      {"utime not a number", "1 (x) S 1 1 1 0 -1 0 0 0 0 0 -5 250 0 0 20 0 9 0 9 1 2048\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.why);
    EXPECT_FALSE(m::parse_proc_stat(r.text));
  }
}

TEST(ProcStat, BootTimeComesFromItsOwnLine) {
  // The value is taken from the line whose key is exactly btime, wherever it stands; "xbtime 5"
  // below must not match.
  EXPECT_EQ(m::parse_boot_time("cpu  1 2 3\nintr 5\nbtime 1765900000\nprocesses 9\n"), 1765900000u);
  EXPECT_EQ(m::parse_boot_time("btime 17\n"), 17u);
  EXPECT_FALSE(m::parse_boot_time("cpu 1 2\nxbtime 5\n"));
  EXPECT_FALSE(m::parse_boot_time("btime soon\n"));
}

// Gives nothing when the family is absent or does not hold exactly one sample, so a check on the
// result covers both.
std::optional<double> value_of(const std::vector<m::metric_family>& families,
                               const std::string& name) {
  for (const auto& f : families) {
    if (f.name == name && f.samples.size() == 1) return f.samples[0].value;
  }
  return std::nullopt;
}

// The gathered values describe this process: a descriptor opened shows up,
// the limit is the soft limit, and the start lies in the recent past.
TEST(ProcessMetrics, DescribeThisProcess) {
  const auto before = m::collect_process_metrics();
  // Both descriptors stay open across the second collection. Closing them earlier would bring the
  // difference checked below back to 0.
  const int extra[] = {::open("/dev/null", O_RDONLY | O_CLOEXEC),
                       ::open("/dev/null", O_RDONLY | O_CLOEXEC)};
  const auto after = m::collect_process_metrics();
  for (int fd : extra) ::close(fd);

  ASSERT_TRUE(value_of(before, "process_open_fds"));
  // Comparing two collections instead of expecting a fixed count keeps the test independent of the
  // descriptors the test runner already holds.
  EXPECT_EQ(*value_of(after, "process_open_fds"), *value_of(before, "process_open_fds") + 2);

  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(value_of(after, "process_max_fds"), static_cast<double>(limit.rlim_cur));

  EXPECT_GT(value_of(after, "process_resident_memory_bytes").value_or(0), 1 << 20);
  // The fallback of -1 makes a missing metric fail, while 0 seconds of CPU time still passes.
  EXPECT_GE(value_of(after, "process_cpu_seconds_total").value_or(-1), 0);

  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const double start = value_of(after, "process_start_time_seconds").value_or(0);
  // One second of slack allows for rounding, since the boot time has whole seconds.
  EXPECT_LE(start, now + 1);
  EXPECT_GT(start, now - 24 * 3600);

  for (const auto& f : after) {
    EXPECT_TRUE(f.name.starts_with("process_")) << f.name;
    // Checks both directions: each counter ends in "_total", and nothing else does.
    EXPECT_EQ(f.kind == m::metric_kind::counter, f.name.ends_with("_total")) << f.name;
  }
}

}  // namespace
