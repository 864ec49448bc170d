// Plumbing for tests that run the real executables: child processes with
// their output in files, a configuration file, the replay upstream, IPC
// subscribers taken in by the service, plain HTTP requests to the metrics
// endpoint and a look at a process's descriptors. It has no GoogleTest
// dependency, so the end-to-end bench runs its processes through it too. A
// step that cannot complete throws std::runtime_error carrying what the
// process logged; a test reports that as its failure.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tidemark/ipc_frame.hpp"

extern char** environ;

namespace tidemark::translator::testing {

namespace harness_fs = std::filesystem;

// The folder the test executable runs from; the service and tools are built
// beside it.
inline harness_fs::path bin_dir() {
  return harness_fs::canonical("/proc/self/exe").parent_path();
}

// Polls `done` every 10 ms until it holds or `limit` passes.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

inline std::string slurp(const harness_fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Counts the occurrences of `needle` in `text`.
inline std::size_t count_of(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1))
    ++n;
  return n;
}

// A child process whose standard output and error go to one file (or
// standard output goes to the descriptor `stdout_fd`, or to a file of its
// own). Killed with SIGKILL if it still runs when the object is destroyed.
// The service's own environment variables are removed from the inherited
// environment and NO_COLOR=1 keeps text lines plain; `env` entries are added
// last and replace inherited variables of the same name.
class child_process {
 public:
  child_process(std::vector<std::string> argv, harness_fs::path log,
                std::vector<std::string> env = {}, int stdout_fd = -1)
      : log_(std::move(log)) {
    spawn(std::move(argv), std::move(env), [stdout_fd](posix_spawn_file_actions_t& actions) {
      posix_spawn_file_actions_adddup2(&actions, stdout_fd >= 0 ? stdout_fd : STDERR_FILENO,
                                       STDOUT_FILENO);
    });
  }
  child_process(std::vector<std::string> argv, harness_fs::path log, std::vector<std::string> env,
                const harness_fs::path& stdout_path)
      : log_(std::move(log)) {
    spawn(std::move(argv), std::move(env), [&stdout_path](posix_spawn_file_actions_t& actions) {
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdout_path.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0644);
    });
  }
  child_process(const child_process&) = delete;
  child_process& operator=(const child_process&) = delete;
  ~child_process() { kill(); }

  pid_t pid() const { return pid_; }
  std::string log() const { return slurp(log_); }
  void signal(int sig) const {
    if (pid_ > 0) ::kill(pid_, sig);
  }

  // True while the process has not exited (it is reaped here when it has).
  bool running() {
    if (pid_ <= 0) return false;
    if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }

  // Waits up to `limit` for the exit; its exit status, -(signal) when a
  // signal ended it, or none when it still runs.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    if (pid_ > 0 && !eventually([&] { return !running(); }, limit)) return std::nullopt;
    if (WIFEXITED(status_)) return WEXITSTATUS(status_);
    if (WIFSIGNALED(status_)) return -WTERMSIG(status_);
    return -999;
  }

  // True once the process handles both SIGINT and SIGTERM (the kernel shows
  // them as caught); before that either signal ends it with the default
  // action.
  bool watching_stop_signals() const {
    const unsigned long long wanted = (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1));
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("SigCgt:", 0) == 0)
        return (std::stoull(line.substr(7), nullptr, 16) & wanted) == wanted;
    }
    return false;
  }

  // Waits up to `limit` until the process handles SIGINT and SIGTERM; false
  // when it exited or did not get there in time.
  bool wait_watching_stop_signals(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return eventually([&] { return !running() || watching_stop_signals(); }, limit) && running();
  }

  // Sends `sig` and waits for the exit, as wait_exit. SIGINT and SIGTERM are
  // sent once the process handles them (or after a few seconds without), so
  // a test never races the installation of the handlers.
  std::optional<int> stop(int sig, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    if (sig == SIGINT || sig == SIGTERM) wait_watching_stop_signals(std::chrono::seconds(5));
    signal(sig);
    return wait_exit(limit);
  }

  void kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status_, 0);
      pid_ = -1;
    }
  }

 private:
  // Standard error goes to the log; `route_stdout` adds where standard
  // output goes.
  template <class RouteStdout>
  void spawn(std::vector<std::string> argv, std::vector<std::string> env,
             RouteStdout route_stdout) {
    // An entry of `env` replaces an inherited variable of the same name.
    const auto overridden = [&env](std::string_view entry) {
      const auto name = entry.substr(0, entry.find('=') + 1);
      for (const auto& e : env)
        if (std::string_view(e).starts_with(name)) return true;
      return false;
    };
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      if (entry.starts_with("TIDEMARK_") || entry.starts_with("NO_COLOR=") || overridden(entry))
        continue;
      env_text.emplace_back(entry);
    }
    env_text.emplace_back("NO_COLOR=1");
    env_text.insert(env_text.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    route_stdout(actions);
    const int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
  }

  pid_t pid_ = -1;
  int status_ = 0;
  harness_fs::path log_;
};

// A loopback TCP port that was free a moment ago.
inline unsigned short free_tcp_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const std::string why = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot pick a free TCP port: " + why);
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The replay upstream's command line: it serves the frames of `capture` on
// 127.0.0.1:`port`, with `extra` options.
inline std::vector<std::string> replay_command(const harness_fs::path& capture, unsigned short port,
                                               std::vector<std::string> extra = {}) {
  std::vector<std::string> argv = {(bin_dir() / "tidemark-replay").string(), "serve",
                                   capture.string(), "--listen",
                                   "127.0.0.1:" + std::to_string(port)};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

// Starts the replay upstream of replay_command, its output in `log`.
inline child_process start_replay(const harness_fs::path& capture, unsigned short port,
                                  const harness_fs::path& log,
                                  std::vector<std::string> extra = {}) {
  return child_process(replay_command(capture, port, std::move(extra)), log);
}

// A Unix stream socket connected to `path`, or -1.
inline int connect_unix(const harness_fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A connection to the service's IPC socket reading frames with a receive
// time-out.
class ipc_subscriber {
 public:
  explicit ipc_subscriber(const harness_fs::path& socket_path,
                          std::chrono::seconds timeout = std::chrono::seconds(30))
      : fd_(connect_unix(socket_path)) {
    if (fd_ < 0) return;
    timeval tv{static_cast<time_t>(timeout.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ipc_subscriber(ipc_subscriber&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ipc_subscriber& operator=(ipc_subscriber&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~ipc_subscriber() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Reads until `count` event texts arrived, the stream ended, or a read
  // timed out.
  std::vector<std::string> read(std::size_t count) {
    std::vector<std::string> events;
    std::string payload;
    while (events.size() < count) {
      auto frame = tidemark::ipc::read_frame(fd_, payload);
      if (!frame || !*frame) break;
      events.push_back(payload);
    }
    return events;
  }

 private:
  int fd_ = -1;
};

// The line the service logs as it takes a subscriber in; from then on the
// subscriber receives every event published.
inline constexpr std::string_view subscriber_taken_in = "IPC subscriber connected";

// Connects `count` subscribers to the running `service` on `socket_path`
// (retrying while the socket is not there or still refuses) and waits until
// the service logged taking each of them in. Throws, with the service's log,
// when the service exits or `limit` passes first.
inline std::vector<ipc_subscriber> take_subscribers(
    child_process& service, const harness_fs::path& socket_path, std::size_t count,
    std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto fail = [&](const std::string& what) {
    return std::runtime_error(what + "; the service's log:\n" + service.log());
  };
  const std::size_t before = count_of(service.log(), subscriber_taken_in);
  std::vector<ipc_subscriber> subscribers;
  while (subscribers.size() < count) {
    std::optional<ipc_subscriber> next;
    if (!eventually(
            [&] {
              if (!service.running()) return true;
              next.emplace(socket_path);
              return next->connected();
            },
            limit) ||
        !service.running()) {
      throw fail("cannot connect subscriber " + std::to_string(subscribers.size() + 1) + " to " +
                 socket_path.string());
    }
    subscribers.push_back(std::move(*next));
  }
  if (!eventually(
          [&] {
            return !service.running() ||
                   count_of(service.log(), subscriber_taken_in) >= before + count;
          },
          limit) ||
      !service.running()) {
    throw fail("the service did not take " + std::to_string(count) + " subscriber(s) in");
  }
  return subscribers;
}

// A TCP socket connected to 127.0.0.1:`port`, or -1.
inline int connect_loopback(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct http_answer {
  int status = 0;  // 0 when no answer came
  std::string body;
};

// One GET (or another method) on 127.0.0.1:`port` with Connection: close.
inline http_answer http_request(unsigned short port, const std::string& path,
                                const std::string& method = "GET") {
  http_answer answer;
  const int fd = connect_loopback(port);
  if (fd < 0) return answer;
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string request =
      method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return answer;
  }
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (text.rfind("HTTP/1.1 ", 0) != 0 || text.size() < 12) return answer;
  answer.status = std::stoi(text.substr(9, 3));
  if (const auto end = text.find("\r\n\r\n"); end != std::string::npos)
    answer.body = text.substr(end + 4);
  return answer;
}

// A service set up in a folder of its own: configuration file, socket,
// cursor and log paths, and a metrics port. `config_text` builds the file
// from the upstream URL and extra lines for the [translator] table.
struct service_setup {
  harness_fs::path dir;
  unsigned short metrics_port = free_tcp_port();

  harness_fs::path config_path() const { return dir / "tidemark.toml"; }
  harness_fs::path socket_path() const { return dir / "events.sock"; }
  harness_fs::path cursor_path() const { return dir / "state" / "cursor"; }
  harness_fs::path log_path() const { return dir / "service.log"; }

  std::string config_text(const std::string& upstream_url, const std::string& translator_extra = "",
                          const std::string& logging = "[logging]\nlevel = \"info\"\n") const {
    std::ostringstream out;
    out << logging << "[translator]\n"
        << "upstream_url = \"" << upstream_url << "\"\n"
        << "cursor_path = \"" << cursor_path().string() << "\"\n"
        << "ipc_socket_path = \"" << socket_path().string() << "\"\n"
        << translator_extra << "[translator.metrics]\n"
        << "bind = \"127.0.0.1:" << metrics_port << "\"\n";
    return out.str();
  }

  void write_config(const std::string& text) const { std::ofstream(config_path()) << text; }

  // The service's command line on the written configuration.
  std::vector<std::string> command() const {
    return {(bin_dir() / "tidemark-translator").string(), "--config", config_path().string()};
  }

  // Starts the service on the written configuration.
  child_process start(std::vector<std::string> env = {}, int stdout_fd = -1) const {
    return child_process(command(), log_path(), std::move(env), stdout_fd);
  }

  // One subscriber of the running `service`, taken in before anything more
  // is published (see take_subscribers).
  ipc_subscriber subscribe(child_process& service) const {
    return std::move(take_subscribers(service, socket_path(), 1).front());
  }
  // `count` of them.
  std::vector<ipc_subscriber> subscribe(child_process& service, std::size_t count) const {
    return take_subscribers(service, socket_path(), count);
  }

  // The metrics text, empty when the endpoint does not answer.
  std::string metrics() const { return http_request(metrics_port, "/metrics").body; }
  // The status of /health, 0 when the endpoint does not answer.
  int health() const { return http_request(metrics_port, "/health").status; }
};

// The value of one series (name with its labels, as exported) in a metrics
// text, or none when the series is absent.
inline std::optional<double> metric_value(const std::string& metrics_text,
                                          const std::string& series) {
  std::istringstream in(metrics_text);
  for (std::string line; std::getline(in, line);) {
    if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 &&
        line[series.size()] == ' ')
      return std::stod(line.substr(series.size() + 1));
  }
  return std::nullopt;
}

// The number of open descriptors of process `pid`.
inline std::size_t open_fd_count(pid_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (harness_fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
       !ec && it != end; it.increment(ec))
    ++n;
  return n;
}

// Peak resident set size of process `pid` in KiB (VmHWM), or 0.
inline std::size_t peak_rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

}  // namespace tidemark::translator::testing
