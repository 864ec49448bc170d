// The cursor file under hostile conditions, through the real executable and
// the replay upstream: a FIFO at the cursor path, a symbolic link planted at
// the temporary path, a full file system, and SIGKILL at random moments while
// the cursor is written after every message.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "capture_file.hpp"
#include "support/service_harness.hpp"
#include "support/temp_dir.hpp"
#include "support/tmpfs_mount.hpp"
#include "tidemark/firehose_frame.hpp"
#include "tidemark/testing/realistic_stream.hpp"

namespace tidemark::translator {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using ::testing::HasSubstr;
using testing::read_file;

// A service folder with a capture of generated frames and a replay upstream
// serving it on a port of its own.
class cursor_faults : public ::testing::Test {
 protected:
  // Writes `count` frames to the capture and remembers them with their seqs.
  void make_capture(std::size_t count) {
    tidemark::capture::capture_writer out(dir_ / "frames.capture");
    frames_ = tidemark::testing::realistic_frames(29, count);
    for (const auto& frame : frames_) {
      out.append(frame);
      auto decoded = tidemark::decode::decode_frame(frame, 0);
      seqs_.push_back(decoded && decoded->seq ? *decoded->seq : no_seq);
    }
    out.flush();
  }

  std::int64_t last_seq() const { return *std::max_element(seqs_.begin(), seqs_.end()); }

  std::string upstream_url() const {
    return "ws://127.0.0.1:" + std::to_string(replay_port_) + "/subscribe";
  }

  void write_config(const std::string& extra = "") const {
    setup_.write_config(setup_.config_text(
        upstream_url(),
        "cursor_flush_secs = 0\nreconnect_min_delay_ms = 50\nreconnect_max_delay_ms = 200\n" +
            extra));
  }

  testing::child_process start_replay(std::vector<std::string> extra = {}) const {
    return testing::start_replay(dir_ / "frames.capture", replay_port_, dir_ / "replay.log",
                                 std::move(extra));
  }

  // The cursor file's content; empty while it is missing or not a regular
  // file (reading a FIFO would block the test).
  std::string cursor_text() const {
    return fs::is_regular_file(setup_.cursor_path()) ? read_file(setup_.cursor_path())
                                                     : std::string();
  }

  testing::temp_dir dir_;
  testing::service_setup setup_{dir_.path()};
  unsigned short replay_port_ = testing::free_tcp_port();
  std::vector<tidemark::testing::byte_vector> frames_;
  static constexpr std::int64_t no_seq = -1;
  std::vector<std::int64_t> seqs_;  // per frame, `no_seq` for a frame without one
};

TEST_F(cursor_faults, fifo_at_the_cursor_path_is_a_read_failure_not_a_hang) {
  make_capture(20);
  fs::create_directories(setup_.cursor_path().parent_path());
  ASSERT_EQ(::mkfifo(setup_.cursor_path().c_str(), 0644), 0);
  write_config();
  auto replay = start_replay();
  auto service = setup_.start();

  // Reading the cursor returned: the warning, then the connection attempt it
  // preceded, then a session serving the replay.
  ASSERT_TRUE(eventually([&] {
    const auto log = service.log();
    const auto warn = log.find("cursor read failed, starting from head");
    return warn != std::string::npos &&
           log.find("connecting to upstream", warn) != std::string::npos;
  })) << service.log();
  EXPECT_THAT(service.log(), HasSubstr("not a regular file (FIFO)"));
  EXPECT_TRUE(eventually([&] { return setup_.health() == 200; })) << service.log();
  // The first write replaces the FIFO with a real cursor file.
  EXPECT_TRUE(eventually([&] { return cursor_text() == std::to_string(last_seq()) + "\n"; }))
      << service.log();
  EXPECT_EQ(service.stop(SIGTERM, 10s), 0) << service.log();
}

TEST_F(cursor_faults, a_link_planted_at_the_temporary_path_is_never_written_through) {
  make_capture(40);
  const auto state = setup_.cursor_path().parent_path();
  fs::create_directories(state);
  testing::write_file(dir_ / "victim", "precious\n");
  fs::create_symlink(dir_ / "victim", state / "cursor.tmp");
  write_config();
  auto replay = start_replay({"--close-at-end"});
  auto service = setup_.start();

  ASSERT_TRUE(eventually([&] { return cursor_text() == std::to_string(last_seq()) + "\n"; }))
      << service.log();
  EXPECT_EQ(read_file(dir_ / "victim"), "precious\n");
  EXPECT_FALSE(fs::is_symlink(setup_.cursor_path()));
  EXPECT_FALSE(fs::exists(fs::symlink_status(state / "cursor.tmp")));
  EXPECT_EQ(service.stop(SIGTERM), 0) << service.log();
}

// Writes a file at `path` until the file system has no space left.
void fill_up(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const std::string block(4096, 'x');
  for (int i = 0; i < 1024; ++i) {
    if (::write(fd, block.data(), block.size()) < 0) break;
  }
  ::close(fd);
}

TEST_F(cursor_faults, full_file_system_keeps_the_old_cursor_and_goes_on_serving) {
  make_capture(60);
  // Declared first so that it outlives the processes using it.
  testing::tmpfs_mount state(setup_.cursor_path().parent_path(), "64k");
  if (!state.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << state.error();
  // Resume after the 10th frame; the next write would need space.
  ASSERT_NE(seqs_[9], no_seq);
  const std::string old_cursor = std::to_string(seqs_[9]) + "\n";
  testing::write_file(setup_.cursor_path(), old_cursor);
  fill_up(setup_.cursor_path().parent_path() / "filler");
  write_config();
  auto service = setup_.start();
  auto subscriber = setup_.subscribe(service);
  auto replay = start_replay();

  // Every frame after the old cursor is still delivered, event by event.
  std::size_t expected_events = 0;
  for (std::size_t i = 10; i < frames_.size(); ++i) {
    if (auto decoded = tidemark::decode::decode_frame(frames_[i], 0)) {
      expected_events += decoded->events.size();
    }
  }
  EXPECT_EQ(subscriber.read(expected_events).size(), expected_events) << service.log();
  EXPECT_TRUE(
      eventually([&] { return service.log().find("cursor flush failed") != std::string::npos; }));
  const auto log = service.log();
  EXPECT_THAT(log, HasSubstr("cursor flush failed err=No space left on device (os error 28)"));
  EXPECT_EQ(cursor_text(), old_cursor);
  EXPECT_FALSE(fs::exists(setup_.cursor_path().parent_path() / "cursor.tmp"));
  EXPECT_EQ(setup_.health(), 200);
  EXPECT_EQ(service.stop(SIGTERM), 0) << log;
}

TEST_F(cursor_faults, sigkill_at_random_moments_leaves_a_valid_cursor_never_ahead) {
  make_capture(4000);
  std::set<std::int64_t> sent(seqs_.begin(), seqs_.end());
  sent.erase(no_seq);
  write_config();
  auto replay = start_replay({"--rate", "500"});
  std::mt19937 random(20240917);
  std::uniform_int_distribution<int> delay_ms(0, 400);
  const std::regex cursor_form("-?[0-9]+\n");

  std::int64_t previous = std::numeric_limits<std::int64_t>::min();
  for (int kill = 0; kill < 20; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    auto service = setup_.start();
    // Wait for this run's connection, then let it stream for a random while.
    ASSERT_TRUE(eventually([&] {
      return testing::count_of(replay.log(), "client connected") > static_cast<std::size_t>(kill);
    })) << service.log();
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
    ASSERT_EQ(service.stop(SIGKILL), -SIGKILL);

    const std::string text = cursor_text();
    if (!fs::exists(setup_.cursor_path())) continue;  // nothing written yet
    ASSERT_TRUE(std::regex_match(text, cursor_form)) << "cursor file holds [" << text << "]";
    const std::int64_t cursor = std::stoll(text);
    // Only seqs that arrived are ever written, and the stream only moves on.
    EXPECT_TRUE(sent.contains(cursor)) << cursor;
    EXPECT_GE(cursor, previous);
    previous = cursor;
  }
  // The runs made progress: the cursor moved past the start of the capture.
  EXPECT_GT(previous, seqs_.front());  // the first frame is a commit, with a seq
}

}  // namespace
}  // namespace tidemark::translator
