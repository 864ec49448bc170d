// The log under hostile conditions, through the real executable. A reader of
// standard output that stops reading (a stuck journal or pipe) must not
// stall the service: events still reach subscribers, /health still answers,
// and SIGTERM still ends the process with status 0, also when a second one
// follows. An upstream that repeats what the service warns about cannot
// flood the log, and its text cannot reorder or split a line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "capture_file.hpp"
#include "logging.hpp"
#include "support/service_harness.hpp"
#include "support/temp_dir.hpp"
#include "support/test_upstream.hpp"
#include "tidemark/firehose_frame.hpp"
#include "tidemark/testing/frame_builder.hpp"
#include "tidemark/testing/realistic_stream.hpp"

namespace tidemark::translator::testing {
namespace {

using namespace std::chrono_literals;

// A pipe for the service's standard output with the smallest buffer the
// kernel allows. The test keeps the read end open and, after the start-up
// lines, never reads it again.
class stuck_stdout {
 public:
  stuck_stdout() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    ::fcntl(write_fd_, F_SETPIPE_SZ, 4096);
    capacity_ = ::fcntl(write_fd_, F_GETPIPE_SZ);
  }
  ~stuck_stdout() {
    ::close(read_fd_);
    if (write_fd_ >= 0) ::close(write_fd_);
  }
  int write_fd() const { return write_fd_; }
  // The child holds its own copy; ours would keep the pipe open for nothing.
  void close_write_end() {
    ::close(write_fd_);
    write_fd_ = -1;
  }
  int capacity() const { return capacity_; }
  int unread_bytes() const {
    int n = -1;
    ::ioctl(read_fd_, FIONREAD, &n);
    return n;
  }

  // Reads what is there until `needle` has been seen, for up to `limit`.
  bool read_until(std::string_view needle, std::chrono::milliseconds limit) {
    ::fcntl(read_fd_, F_SETFL, O_NONBLOCK);
    return eventually(
        [&] {
          char buffer[4096];
          for (ssize_t n; (n = ::read(read_fd_, buffer, sizeof buffer)) > 0;) {
            head_.append(buffer, static_cast<std::size_t>(n));
          }
          return head_.find(needle) != std::string::npos;
        },
        limit);
  }
  const std::string& head() const { return head_; }

 private:
  int read_fd_ = -1, write_fd_ = -1, capacity_ = 0;
  std::string head_;
};

// Whether a thread of process `pid` is in a write(2) or writev(2) to `fd`
// at this moment, as /proc/<pid>/task/<tid>/syscall shows it.
bool thread_blocked_writing(pid_t pid, int fd) {
  std::error_code ec;
  for (harness_fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end;
       !ec && it != end; it.increment(ec)) {
    std::ifstream in(it->path() / "syscall");
    long number = -1;
    std::string first_argument;
    if (!(in >> number >> first_argument)) continue;
    if ((number == SYS_write || number == SYS_writev) &&
        std::stol(first_argument, nullptr, 16) == fd) {
      return true;
    }
  }
  return false;
}

TEST(FaultLogging, StdoutThatIsNeverReadDoesNotStallEventsHealthOrShutdown) {
  temp_dir dir;
  const auto frames = tidemark::testing::realistic_frames(29, 400);
  std::size_t expected_events = 0;
  {
    tidemark::capture::capture_writer capture(dir / "frames.capture");
    // Each frame is followed by one that does not decode: its debug line
    // ("parse error") makes sure the log outgrows the pipe.
    const std::byte not_a_frame[] = {std::byte{0xFF}};
    for (const auto& frame : frames) {
      capture.append(frame);
      capture.append(not_a_frame);
      if (auto decoded = tidemark::decode::decode_frame(frame, 0)) {
        expected_events += decoded->events.size();
      }
    }
    capture.flush();
  }
  ASSERT_GT(expected_events, 0u);

  const unsigned short upstream_port = free_tcp_port();
  service_setup setup{dir.path()};
  // Debug level with a parse error and a cursor write due after every other
  // message gives far more lines than the pipe holds.
  setup.write_config(setup.config_text(
      "ws://127.0.0.1:" + std::to_string(upstream_port) + "/subscribe",
      "cursor_flush_secs = 0\nreconnect_min_delay_ms = 50\nreconnect_max_delay_ms = 200\n",
      "[logging]\nlevel = \"debug\"\n"));

  stuck_stdout out;
  auto service = setup.start({}, out.write_fd());
  out.close_write_end();
  ASSERT_TRUE(eventually([&] { return harness_fs::exists(setup.socket_path()); })) << service.log();

  ipc_subscriber subscriber(setup.socket_path());
  ASSERT_TRUE(subscriber.connected());
  // The last look at standard output: the subscriber is registered, so it
  // gets every event the replay sends.
  ASSERT_TRUE(out.read_until("IPC subscriber connected", 30s)) << out.head() << service.log();

  child_process replay(
      {(bin_dir() / "tidemark-replay").string(), "serve", (dir / "frames.capture").string(),
       "--listen", "127.0.0.1:" + std::to_string(upstream_port)},
      dir / "replay.log");

  const auto events = subscriber.read(expected_events);
  EXPECT_EQ(events.size(), expected_events) << service.log();
  // The logger really was stuck behind the pipe: one of the service's
  // threads sits in a write to standard output. How full the pipe looks says
  // little, as the writer hands the kernel whole batches of lines and a batch
  // of up to a page waits until it fits whole.
  EXPECT_TRUE(eventually([&] { return thread_blocked_writing(service.pid(), STDOUT_FILENO); }))
      << out.unread_bytes() << " of " << out.capacity() << " bytes unread";

  EXPECT_EQ(http_request(setup.metrics_port, "/health").status, 200);
  // The exit gives queued lines a short grace the stuck reader never uses;
  // a second SIGTERM landing then must not change the exit status.
  service.signal(SIGTERM);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(service.stop(SIGTERM, 10s), std::optional<int>(0)) << service.log();
}

// Lines whose text ends with `suffix`, and the counts of the summaries
// standing for the lines of `repeated` that were held back.
struct repeated_lines {
  std::size_t written = 0;
  std::uint64_t suppressed = 0;
  std::size_t summaries = 0;
};

repeated_lines count_repeats(const std::string& log, std::string_view suffix,
                             std::string_view repeated) {
  const std::string summary =
      " WARN tidemark_translator::upstream: log lines suppressed repeated=\"" +
      std::string(repeated) + "\" suppressed=";
  repeated_lines out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.ends_with(suffix)) ++out.written;
    if (const auto at = line.find(summary); at != std::string::npos) {
      const std::string count = line.substr(at + summary.size());
      EXPECT_EQ(count.find_first_not_of("0123456789"), std::string::npos) << line;
      out.suppressed += std::stoull(count);
      ++out.summaries;
    }
  }
  return out;
}

// An upstream that repeats what the service warns about, as fast as it can:
// of each warning the first lines of every second are written as they always
// were, the rest are summed up in summaries, and every repeat is either
// written or counted.
TEST(FaultLogging, RepeatedUpstreamWarningsAreLimitedAndCounted) {
  constexpr int repeats = 2000;
  const auto too_big = tidemark::testing::too_big_frame(5, "did:plc:flood");
  const std::string oversize(2000, 'x');
  struct flood {
    std::string_view line_end;
    std::string_view repeated;
    std::function<bool(upstream_conn&)> send;
  };
  const flood floods[] = {
      {"  WARN tidemark_translator::upstream: upstream sent tooBig commit; dropping",
       "upstream sent tooBig commit; dropping",
       [&](upstream_conn& conn) { return conn.send_binary(too_big); }},
      {"  WARN tidemark_translator::upstream: unexpected text frame len=2", "unexpected text frame",
       [](upstream_conn& conn) { return conn.send_text("hi"); }},
      {"  WARN tidemark_translator::upstream: upstream message too large; skipping len=2000 "
       "limit=1024",
       "upstream message too large; skipping",
       [&](upstream_conn& conn) { return conn.send_frame(ws_opcode::binary, oversize); }},
  };
  test_upstream upstream;
  upstream.expect([&](upstream_conn& conn) {
    for (int i = 0; i < repeats; ++i) {
      for (const auto& f : floods) {
        if (!f.send(conn)) return;
      }
    }
    conn.read_until_end();
  });
  temp_dir dir;
  service_setup setup{dir.path()};
  setup.write_config(setup.config_text(upstream.url(), "upstream_max_message_bytes = 1024\n"));
  auto service = setup.start();

  ASSERT_TRUE(eventually([&] {
    const std::string log = service.log();
    for (const auto& f : floods) {
      const auto counted = count_repeats(log, f.line_end, f.repeated);
      if (counted.written + counted.suppressed != repeats) return false;
    }
    return true;
  })) << service.log();
  const std::string log = service.log();
  for (const auto& f : floods) {
    SCOPED_TRACE(f.repeated);
    const auto counted = count_repeats(log, f.line_end, f.repeated);
    EXPECT_GE(counted.written, repeat_limit_per_second);
    EXPECT_GE(counted.summaries, 1u);
  }
  const std::string metrics = setup.metrics();
  for (const char* reason : {"too_big", "upstream_oversize"}) {
    EXPECT_EQ(
        metric_value(metrics, std::string("tidemark_translator_events_dropped_total{reason=\"") +
                                  reason + "\"}"),
        repeats)
        << reason;
  }
  EXPECT_EQ(service.stop(SIGTERM), 0);
}

// Upstream text holding characters that reorder a line on screen or break
// it there reaches the log escaped, in both formats.
TEST(FaultLogging, UpstreamTextThatMovesOrBreaksTheLineIsEscaped) {
  struct row {
    const char* format;
    std::string fields;
  };
  const row rows[] = {
      {"pretty",
       "error=\"Bad\\u{202e}Request\" message=\"one\\u{2028}two\\u{2029}three\\u{2066}\""},
      {"json",
       "\"error\":\"Bad\\u202eRequest\",\"error_message\":\"one\\u2028two\\u2029three\\u2066\""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.format);
    test_upstream upstream;
    upstream.expect([](upstream_conn& conn) {
      conn.send_binary(
          tidemark::testing::error_frame("Bad\u202ERequest", "one\u2028two\u2029three\u2066"));
      conn.read_until_end();
    });
    temp_dir dir;
    service_setup setup{dir.path()};
    setup.write_config(setup.config_text(
        upstream.url(), "",
        "[logging]\nlevel = \"info\"\nformat = \"" + std::string(r.format) + "\"\n"));
    auto service = setup.start();
    ASSERT_TRUE(eventually([&] { return service.log().find(r.fields) != std::string::npos; }))
        << service.log();
    const std::string log = service.log();
    for (const char* raw : {"\u202E", "\u2028", "\u2029", "\u2066"}) {
      EXPECT_EQ(log.find(raw), std::string::npos) << log;
    }
    EXPECT_EQ(service.stop(SIGTERM), 0);
  }
}

}  // namespace
}  // namespace tidemark::translator::testing
