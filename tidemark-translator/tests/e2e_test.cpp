// End-to-end: the replay upstream serves generated frames, the real service
// translates them, and subscribers read the IPC socket. Every event must
// arrive byte-exact and in order, over ws and wss; a start resumes after the
// cursor file's sequence number; SIGTERM mid-stream keeps what subscribers
// already received intact and leaves a valid cursor file.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture_file.hpp"
#include "tidemark/event_json.hpp"
#include "tidemark/firehose_frame.hpp"
#include "tidemark/ipc_frame.hpp"
#include "tidemark/testing/realistic_stream.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path bin_dir() { return fs::canonical("/proc/self/exe").parent_path(); }

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Polls `done` every 20 ms until it holds or `limit` passes.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// A child process with its output in a log file; killed if still running at
// the end of the test.
class process {
 public:
  process(std::vector<std::string> argv, fs::path log, std::vector<std::string> extra_env = {})
      : log_(std::move(log)) {
    std::vector<std::string> env_strings(extra_env);
    for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
    std::vector<char*> env;
    for (auto& e : env_strings) env.push_back(e.data());
    env.push_back(nullptr);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(rc);
  }
  process(const process&) = delete;
  process& operator=(const process&) = delete;
  ~process() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  std::string log() const { return read_file(log_); }

  // Sends `sig` and waits for the exit; the exit status, or -1.
  int stop(int sig) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, sig);
    int status = 0;
    const bool exited = eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; });
    if (!exited) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  fs::path log_;
};

unsigned short free_tcp_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The event text with its receipt time replaced, since that is the one part
// of an event that depends on when it was received.
std::string without_time(std::string_view json) {
  static const std::regex time_us("^(\\{\"did\":\"[^\"]*\",\"time_us\":)-?[0-9]+");
  return std::regex_replace(std::string(json), time_us, "$10",
                            std::regex_constants::format_first_only);
}

struct expected_stream {
  std::vector<std::string> events;       // JSON texts without receipt time, in order
  std::vector<std::int64_t> frame_seqs;  // seq of each frame
  std::vector<std::size_t> first_event;  // index in `events` of each frame's first event
};

expected_stream expected_for(const std::vector<tidemark::testing::byte_vector>& frames) {
  expected_stream out;
  for (const auto& frame : frames) {
    out.first_event.push_back(out.events.size());
    auto decoded = tidemark::decode::decode_frame(frame, 0);
    if (!decoded) {
      out.frame_seqs.push_back(-1);
      continue;
    }
    out.frame_seqs.push_back(decoded->seq.value_or(-1));
    for (const auto& event : decoded->events) {
      auto json = tidemark::ipc::event_to_json(event);
      if (json) out.events.push_back(without_time(*json));
    }
  }
  return out;
}

class subscriber {
 public:
  explicit subscriber(const fs::path& socket_path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    timeval timeout{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~subscriber() { ::close(fd_); }
  bool connected() const { return connected_; }

  // Reads until `count` events arrived, the stream ended, or a read timed out.
  std::vector<std::string> read(std::size_t count) {
    std::vector<std::string> events;
    std::string payload;
    while (events.size() < count) {
      auto frame = tidemark::ipc::read_frame(fd_, payload);
      if (!frame || !*frame) break;
      events.push_back(without_time(payload));
    }
    return events;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

class end_to_end : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("tidemark-e2e-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    frames_ = tidemark::testing::realistic_frames(11, 300);
    tidemark::capture::capture_writer out(dir_ / "frames.capture");
    for (const auto& f : frames_) out.append(f);
    out.flush();
    expected_ = expected_for(frames_);
    port_ = free_tcp_port();
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path socket_path() const { return dir_ / "events.sock"; }
  fs::path cursor_path() const { return dir_ / "state" / "cursor"; }

  std::unique_ptr<process> start_service(const std::string& scheme, const std::string& host,
                                         std::vector<std::string> env = {}) {
    fs::remove(socket_path());
    std::ofstream(dir_ / "config.toml")
        << "[logging]\nlevel = \"info\"\nformat = \"json\"\n[translator]\n"
        << "upstream_url = \"" << scheme << "://" << host << ":" << port_ << "/subscribe\"\n"
        << "cursor_path = \"" << cursor_path().string() << "\"\n"
        << "ipc_socket_path = \"" << socket_path().string() << "\"\n"
        << "cursor_flush_secs = 0\nreconnect_min_delay_ms = 50\nreconnect_max_delay_ms = 200\n"
        << "[translator.metrics]\nbind = \"127.0.0.1:0\"\n";
    auto service = std::make_unique<process>(
        std::vector<std::string>{(bin_dir() / "tidemark-translator").string(), "--config",
                                 (dir_ / "config.toml").string()},
        dir_ / "service.log", std::move(env));
    EXPECT_TRUE(eventually([&] { return fs::exists(socket_path()); })) << service->log();
    return service;
  }

  // Connects `n` subscribers and waits until the service has subscribed each.
  std::vector<std::unique_ptr<subscriber>> subscribe(process& service, int n) {
    std::vector<std::unique_ptr<subscriber>> subs;
    for (int i = 0; i < n; ++i) {
      subs.push_back(std::make_unique<subscriber>(socket_path()));
      EXPECT_TRUE(subs.back()->connected());
    }
    EXPECT_TRUE(eventually([&] {
      const auto log = service.log();
      std::size_t seen = 0;
      for (auto at = log.find("IPC subscriber connected"); at != std::string::npos;
           at = log.find("IPC subscriber connected", at + 1)) {
        ++seen;
      }
      return seen >= static_cast<std::size_t>(n);
    })) << service.log();
    return subs;
  }

  std::unique_ptr<process> start_replay(std::vector<std::string> extra) {
    std::vector<std::string> argv = {(bin_dir() / "tidemark-replay").string(), "serve",
                                     (dir_ / "frames.capture").string(), "--listen",
                                     "127.0.0.1:" + std::to_string(port_)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<process>(std::move(argv), dir_ / "replay.log");
  }

  std::optional<std::string> cursor_file() const {
    if (!fs::exists(cursor_path())) return std::nullopt;
    return read_file(cursor_path());
  }

  fs::path dir_;
  std::vector<tidemark::testing::byte_vector> frames_;
  expected_stream expected_;
  unsigned short port_ = 0;
};

// Writes a self-signed certificate for localhost and 127.0.0.1.
void make_certificate(const fs::path& dir) {
  const std::string command =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost"
      " -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
      (dir / "key.pem").string() + " -out " + (dir / "cert.pem").string() + " 2>/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
}

TEST_F(end_to_end, every_event_arrives_byte_exact_and_in_order_over_ws_and_wss) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    std::vector<std::string> replay_args = {"--close-at-end"};
    std::vector<std::string> env;
    if (tls) {
      make_certificate(dir_);
      replay_args.insert(replay_args.end(), {"--cert", (dir_ / "cert.pem").string(), "--key",
                                             (dir_ / "key.pem").string()});
      env.push_back("SSL_CERT_FILE=" + (dir_ / "cert.pem").string());
    }
    fs::remove_all(dir_ / "state");
    auto service = start_service(tls ? "wss" : "ws", tls ? "localhost" : "127.0.0.1", env);
    auto subs = subscribe(*service, 2);
    auto replay = start_replay(replay_args);

    for (auto& sub : subs) {
      const auto got = sub->read(expected_.events.size());
      ASSERT_EQ(got.size(), expected_.events.size()) << service->log();
      for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected_.events[i]) << i;
    }
    // The clean end after the last frame writes its sequence number.
    const auto last = std::to_string(expected_.frame_seqs.back()) + "\n";
    EXPECT_TRUE(eventually([&] { return cursor_file() == last; })) << service->log();
    EXPECT_FALSE(fs::exists(cursor_path().parent_path() / "cursor.tmp"));
    EXPECT_EQ(service->stop(SIGTERM), 0);
  }
}

TEST_F(end_to_end, a_start_resumes_after_the_persisted_cursor) {
  const std::size_t resume_after = 120;
  fs::create_directories(cursor_path().parent_path());
  std::ofstream(cursor_path()) << expected_.frame_seqs[resume_after] << "\n";

  auto service = start_service("ws", "127.0.0.1");
  auto subs = subscribe(*service, 1);
  auto replay = start_replay({"--close-at-end"});

  const auto first = expected_.first_event[resume_after + 1];
  const auto want = expected_.events.size() - first;
  const auto got = subs[0]->read(want);
  ASSERT_EQ(got.size(), want) << service->log();
  for (std::size_t i = 0; i < want; ++i) ASSERT_EQ(got[i], expected_.events[first + i]) << i;
  EXPECT_NE(replay->log().find("cursor=" + std::to_string(expected_.frame_seqs[resume_after])),
            std::string::npos)
      << replay->log();
  EXPECT_EQ(service->stop(SIGTERM), 0);
}

TEST_F(end_to_end, sigterm_mid_stream_keeps_delivered_events_and_a_valid_cursor) {
  auto service = start_service("ws", "127.0.0.1");
  auto subs = subscribe(*service, 1);
  auto replay = start_replay({"--rate", "200"});

  const auto before = subs[0]->read(100);
  ASSERT_EQ(before.size(), 100u) << service->log();
  EXPECT_EQ(service->stop(SIGTERM), 0);
  EXPECT_NE(service->log().find("SIGTERM received, shutting down"), std::string::npos);

  // What was delivered, before and after the signal, is an exact prefix.
  auto received = before;
  const auto after = subs[0]->read(expected_.events.size());
  received.insert(received.end(), after.begin(), after.end());
  ASSERT_LE(received.size(), expected_.events.size());
  for (std::size_t i = 0; i < received.size(); ++i) ASSERT_EQ(received[i], expected_.events[i]);

  const auto cursor = cursor_file();
  ASSERT_TRUE(cursor.has_value());
  EXPECT_TRUE(std::regex_match(*cursor, std::regex("-?[0-9]+\n"))) << *cursor;
  EXPECT_FALSE(fs::exists(cursor_path().parent_path() / "cursor.tmp"));
}

}  // namespace
