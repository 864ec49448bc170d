// A reader of standard output that stops reading (a stuck journal or pipe)
// must not stall the service: events still reach subscribers, /health still
// answers, and SIGTERM still ends the process with status 0, also when a
// second one follows.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "capture_file.hpp"
#include "support/service_harness.hpp"
#include "support/temp_dir.hpp"
#include "tidemark/firehose_frame.hpp"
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
  // The logger really was stuck behind a full pipe. Lines reach it from the
  // log writer's thread, which may still be writing when the events are in.
  // A line that does not fit in the room left waits whole (a write of up to
  // a page is atomic), so a full pipe may still have up to one line of room.
  EXPECT_TRUE(eventually([&] { return out.unread_bytes() > out.capacity() / 2; }))
      << out.unread_bytes() << " of " << out.capacity();

  EXPECT_EQ(http_request(setup.metrics_port, "/health").status, 200);
  // The exit gives queued lines a short grace the stuck reader never uses;
  // a second SIGTERM landing then must not change the exit status.
  service.signal(SIGTERM);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(service.stop(SIGTERM, 10s), std::optional<int>(0)) << service.log();
}

}  // namespace
}  // namespace tidemark::translator::testing
