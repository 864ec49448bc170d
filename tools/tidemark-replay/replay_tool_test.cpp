// tidemark-replay serve through a real process and a WebSocket client: the
// batched writes carry every message byte-exact in its own binary message
// (all three WebSocket length forms), --loop and --count bound what is sent,
// the cursor picks the first message, --close-at-end closes normally, and
// --rate spaces the messages out. Pings are answered and a client's close is
// answered, while messages are paced too. A bad --rate or --listen and a file
// that is not a capture are refused before serving. Serving and recording
// report their progress on standard error: a live line only on a terminal, a
// summary at the end; record takes an IPv6 literal URL. --shift-times
// rewrites each message's UTC `time` to the moment it is sent, in place.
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

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture_file.hpp"
#include "tidemark/firehose_frame.hpp"
#include "tidemark/rfc3339.hpp"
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

// Waits up to 30 s for `pid` to exit; its exit status, or -1 (a process
// still running then is killed).
int wait_exit(pid_t pid) {
  for (int i = 0; i < 3000; ++i) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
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

// Connects, reads `messages` messages, pings with `payload` and reads on
// until the pong: its payload, or none when none came within 30 s.
std::optional<std::string> pong_to_ping(unsigned short port, std::size_t messages,
                                        const std::string& payload) {
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws(io);
  beast::get_lowest_layer(ws).connect({asio::ip::make_address("127.0.0.1"), port});
  ws.handshake("127.0.0.1", "/subscribe");
  beast::flat_buffer buffer;
  for (std::size_t i = 0; i < messages; ++i) {
    ws.read(buffer);
    buffer.consume(buffer.size());
  }
  std::optional<std::string> pong;
  ws.control_callback([&](websocket::frame_type kind, beast::string_view data) {
    if (kind != websocket::frame_type::pong) return;
    pong.emplace(data.data(), data.size());
    io.stop();
  });
  ws.ping(websocket::ping_data(payload.c_str(), payload.size()));
  std::function<void()> read_on = [&] {
    ws.async_read(buffer, [&](beast::error_code ec, std::size_t) {
      if (ec) return io.stop();
      buffer.consume(buffer.size());
      read_on();
    });
  };
  read_on();
  asio::steady_timer give_up(io, std::chrono::seconds(30));
  give_up.async_wait([&](beast::error_code) { io.stop(); });
  io.run();
  return pong;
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

std::int64_t wall_clock_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// --shift-times stamps each message with the moment it goes out: a UTC time
// is overwritten in place, in its own form (seconds, milliseconds or
// microseconds), with a moment between the connection and the receipt, and
// no other byte changes; a time with an offset and a message without a time
// go out as they are. Looping sends fresh times on the second round too.
TEST_F(replay_tool, shift_times_rewrites_utc_times_to_the_moment_of_sending) {
  using tidemark::testing::account_frame;
  using tidemark::testing::identity_frame;
  struct row {
    byte_vector message;
    std::string time;  // as in the capture; empty when the message has none
    bool rewritten;
    std::int64_t unit_us;  // the precision of its form
  };
  const std::vector<row> rows = {
      {account_frame(5, "did:plc:a", true, std::nullopt, "2024-01-02T03:04:05.123Z"),
       "2024-01-02T03:04:05.123Z", true, 1000},
      {identity_frame(6, std::string(300, 'b'), "b.example", "2024-01-02T03:04:05.123456Z"),
       "2024-01-02T03:04:05.123456Z", true, 1},
      {account_frame(7, std::string(70000, 'c'), false, "deleted", "2024-01-02T03:04:05Z"),
       "2024-01-02T03:04:05Z", true, 1000000},
      {account_frame(8, "did:plc:d", true, std::nullopt, "2024-01-02T03:04:05.123+02:00"),
       "2024-01-02T03:04:05.123+02:00", false, 0},
      {tidemark::testing::info_frame("OutdatedCursor", "no time here"), "", false, 0},
  };
  {
    tidemark::capture::capture_writer out(dir_ / "test.capture");
    for (const auto& r : rows) out.append(r.message);
    out.flush();
  }
  replay_process replay(dir_, {"--shift-times", "--loop", "--count", "10", "--close-at-end"});
  const std::int64_t before_us = wall_clock_us();
  const auto got = read_all(replay.port(), "/subscribe");
  const std::int64_t after_us = wall_clock_us();
  ASSERT_EQ(got.messages.size(), 2 * rows.size());
  for (std::size_t i = 0; i < got.messages.size(); ++i) {
    const row& r = rows[i % rows.size()];
    SCOPED_TRACE("message " + std::to_string(i) + ", time " + r.time);
    const byte_vector& message = got.messages[i];
    if (!r.rewritten) {
      EXPECT_EQ(message, r.message);
      continue;
    }
    ASSERT_EQ(message.size(), r.message.size());
    const auto* time_bytes = reinterpret_cast<const std::byte*>(r.time.data());
    const auto at = std::search(r.message.begin(), r.message.end(), time_bytes,
                                time_bytes + r.time.size()) -
                    r.message.begin();
    const auto to = at + static_cast<std::ptrdiff_t>(r.time.size());
    EXPECT_TRUE(std::equal(message.begin(), message.begin() + at, r.message.begin()));
    EXPECT_TRUE(std::equal(message.begin() + to, message.end(), r.message.begin() + to));
    const std::string stamped(reinterpret_cast<const char*>(message.data()) + at, r.time.size());
    const auto stamped_us = tidemark::decode::parse_rfc3339_us(stamped);
    ASSERT_TRUE(stamped_us) << stamped;
    EXPECT_EQ(stamped.back(), 'Z');
    EXPECT_GE(*stamped_us, before_us / r.unit_us * r.unit_us) << stamped;
    EXPECT_LE(*stamped_us, after_us) << stamped;
    const auto frame = tidemark::decode::decode_frame(message, 0);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->event_time_us, stamped_us);
  }
}

// The messages go out as raw frames under the WebSocket layer; the client's
// frames are still read, between paced messages too, and a ping gets a pong
// with its payload, so a client's stall detection sees a live upstream.
TEST_F(replay_tool, pings_are_answered_with_their_payload) {
  struct row {
    const char* why;
    std::vector<std::string> args;
    std::size_t read_first;
  };
  const row rows[] = {
      {"between paced messages", {"--loop", "--rate", "2"}, 1},
      {"once the whole capture is sent", {}, 3},
  };
  const std::string payload = "still there? \x01\xFF";
  for (const auto& r : rows) {
    SCOPED_TRACE(r.why);
    replay_process replay(dir_, r.args);
    EXPECT_EQ(pong_to_ping(replay.port(), r.read_first, payload), payload) << replay.log();
  }
}

// A client that closes while messages are paced gets the close answered,
// so its close completes instead of waiting without end.
TEST_F(replay_tool, a_close_from_the_client_is_answered_between_paced_messages) {
  replay_process replay(dir_, {"--loop", "--rate", "2"});
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws(io);
  beast::get_lowest_layer(ws).connect({asio::ip::make_address("127.0.0.1"), replay.port()});
  ws.handshake("127.0.0.1", "/subscribe");
  beast::flat_buffer buffer;
  ws.read(buffer);
  std::optional<beast::error_code> closed;
  ws.async_close(websocket::close_code::going_away, [&](beast::error_code ec) {
    closed = ec;
    io.stop();
  });
  asio::steady_timer give_up(io, std::chrono::seconds(30));
  give_up.async_wait([&](beast::error_code) { io.stop(); });
  io.run();
  ASSERT_TRUE(closed) << "the close was not answered\n" << replay.log();
  EXPECT_FALSE(*closed) << closed->message();
}

// Usage errors stop the tool with status 2 and a clear line before it
// listens: a rate is a positive number (no --rate means as fast as the
// client reads) and a port is at most 65535.
TEST_F(replay_tool, serve_refuses_a_bad_rate_or_listen_address) {
  struct row {
    std::vector<std::string> args;
    std::string error;
  };
  const std::string rate_error =
      "tidemark-replay: --rate must be a positive number of messages per second, not ";
  const std::string port_error =
      "tidemark-replay: --listen: the port must be a number from 0 to 65535, not ";
  const row rows[] = {
      {{"--rate", "0"}, rate_error + "0\n"},
      {{"--rate", "-1"}, rate_error + "-1\n"},
      {{"--rate", "nan"}, rate_error + "nan\n"},
      {{"--rate", "inf"}, rate_error + "inf\n"},
      {{"--rate", "5/s"}, rate_error + "5/s\n"},
      {{"--listen", "127.0.0.1:99999"}, port_error + "99999\n"},
      {{"--listen", "127.0.0.1:65536"}, port_error + "65536\n"},
      {{"--listen", "127.0.0.1:-1"}, port_error + "-1\n"},
      {{"--listen", "127.0.0.1:"}, port_error + "\n"},
      {{"--listen", "localhost:80"},
       "tidemark-replay: --listen: the host must be an IP address, not localhost\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.args[0] + " " + r.args[1]);
    fs::remove(dir_ / "port");
    std::vector<std::string> argv = {replay_exe().string(), "serve",
                                     (dir_ / "test.capture").string(), "--port-file",
                                     (dir_ / "port").string()};
    argv.insert(argv.end(), r.args.begin(), r.args.end());
    const pid_t pid = spawn(argv, dir_ / "replay.log");
    EXPECT_EQ(wait_exit(pid), 2);
    EXPECT_EQ(read_text(dir_ / "replay.log"), r.error);
    EXPECT_FALSE(fs::exists(dir_ / "port"));
  }
}

// Only a regular file of non-empty messages that all end within the file is
// served: /dev/zero would otherwise read as empty messages without end, and
// a length running past the file is refused before anything is allocated.
TEST_F(replay_tool, serve_refuses_what_is_not_a_capture) {
  const auto with_tail = [&](const std::string& name, std::string_view tail) {
    fs::copy_file(dir_ / "test.capture", dir_ / name);
    std::ofstream(dir_ / name, std::ios::binary | std::ios::app).write(tail.data(), tail.size());
    return dir_ / name;
  };
  const auto capture_size = std::to_string(fs::file_size(dir_ / "test.capture"));
  struct row {
    fs::path file;
    std::string error;
  };
  const row rows[] = {
      {"/dev/zero", "tidemark-replay: capture file /dev/zero is not a regular file\n"},
      {dir_, "tidemark-replay: capture file " + dir_.string() + " is not a regular file\n"},
      {with_tail("zeros.capture", std::string(4096, '\0')),
       "tidemark-replay: capture file " + (dir_ / "zeros.capture").string() +
           ": empty message at offset " + capture_size + ", so this is not a capture\n"},
      {with_tail("long.capture", "\xff\xff\xff\x03 and a little"),
       "tidemark-replay: capture file " + (dir_ / "long.capture").string() +
           " truncated at offset " + capture_size + "\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.file);
    fs::remove(dir_ / "port");
    const pid_t pid = spawn(
        {replay_exe().string(), "serve", r.file.string(), "--port-file", (dir_ / "port").string()},
        dir_ / "replay.log");
    EXPECT_EQ(wait_exit(pid), 1);
    EXPECT_EQ(read_text(dir_ / "replay.log"), r.error);
    EXPECT_FALSE(fs::exists(dir_ / "port"));
  }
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
