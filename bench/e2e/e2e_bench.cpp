// End-to-end benchmark of the whole pipeline on this machine: a replay
// upstream serves a realistic capture as fast as the service takes it (or at
// a steady rate), the service translates it, and N subscriber threads read
// the IPC socket as fast as they can. Reports events/s per subscriber, CPU
// seconds per million events, the service's peak RSS, and the latency from
// receipt (`time_us`) to delivery at a subscriber.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "capture_file.hpp"
#include "tidemark/firehose_frame.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace {

std::int64_t wall_now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double mono_now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A child process, stopped with SIGTERM when it goes out of scope.
class child {
 public:
  child(const std::vector<std::string>& argv, const fs::path& log) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
  child(const child&) = delete;
  child& operator=(const child&) = delete;
  ~child() { stop(); }

  pid_t pid() const { return pid_; }
  // Waits for the process to exit by itself; its wait status.
  int wait() {
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }
  int stop() {
    if (pid_ <= 0) return 0;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
};

// utime + stime of a process, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  const auto close = stat.rfind(')');
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) {
      stime = std::stod(field);
      break;
    }
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Peak resident set size of a process, in MiB.
double peak_rss_mib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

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

int connect_unix(const fs::path& path) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error("cannot connect to " + path.string());
}

// One subscriber: reads frames as fast as it can, counting events and, when
// asked, recording each event's delivery latency.
struct subscriber {
  int fd = -1;
  std::uint64_t events = 0;
  double first_s = 0;
  double last_s = 0;
  bool record_latency = false;
  std::vector<std::int64_t> latencies_us;

  void run(std::uint64_t expected, const std::atomic<bool>& stop) {
    std::vector<char> buffer(1 << 20);
    std::size_t have = 0;
    timeval timeout{0, 200000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    while (events < expected && !stop.load(std::memory_order_relaxed)) {
      const ssize_t n = ::recv(fd, buffer.data() + have, buffer.size() - have, 0);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        break;
      }
      const double now = mono_now_s();
      const std::int64_t now_us = record_latency ? wall_now_us() : 0;
      have += static_cast<std::size_t>(n);
      std::size_t pos = 0;
      while (have - pos >= 4) {
        std::uint32_t len;
        std::memcpy(&len, buffer.data() + pos, 4);  // little-endian host
        if (have - pos - 4 < len) break;
        if (events == 0) first_s = now;
        ++events;
        if (record_latency) latencies_us.push_back(now_us - time_us_of(buffer.data() + pos + 4, len));
        pos += 4 + len;
      }
      last_s = now;
      std::memmove(buffer.data(), buffer.data() + pos, have - pos);
      have -= pos;
      if (have == buffer.size()) buffer.resize(buffer.size() * 2);
    }
  }

  static std::int64_t time_us_of(const char* json, std::uint32_t len) {
    const std::string_view text(json, len);
    const auto key = text.find("\"time_us\":");
    if (key == std::string_view::npos) return 0;
    std::int64_t value = 0;
    std::from_chars(text.data() + key + 10, text.data() + text.size(), value);
    return value;
  }
};

struct run_result {
  std::vector<subscriber> subscribers;
  double cpu_s = 0;
  double rss_mib = 0;
};

struct bench_setup {
  fs::path bin;
  fs::path work;
  fs::path capture;
  std::uint64_t expected_events = 0;
};

run_result run_pipeline(const bench_setup& setup, int subscribers, double rate,
                        double max_seconds, bool latency) {
  const auto dir = setup.work / ("run-" + std::to_string(subscribers));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const auto upstream_port = free_tcp_port();
  const auto socket_path = dir / "events.sock";
  {
    std::ofstream config(dir / "config.toml");
    config << "[logging]\nlevel = \"warn\"\n[translator]\n"
           << "upstream_url = \"ws://127.0.0.1:" << upstream_port << "/subscribe\"\n"
           << "cursor_path = \"" << (dir / "cursor").string() << "\"\n"
           << "ipc_socket_path = \"" << socket_path.string() << "\"\n"
           << "reconnect_min_delay_ms = 20\nreconnect_max_delay_ms = 100\n"
           << "[translator.metrics]\nbind = \"127.0.0.1:0\"\n";
  }
  child service({(setup.bin / "tidemark-translator").string(), "--config",
                 (dir / "config.toml").string()},
                dir / "service.log");

  run_result result;
  result.subscribers.resize(static_cast<std::size_t>(subscribers));
  for (auto& s : result.subscribers) {
    s.fd = connect_unix(socket_path);
    s.record_latency = latency;
  }
  // Let the service accept and subscribe every connection before data flows.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const double cpu_before = cpu_seconds(service.pid());

  std::vector<std::string> replay_args = {(setup.bin / "tidemark-replay").string(), "serve",
                                          setup.capture.string(), "--listen",
                                          "127.0.0.1:" + std::to_string(upstream_port)};
  if (rate > 0) {
    replay_args.push_back("--rate");
    replay_args.push_back(std::to_string(rate));
  }
  child replay(replay_args, dir / "replay.log");

  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (auto& s : result.subscribers) {
    threads.emplace_back([&s, &setup, &stop] { s.run(setup.expected_events, stop); });
  }
  const double deadline = mono_now_s() + max_seconds;
  for (;;) {
    bool done = true;
    for (auto& s : result.subscribers) done = done && s.events >= setup.expected_events;
    if (done || mono_now_s() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  stop = true;
  for (auto& t : threads) t.join();
  result.cpu_s = cpu_seconds(service.pid()) - cpu_before;
  result.rss_mib = peak_rss_mib(service.pid());
  for (auto& s : result.subscribers) ::close(s.fd);
  return result;
}

std::uint64_t count_events(const std::vector<std::vector<std::byte>>& messages) {
  std::uint64_t events = 0;
  for (const auto& m : messages) {
    if (auto frame = tidemark::decode::decode_frame(m, 0)) events += frame->events.size();
  }
  return events;
}

}  // namespace

int main(int argc, char** argv) {
  bench_setup setup;
  setup.bin = fs::canonical("/proc/self/exe").parent_path();
  setup.work = fs::temp_directory_path() / "tidemark-e2e-bench";
  std::uint64_t frames = 100000;
  std::vector<int> fanouts = {1, 4, 16};
  double latency_rate = 2000;
  double latency_seconds = 10;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--frames") {
      frames = std::stoull(next());
    } else if (arg == "--capture") {
      setup.capture = next();
    } else if (arg == "--subscribers") {
      fanouts.clear();
      std::stringstream list(next());
      for (std::string n; std::getline(list, n, ',');) fanouts.push_back(std::stoi(n));
    } else if (arg == "--latency-rate") {
      latency_rate = std::stod(next());
    } else if (arg == "--latency-seconds") {
      latency_seconds = std::stod(next());
    } else {
      std::cerr << "usage: tidemark-e2e-bench [--frames N] [--capture FILE] [--subscribers 1,4,16]"
                   " [--latency-rate FPS] [--latency-seconds S]\n";
      return 2;
    }
  }
  fs::create_directories(setup.work);
  if (setup.capture.empty()) {
    setup.capture = setup.work / ("realistic-" + std::to_string(frames) + ".capture");
    if (!fs::exists(setup.capture)) {
      child gen({(setup.bin / "tidemark-replay").string(), "generate", setup.capture.string(),
                 "--frames", std::to_string(frames), "--seed", "7"},
                setup.work / "generate.log");
      if (gen.wait() != 0 || !fs::exists(setup.capture)) {
        std::cerr << "capture generation failed\n";
        return 1;
      }
    }
  }
  const auto messages = tidemark::capture::read_capture(setup.capture);
  std::uint64_t bytes = 0;
  for (const auto& m : messages) bytes += m.size();
  setup.expected_events = count_events(messages);
  std::printf("capture: %zu frames, %.1f MB, %llu events\n\n", messages.size(), bytes / 1e6,
              static_cast<unsigned long long>(setup.expected_events));

  std::printf("%-12s %16s %16s %12s %14s %10s\n", "subscribers", "events/s/sub(min)",
              "events/s/sub(avg)", "lost(max)", "cpu s/M events", "peak RSS");
  for (int n : fanouts) {
    auto r = run_pipeline(setup, n, 0, 120, false);
    double min_rate = 1e300, sum_rate = 0;
    std::uint64_t lost = 0;
    for (const auto& s : r.subscribers) {
      const double span = s.last_s - s.first_s;
      const double rate = span > 0 ? static_cast<double>(s.events) / span : 0;
      min_rate = std::min(min_rate, rate);
      sum_rate += rate;
      lost = std::max(lost, setup.expected_events - std::min(setup.expected_events, s.events));
    }
    std::printf("%-12d %16.0f %16.0f %12llu %14.2f %8.1f MiB\n", n, min_rate,
                sum_rate / static_cast<double>(n), static_cast<unsigned long long>(lost),
                r.cpu_s / (static_cast<double>(setup.expected_events) / 1e6), r.rss_mib);
  }

  if (latency_seconds > 0) {
    auto r = run_pipeline(setup, 1, latency_rate, latency_seconds, true);
    auto& lat = r.subscribers[0].latencies_us;
    if (lat.empty()) {
      std::printf("\nlatency: no events received\n");
      return 1;
    }
    std::sort(lat.begin(), lat.end());
    auto pct = [&](double p) { return lat[static_cast<std::size_t>(p * (lat.size() - 1))]; };
    std::printf("\nlatency at %.0f frames/s over %.0f s (%zu events): p50 %lld us, p99 %lld us, max %lld us\n",
                latency_rate, latency_seconds, lat.size(), static_cast<long long>(pct(0.5)),
                static_cast<long long>(pct(0.99)), static_cast<long long>(lat.back()));
  }
  return 0;
}
