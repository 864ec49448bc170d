// Plumbing for tests that run the real executables: child processes with
// their output in a file, a configuration file, IPC subscribers, plain HTTP
// requests to the metrics endpoint and a look at a process's descriptors.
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

// A child process whose standard output and error go to one file (or, with
// `stdout_fd`, standard output goes to that descriptor). Killed with SIGKILL
// if it still runs when the object is destroyed. The service's own
// environment variables are removed from the inherited environment and
// NO_COLOR=1 keeps text lines plain; `env` entries are added last and replace
// inherited variables of the same name.
class child_process {
 public:
  child_process(std::vector<std::string> argv, harness_fs::path log,
                std::vector<std::string> env = {}, int stdout_fd = -1)
      : log_(std::move(log)) {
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
    if (stdout_fd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
    } else {
      posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
    }
    const int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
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

  // Sends `sig` and waits for the exit, as wait_exit. SIGINT and SIGTERM are
  // sent once the process handles them (or after a few seconds without), so
  // a test never races the installation of the handlers.
  std::optional<int> stop(int sig, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    if (sig == SIGINT || sig == SIGTERM)
      eventually([&] { return !running() || watching_stop_signals(); }, std::chrono::seconds(5));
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
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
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

  std::string config_text(const std::string& upstream_url,
                          const std::string& translator_extra = "",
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

  // Starts the service on the written configuration.
  child_process start(std::vector<std::string> env = {}, int stdout_fd = -1) const {
    return child_process({(bin_dir() / "tidemark-translator").string(), "--config",
                          config_path().string()},
                         log_path(), std::move(env), stdout_fd);
  }
};

// A connected IPC subscriber reading frames with a receive time-out.
class ipc_subscriber {
 public:
  explicit ipc_subscriber(const harness_fs::path& socket_path,
                          std::chrono::seconds timeout = std::chrono::seconds(30)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    timeval tv{static_cast<time_t>(timeout.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ipc_subscriber(const ipc_subscriber&) = delete;
  ipc_subscriber& operator=(const ipc_subscriber&) = delete;
  ~ipc_subscriber() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool connected() const { return connected_; }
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
  bool connected_ = false;
};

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
