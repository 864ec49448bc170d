// The service's two listeners under hostile local clients, through the real
// executable: descriptor exhaustion from idle HTTP connections and
// subscribers, subscriber connect/close churn with no events flowing, idle
// HTTP connections that fill the cap or never send a request, and a path
// that is not a socket where the IPC socket should go.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "capture_file.hpp"
#include "support/service_harness.hpp"
#include "support/temp_dir.hpp"
#include "tidemark/testing/realistic_stream.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tidemark::translator::testing;

// A TCP listener that never accepts. The kernel completes the service's
// upstream connection and the service then waits for a handshake answer
// that never comes, so its set of descriptors stays still.
class silent_upstream {
 public:
  silent_upstream() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~silent_upstream() { close(); }
  silent_upstream(const silent_upstream&) = delete;
  silent_upstream& operator=(const silent_upstream&) = delete;

  unsigned short port() const { return port_; }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/subscribe"; }
  // Whether a connection waits to be accepted: the service has connected.
  bool connected() const {
    pollfd pfd{fd_, POLLIN, 0};
    return ::poll(&pfd, 1, 0) == 1;
  }
  // Closing resets the waiting connection and frees the port.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
};

// Whether the peer has ended the connection (end of stream or reset);
// never waits. Whatever it sent before is read and dropped.
bool peer_closed(int fd) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) continue;
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }
}

// A health check that keeps its connection open afterwards.
constexpr std::string_view keep_alive_health_check = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";

bool send_text(int fd, std::string_view text) {
  return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// Reads one answer from `fd`: its head and as much body as it announces;
// empty when the connection ends first.
std::string read_answer(int fd) {
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string text;
  char buffer[1024];
  for (;;) {
    if (const auto end = text.find("\r\n\r\n"); end != std::string::npos) {
      std::size_t length = 0;
      if (const auto at = text.find("Content-Length: "); at != std::string::npos) {
        length = std::stoul(text.substr(at + 16));
      }
      if (text.size() >= end + 4 + length) return text;
    }
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return {};
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// The test process holds well over a thousand sockets at once.
void raise_own_descriptor_limit() {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

struct listeners_fault : ::testing::Test {
  temp_dir dir;
  service_setup setup{dir.path()};

  child_process start_limited(const std::string& upstream_url, const std::string& nofile) {
    setup.write_config(setup.config_text(
        upstream_url, "reconnect_min_delay_ms = 50\nreconnect_max_delay_ms = 200\n"));
    return child_process(
        {"/usr/bin/prlimit", "--nofile=" + nofile, (bin_dir() / "tidemark-translator").string(),
         "--config", setup.config_path().string()},
        setup.log_path());
  }
  bool listening(child_process& service) {
    return eventually([&] {
      const auto log = service.log();
      return log.find("IPC socket listening") != std::string::npos &&
             log.find("metrics endpoint listening") != std::string::npos;
    });
  }
};

// Under a limit of 256 descriptors: 1,000 idle HTTP connections (only 64 are
// kept: each one past them takes the slot of the longest idle) and 500
// subscribers run the service out of descriptors. It stays up, warns once per listener, answers a
// health check that waited through the shortage, and serves subscribers again once the clients
// leave.
TEST_F(listeners_fault, descriptor_exhaustion_pauses_the_listeners_and_passes) {
  raise_own_descriptor_limit();
  silent_upstream upstream;
  auto service = start_limited(upstream.url(), "256:256");
  ASSERT_TRUE(listening(service)) << service.log();
  ASSERT_TRUE(eventually([&] { return upstream.connected(); })) << service.log();
  const auto baseline = open_fd_count(service.pid());
  // In the sanitizer build, the first time the vptr check meets a type it
  // probes the object's memory through a pipe; while the process has no
  // descriptor left that probe fails and a sound object is reported as
  // having an invalid vptr. A connection that ends before the shortage lets
  // the check meet the end-of-stream error's category while it still can.
  {
    const int early = connect_loopback(setup.metrics_port);
    ASSERT_GE(early, 0);
    ::close(early);
  }
  ASSERT_TRUE(eventually([&] { return open_fd_count(service.pid()) <= baseline; }));

  // Each asks once, so that it may then stay idle as long as a client
  // between requests may.
  std::vector<int> idle_http;
  for (int i = 0; i < 1000; ++i) {
    const int fd = connect_loopback(setup.metrics_port);
    ASSERT_GE(fd, 0) << i;
    ASSERT_TRUE(send_text(fd, keep_alive_health_check)) << i;
    idle_http.push_back(fd);
  }
  auto closed_count = [&] {
    std::size_t n = 0;
    for (int fd : idle_http) n += peer_closed(fd) ? 1 : 0;
    return n;
  };
  EXPECT_TRUE(eventually([&] { return closed_count() == 1000 - 64; })) << closed_count();
  EXPECT_EQ(
      count_of(service.log(), "HTTP connection limit reached; closing the longest-idle connection"),
      1u);

  std::vector<std::unique_ptr<ipc_subscriber>> subscribers;
  for (int i = 0; i < 500; ++i) {
    subscribers.push_back(std::make_unique<ipc_subscriber>(setup.socket_path()));
    ASSERT_TRUE(subscribers.back()->connected()) << i;
  }
  ASSERT_TRUE(eventually([&] {
    return service.log().find("IPC accept failed; retrying") != std::string::npos;
  })) << service.log();
  EXPECT_NE(service.log().find("err=Too many open files (os error 24)"), std::string::npos);

  // A health check sent now waits in the backlog until descriptors return.
  const int waiting_check = connect_loopback(setup.metrics_port);
  ASSERT_GE(waiting_check, 0);
  const std::string request = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(waiting_check, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  ASSERT_TRUE(eventually([&] {
    return service.log().find("HTTP accept failed; retrying") != std::string::npos;
  })) << service.log();
  // Several retry pauses pass within one episode; each listener warned once.
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(service.running()) << service.log();
  EXPECT_EQ(count_of(service.log(), "IPC accept failed; retrying"), 1u);
  EXPECT_EQ(count_of(service.log(), "HTTP accept failed; retrying"), 1u);

  subscribers.clear();
  for (int fd : idle_http) ::close(fd);
  idle_http.clear();

  timeval tv{30, 0};
  ::setsockopt(waiting_check, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string answer;
  char buf[1024];
  for (ssize_t n; (n = ::recv(waiting_check, buf, sizeof buf, 0)) > 0;) {
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(waiting_check);
  // The request that waited in the backlog is answered, also when the
  // endpoint has not yet noticed the idle connections leave: it then takes
  // the slot of one of them.
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 ")) << answer;
  EXPECT_TRUE(
      eventually([&] { return http_request(setup.metrics_port, "/health").status == 503; }));

  // Every subscriber was accepted in the end and every one was let go.
  EXPECT_TRUE(eventually([&] {
    return count_of(service.log(), "IPC subscriber connected") == 500;
  })) << count_of(service.log(), "IPC subscriber connected");
  EXPECT_TRUE(eventually([&] { return open_fd_count(service.pid()) <= baseline; }))
      << open_fd_count(service.pid()) << " open, " << baseline << " at the start";

  // A new subscriber receives events once an upstream serves them.
  ipc_subscriber late(setup.socket_path());
  ASSERT_TRUE(late.connected());
  ASSERT_TRUE(
      eventually([&] { return count_of(service.log(), "IPC subscriber connected") == 501; }));
  {
    tidemark::capture::capture_writer capture(dir / "frames.capture");
    for (const auto& frame : tidemark::testing::realistic_frames(7, 40)) capture.append(frame);
    capture.flush();
  }
  upstream.close();
  child_process replay(
      {(bin_dir() / "tidemark-replay").string(), "serve", (dir / "frames.capture").string(),
       "--listen", "127.0.0.1:" + std::to_string(upstream.port())},
      dir / "replay.log");
  EXPECT_EQ(late.read(10).size(), 10u) << service.log() << replay.log();
  EXPECT_TRUE(service.running());
}

// Connections that hold every slot of the metrics endpoint without saying a
// word cannot lock out /health: the health check takes the slot of the one
// that has waited longest, and the endpoint says so once.
TEST_F(listeners_fault, idle_http_connections_cannot_lock_out_health_checks) {
  silent_upstream upstream;
  setup.write_config(setup.config_text(upstream.url()));
  auto service = setup.start();
  ASSERT_TRUE(listening(service)) << service.log();
  std::vector<int> idle_http;
  for (int i = 0; i < 64; ++i) {
    const int fd = connect_loopback(setup.metrics_port);
    ASSERT_GE(fd, 0) << i;
    idle_http.push_back(fd);
  }
  EXPECT_EQ(http_request(setup.metrics_port, "/health").status, 503) << service.log();
  EXPECT_TRUE(eventually([&] { return peer_closed(idle_http.front()); }));
  const std::string line =
      " WARN tidemark_translator: HTTP connection limit reached; closing the longest-idle "
      "connection limit=64\n";
  EXPECT_TRUE(eventually([&] { return count_of(service.log(), line) == 1; })) << service.log();
  EXPECT_EQ(count_of(service.log(), "closing new connections"), 0u);
  for (int fd : idle_http) ::close(fd);
  EXPECT_TRUE(service.running());
}

// A connection must send its first request sooner than an answered one may
// stay idle before its next: the silent one is dropped while the answered
// one, idle for longer, is still served.
TEST_F(listeners_fault, a_silent_http_connection_goes_before_an_idle_answered_one) {
  silent_upstream upstream;
  setup.write_config(setup.config_text(upstream.url()));
  auto service = setup.start();
  ASSERT_TRUE(listening(service)) << service.log();
  const int answered = connect_loopback(setup.metrics_port);
  ASSERT_GE(answered, 0);
  ASSERT_TRUE(send_text(answered, keep_alive_health_check));
  ASSERT_TRUE(read_answer(answered).starts_with("HTTP/1.1 503 "));

  const int silent = connect_loopback(setup.metrics_port);
  ASSERT_GE(silent, 0);
  EXPECT_TRUE(eventually([&] { return peer_closed(silent); }));
  EXPECT_FALSE(peer_closed(answered));
  ASSERT_TRUE(send_text(answered, keep_alive_health_check));
  EXPECT_TRUE(read_answer(answered).starts_with("HTTP/1.1 503 "));
  ::close(silent);
  ::close(answered);
}

// Thousands of subscribers that connect and close while no event flows leave
// no descriptor behind.
TEST_F(listeners_fault, subscriber_churn_without_events_leaks_no_descriptors) {
  silent_upstream upstream;
  setup.write_config(setup.config_text(upstream.url()));
  auto service = setup.start();
  ASSERT_TRUE(listening(service)) << service.log();
  ASSERT_TRUE(eventually([&] { return upstream.connected(); })) << service.log();
  const auto baseline = open_fd_count(service.pid());

  const auto until = std::chrono::steady_clock::now() + 5s;
  std::size_t pairs = 0;
  for (; pairs < 5000 && std::chrono::steady_clock::now() < until; ++pairs) {
    ipc_subscriber sub(setup.socket_path());
    ASSERT_TRUE(sub.connected()) << pairs << "\n" << service.log();
    // Some say something before leaving; it is read and dropped.
    if (pairs % 8 == 0) {
      ASSERT_EQ(::send(sub.fd(), "bye", 3, MSG_NOSIGNAL), 3);
    }
  }
  EXPECT_TRUE(eventually([&] { return open_fd_count(service.pid()) <= baseline; }))
      << open_fd_count(service.pid()) << " open, " << baseline << " at the start, after " << pairs
      << " pairs";
  EXPECT_TRUE(service.running());
  EXPECT_EQ(http_request(setup.metrics_port, "/health").status, 503);
  ipc_subscriber still(setup.socket_path());
  EXPECT_TRUE(still.connected());
}

// A regular file where the IPC socket should go is neither deleted nor
// changed; the "ipc_server" task ends with the reason and the service stops.
TEST_F(listeners_fault, a_file_at_the_socket_path_is_kept_and_stops_the_service) {
  write_file(setup.socket_path(), "precious\n");
  setup.write_config(setup.config_text("ws://127.0.0.1:9/subscribe"));
  auto service = setup.start();
  const auto status = service.wait_exit();
  ASSERT_TRUE(status.has_value()) << service.log();
  // A task that ends with an error is a failure of the service.
  EXPECT_EQ(*status, 1) << service.log();
  EXPECT_EQ(read_file(setup.socket_path()), "precious\n");
  EXPECT_NE(
      service.log().find("refusing to replace " + setup.socket_path().string() + ": not a socket"),
      std::string::npos)
      << service.log();
}

}  // namespace
