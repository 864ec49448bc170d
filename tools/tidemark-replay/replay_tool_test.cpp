// tidemark-replay serve through a real process and a WebSocket client: the
// batched writes carry every message byte-exact in its own binary message
// (all three WebSocket length forms), --loop and --count bound what is sent,
// the cursor picks the first message, --close-at-end closes normally, and
// --rate spaces the messages out. Serving and recording report their progress
// on standard error: a live line only on a terminal, a summary at the end;
// record takes an IPv6 literal URL.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "capture_file.hpp"
#include "tidemark/testing/frame_builder.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using byte_vector = tidemark::testing::byte_vector;

fs::path replay_exe() {
  return fs::canonical("/proc/self/exe").parent_path() / "tidemark-replay";
}

// Starts `argv` with standard output and error in `log`, or, with
// `stderr_fd`, standard error on that descriptor.
pid_t spawn(std::vector<std::string> argv, const fs::path& log, int stderr_fd = -1) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (stderr_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stderr_fd, 2);
  } else {
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(rc, 0) << std::strerror(rc);
  return rc == 0 ? pid : -1;
}

// Waits up to 30 s for `pid` to exit; its exit status, or -1.
int wait_exit(pid_t pid) {
  for (int i = 0; i < 3000; ++i) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A running `tidemark-replay serve`, killed at the end of the test unless
// stopped before.
class replay_process {
 public:
  replay_process(const fs::path& dir, std::vector<std::string> extra, int stderr_fd = -1,
                 std::string listen = "127.0.0.1:0")
      : log_(dir / "replay.log") {
    const auto port_file = dir / "port";
    fs::remove(port_file);
    std::vector<std::string> argv = {replay_exe().string(),
                                     "serve",
                                     (dir / "test.capture").string(),
                                     "--listen",
                                     listen,
                                     "--port-file",
                                     port_file.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    pid_ = spawn(argv, log_, stderr_fd);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (port_ == 0 && std::chrono::steady_clock::now() < deadline) {
      std::ifstream(port_file) >> port_;
      if (port_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_NE(port_, 0) << "the replay did not start";
  }
  ~replay_process() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  unsigned short port() const { return port_; }
  std::string log() const { return read_text(log_); }

  // SIGTERM, then the exit status (or -1).
  int stop() {
    ::kill(pid_, SIGTERM);
    const int status = wait_exit(pid_);
    pid_ = -1;
    return status;
  }

 private:
  fs::path log_;
  pid_t pid_ = -1;
  unsigned short port_ = 0;
};

struct received {
  std::vector<byte_vector> messages;
  bool all_binary = true;
  bool closed_normally = false;
  std::chrono::steady_clock::duration first_to_last{};
};

// Connects with `target` and reads until the server closes or `limit` messages arrived.
received read_all(unsigned short port, const std::string& target, std::size_t limit = 1000) {
  asio::io_context io;
  websocket::stream<asio::ip::tcp::socket> ws(io);
  ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
  ws.handshake("127.0.0.1", target);
  received out;
  std::chrono::steady_clock::time_point first;
  beast::flat_buffer buffer;
  while (out.messages.size() < limit) {
    beast::error_code ec;
    ws.read(buffer, ec);
    if (ec == websocket::error::closed) {
      out.closed_normally = ws.reason().code == websocket::close_code::normal;
      break;
    }
    if (ec) {
      ADD_FAILURE() << ec.message();
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (out.messages.empty()) first = now;
    out.first_to_last = now - first;
    out.all_binary = out.all_binary && ws.got_binary();
    const auto* data = static_cast<const std::byte*>(buffer.cdata().data());
    out.messages.emplace_back(data, data + buffer.size());
    buffer.consume(buffer.size());
  }
  return out;
}

class replay_tool : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tidemark-replay-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    // Below 126 bytes, below 64 KiB and above: each WebSocket length form once.
    messages_ = {tidemark::testing::account_frame(5, "did:plc:a", true, std::nullopt),
                 tidemark::testing::account_frame(6, std::string(300, 'b'), true, std::nullopt),
                 tidemark::testing::account_frame(7, std::string(70000, 'c'), true, std::nullopt)};
    ASSERT_LT(messages_[0].size(), 126u);
    tidemark::capture::capture_writer out(dir_ / "test.capture");
    for (const auto& m : messages_) out.append(m);
    out.flush();
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  std::vector<byte_vector> messages_;
};

TEST_F(replay_tool, loop_and_count_bound_the_stream_and_close_at_end_closes_normally) {
  replay_process replay(dir_, {"--loop", "--count", "7", "--close-at-end"});
  const auto got = read_all(replay.port(), "/subscribe");
  ASSERT_EQ(got.messages.size(), 7u);
  for (std::size_t i = 0; i < got.messages.size(); ++i) {
    EXPECT_EQ(got.messages[i], messages_[i % 3]) << i;
  }
  EXPECT_TRUE(got.all_binary);
  EXPECT_TRUE(got.closed_normally);
}

TEST_F(replay_tool, the_cursor_starts_after_its_sequence_number) {
  replay_process replay(dir_, {"--close-at-end"});
  const auto got = read_all(replay.port(), "/subscribe?cursor=5");
  ASSERT_EQ(got.messages.size(), 2u);
  EXPECT_EQ(got.messages[0], messages_[1]);
  EXPECT_EQ(got.messages[1], messages_[2]);
  EXPECT_TRUE(got.closed_normally);
}

TEST_F(replay_tool, rate_spaces_the_messages_out) {
  // 10 messages at 50 per second: the last is due 180 ms after the first. Only
  // the lower bound is checked, which a busy machine cannot break.
  replay_process replay(dir_, {"--loop", "--count", "10", "--rate", "50", "--close-at-end"});
  const auto got = read_all(replay.port(), "/subscribe");
  ASSERT_EQ(got.messages.size(), 10u);
  EXPECT_GE(got.first_to_last, std::chrono::milliseconds(170));
}

// Not on a terminal: no live line, only the summary once stopped.
TEST_F(replay_tool, serve_ends_with_a_summary_and_draws_no_live_line_off_a_terminal) {
  replay_process replay(dir_, {"--close-at-end"});
  ASSERT_EQ(read_all(replay.port(), "/subscribe").messages.size(), 3u);
  ASSERT_EQ(replay.stop(), 0);
  const std::string log = replay.log();
  EXPECT_NE(log.find("tidemark-replay: served 3 messages ("), std::string::npos) << log;
  EXPECT_NE(log.find(" to 1 client in "), std::string::npos) << log;
  EXPECT_EQ(log.find('\r'), std::string::npos) << log;
}

// On a terminal the live line is redrawn in place and shows the share of the
// capture sent; the summary replaces it at the end.
TEST_F(replay_tool, serve_draws_a_live_line_on_a_terminal) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  std::string screen;
  const auto read_screen_until = [&](const std::string& wanted) {
    for (int i = 0; i < 300 && screen.find(wanted) == std::string::npos; ++i) {
      pollfd pfd{master, POLLIN, 0};
      if (::poll(&pfd, 1, 100) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n > 0) screen.append(buffer, static_cast<std::size_t>(n));
    }
    return screen.find(wanted) != std::string::npos;
  };
  {
    replay_process replay(dir_, {"--close-at-end"}, slave);
    ASSERT_EQ(read_all(replay.port(), "/subscribe").messages.size(), 3u);
    EXPECT_TRUE(read_screen_until("\rserved 3 messages, ")) << screen;
    EXPECT_TRUE(read_screen_until("100% of the capture")) << screen;
    ASSERT_EQ(replay.stop(), 0);
    EXPECT_TRUE(read_screen_until("tidemark-replay: served 3 messages (")) << screen;
  }
  ::close(slave);
  ::close(master);
}

// record writes what the upstream sends, byte-exact, and sums it up at the end.
TEST_F(replay_tool, record_captures_the_stream_and_ends_with_a_summary) {
  replay_process replay(dir_, {"--close-at-end"});
  const auto recorded = dir_ / "recorded.capture";
  const pid_t pid = spawn({replay_exe().string(), "record",
                           "ws://127.0.0.1:" + std::to_string(replay.port()) + "/subscribe",
                           recorded.string(), "--count", "3"},
                          dir_ / "record.log");
  ASSERT_EQ(wait_exit(pid), 0) << read_text(dir_ / "record.log");
  EXPECT_EQ(tidemark::capture::read_capture(recorded), messages_);
  const std::string log = read_text(dir_ / "record.log");
  EXPECT_NE(log.find("tidemark-replay: recorded 3 messages ("), std::string::npos) << log;
  EXPECT_EQ(log.find('\r'), std::string::npos) << log;
}

// An IPv6 literal in brackets is connected to without them, and the query of
// the URL reaches the upstream, whose cursor skips the first message.
TEST_F(replay_tool, record_takes_an_ipv6_literal_and_sends_the_query) {
  replay_process replay(dir_, {"--close-at-end"}, -1, "[::1]:0");
  const auto recorded = dir_ / "recorded.capture";
  const pid_t pid = spawn(
      {replay_exe().string(), "record",
       "ws://[::1]:" + std::to_string(replay.port()) + "/subscribe?wantedCollections=a&cursor=5",
       recorded.string(), "--count", "2"},
      dir_ / "record.log");
  ASSERT_EQ(wait_exit(pid), 0) << read_text(dir_ / "record.log");
  EXPECT_EQ(tidemark::capture::read_capture(recorded),
            std::vector<byte_vector>(messages_.begin() + 1, messages_.end()));
  EXPECT_NE(replay.log().find("client connected: target /subscribe?wantedCollections=a&cursor=5, "
                              "starting at message 1"),
            std::string::npos)
      << replay.log();
}

TEST_F(replay_tool, record_refuses_a_url_it_cannot_connect_to) {
  struct row {
    std::string url;
    std::string error;
  };
  const row rows[] = {
      {"http://127.0.0.1:1/", "tidemark-replay: URL must start with ws:// or wss://"},
      {"ws:///subscribe", "tidemark-replay: URL has no host"},
      {"ws://[::1/", "tidemark-replay: invalid URL: "},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.url);
    const pid_t pid =
        spawn({replay_exe().string(), "record", r.url, (dir_ / "never.capture").string()},
              dir_ / "record.log");
    EXPECT_EQ(wait_exit(pid), 1);
    EXPECT_NE(read_text(dir_ / "record.log").find(r.error), std::string::npos)
        << read_text(dir_ / "record.log");
    EXPECT_FALSE(fs::exists(dir_ / "never.capture"));
  }
}

}  // namespace
