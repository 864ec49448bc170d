// End-to-end benchmark of the whole pipeline on this machine: tidemark-replay
// serves a realistic capture, the service translates it, and N subscriber
// threads read the IPC socket through large reads and parse every frame.
// For each subscriber count it prints, as Markdown tables: the delivery rate
// per subscriber with the replay sending as fast as the service reads; the
// service's CPU time, system calls per event (counted with perf when it is
// usable) and peak RSS, with the replay's CPU and writes beside them; and, at a steady frame rate,
// the latency from the service's receipt of a frame to a subscriber's receipt of its events. Events
// lost by each subscriber (expected minus received) are reported with both.
// With --redis-server it also runs the service with its Redis Streams sink on,
// against a private Redis, and reports the rate into Redis beside the IPC
// subscribers' and the CPU of the service and of Redis.
// With --event-log it measures the event log and the session socket instead:
// the service's CPU per event with the log on against off, the log's disk
// bytes per event, replay from the log to a session subscriber, and the
// catch-up of a session far behind while the live stream runs, with every
// event it got checked against the log, and the service's peak RSS.
// With --websocket it measures the WebSocket listener instead: the rate to
// N WebSocket clients on loopback, the service's CPU and the bytes on the
// wire per event, each with and without permessage-deflate, and latency at
// a steady frame rate.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <hiredis/hiredis.h>

#include "capture_file.hpp"
#include "support/service_harness.hpp"
#include "tidemark/firehose_frame.hpp"
#include "tidemark/ipc_frame.hpp"
#include "ws_subscriber.hpp"

namespace fs = std::filesystem;

namespace {

// The processes, sockets and configuration come from the tests' harness.
namespace harness = tidemark::translator::testing;
using namespace std::chrono_literals;

constexpr const char* usage = R"(usage: tidemark-e2e-bench [options]

Runs tidemark-replay -> tidemark-translator -> N subscribers over real sockets
(the executables are taken from this program's directory) and prints Markdown
tables ready to paste into a note.

  --frames N            frames in the generated capture (default 100000)
  --seed S              generator seed of that capture (default 7)
  --capture FILE        serve this capture instead of a generated one
  --subscribers LIST    subscriber counts, comma-separated (default 1,4,16)
  --max-seconds S       limit of one throughput run (default 120)
  --latency-rate FPS    frames per second of the latency runs (default 2000)
  --latency-seconds S   length of each latency run; 0 skips them (default 10)
  --broadcast-buffer N  the service's broadcast_buffer (default: the service's own)
  --redis-server PATH   also run the service with its Redis sink on, into a
                        private redis-server started from PATH
  --redis-rate FPS      frames per second the replay sends in the Redis runs
                        (default 48000, about 50,000 events/s)
  --work DIR            scratch directory (default: $TMPDIR/tidemark-e2e-bench)
  --help                this text

  --event-log           instead of the runs above, measure the event log and
                        the session socket: service CPU per event with the log
                        on against off (one IPC subscriber, throughput runs),
                        disk bytes per event, replay from the log to one
                        session subscriber, the catch-up of a session far
                        behind while the live stream runs, and peak RSS
  --repeat N            runs of each measurement, best taken (default 3)
  --catch-up-events N   events the log holds before the catch-up (default
                        1000000): the capture is sent over and over to fill it
  --catch-up-rate FPS   frames per second of the live stream while sessions
                        catch up (default 2000)
  --log-collection C    the collection filter of a replay (default: the
                        capture's most common collection)
  --log-retention-bytes N
                        the log's retention_bytes (default: the service's,
                        8 GiB); above the log's size for a bigger log

  --websocket           instead of the socket runs, measure the WebSocket
                        listener: --subscribers WebSocket clients on
                        loopback, each uncompressed and with
                        permessage-deflate, best of --repeat runs:
                        events/s per client, service CPU per event, bytes
                        on the wire per event, and latency at
                        --latency-rate

Throughput runs: the replay sends the whole capture as fast as the service
reads it. Latency runs: the replay sends latency-rate x latency-seconds frames
at that steady rate. Per-event figures divide by the events in the frames sent
(one translation each), not by deliveries.
)";

// The stream key the service writes to by default.
const std::string redis_stream = "tidemark:events";

std::int64_t wall_now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double mono_now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The direct child of `parent`, found through the parent field of /proc/PID/stat.
std::optional<pid_t> child_of(pid_t parent);

// A process the bench measures: the command started or, when that is a
// wrapper such as perf, the command it runs (its child). Stopped with
// SIGTERM to the measured process when it goes out of scope, so that a
// wrapper ends with its command and writes what it counted.
class measured_process {
 public:
  measured_process(std::vector<std::string> argv, const fs::path& log, bool wrapped)
      : process_(std::move(argv), log) {
    if (wrapped && !harness::eventually(
                       [&] { return (target_ = child_of(process_.pid()).value_or(-1)) > 0; })) {
      throw std::runtime_error("no child process under " + std::to_string(process_.pid()));
    }
  }
  measured_process(const measured_process&) = delete;
  measured_process& operator=(const measured_process&) = delete;
  ~measured_process() { stop(); }

  pid_t pid() const { return target_ > 0 ? target_ : process_.pid(); }
  harness::child_process& process() { return process_; }
  std::string log() const { return process_.log(); }
  bool running() { return process_.running(); }
  void stop() {
    if (!process_.running()) return;
    ::kill(pid(), SIGTERM);
    process_.wait_exit(60s);
  }

 private:
  harness::child_process process_;
  pid_t target_ = -1;
};

// CPU time of a process so far, in seconds: in user mode and in the kernel.
struct cpu_times {
  double user = 0;
  double system = 0;
};

cpu_times cpu_times_of(pid_t pid) {
  const auto proc = "/proc/" + std::to_string(pid);
  const std::string stat = harness::slurp(proc + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) throw std::runtime_error("cannot read " + proc + "/stat");
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  cpu_times t;
  // Fields 14 and 15 (utime, stime), counted from the pid as field 1.
  for (int i = 3; fields >> field && i <= 15; ++i) {
    if (i == 14) t.user = std::stod(field);
    if (i == 15) t.system = std::stod(field);
  }
  const auto ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return {t.user / ticks, t.system / ticks};
}

// CPU time (utime + stime) of a process so far, in seconds.
double cpu_seconds(pid_t pid) {
  const cpu_times t = cpu_times_of(pid);
  return t.user + t.system;
}

std::optional<pid_t> child_of(pid_t parent) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    pid_t pid = 0;
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc{}) continue;
    const std::string stat = harness::slurp(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    if (fields >> state >> ppid && ppid == parent) return pid;
  }
  return std::nullopt;
}

// System calls of a process, counted by `perf stat` on the kernel's system
// call tracepoints. /proc/PID/io cannot serve here: its syscr and syscw count
// only file reads and writes, not the recvmsg and sendmsg the sockets use.
struct syscall_counts {
  std::uint64_t all = 0;
  std::uint64_t reads = 0;   // read, readv, recvfrom, recvmsg
  std::uint64_t writes = 0;  // write, writev, sendto, sendmsg
};

// Runs a command under `perf stat` with its counters off; enable() and
// disable() bracket the measured window. Without a usable perf the command
// runs directly and the counts are absent.
class syscall_counter {
 public:
  static bool available() {
    static const bool usable =
        std::system("perf stat -e raw_syscalls:sys_enter -o /dev/null -- true >/dev/null 2>&1") ==
        0;
    return usable;
  }

  syscall_counter(const fs::path& dir, const std::string& name)
      : ctl_(dir / (name + ".perf-ctl")),
        ack_(dir / (name + ".perf-ack")),
        out_(dir / (name + ".perf")) {}
  ~syscall_counter() {
    if (ctl_fd_ >= 0) ::close(ctl_fd_);
    if (ack_fd_ >= 0) ::close(ack_fd_);
  }

  // `argv` prefixed with the perf command line, or unchanged without perf.
  std::vector<std::string> wrap(std::vector<std::string> argv) {
    if (!available()) return argv;
    if (::mkfifo(ctl_.c_str(), 0600) != 0 || ::mkfifo(ack_.c_str(), 0600) != 0) {
      throw std::runtime_error("mkfifo: " + std::string(std::strerror(errno)));
    }
    std::vector<std::string> out = {
        "/usr/bin/env", "perf",
        "stat",         "-x,",
        "-o",           out_.string(),
        "--delay=-1",   "--control=fifo:" + ctl_.string() + "," + ack_.string(),
        "-e",           events};
    out.push_back("--");
    out.insert(out.end(), argv.begin(), argv.end());
    active_ = true;
    return out;
  }

  void enable() { command("enable"); }
  void disable() { command("disable"); }

  // The counts, once perf has exited.
  std::optional<syscall_counts> counts() const {
    if (!active_) return std::nullopt;
    std::istringstream in(harness::slurp(out_));
    syscall_counts c;
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || line[0] == '#') continue;
      std::vector<std::string> cells;
      std::stringstream row(line);
      for (std::string cell; std::getline(row, cell, ',');) cells.push_back(cell);
      if (cells.size() < 3) continue;
      std::uint64_t value = 0;
      std::from_chars(cells[0].data(), cells[0].data() + cells[0].size(), value);
      const std::string& event = cells[2];
      if (event == "raw_syscalls:sys_enter") {
        c.all += value;
      } else if (event.ends_with("_read") || event.ends_with("_readv") ||
                 event.ends_with("_recvfrom") || event.ends_with("_recvmsg")) {
        c.reads += value;
      } else {
        c.writes += value;
      }
    }
    return c;
  }

 private:
  static constexpr const char* events =
      "raw_syscalls:sys_enter,syscalls:sys_enter_read,syscalls:sys_enter_readv,"
      "syscalls:sys_enter_recvfrom,syscalls:sys_enter_recvmsg,syscalls:sys_enter_write,"
      "syscalls:sys_enter_writev,syscalls:sys_enter_sendto,syscalls:sys_enter_sendmsg";

  // Sends one control command and waits for perf's acknowledgement.
  void command(const char* what) {
    if (!active_) return;
    if (ctl_fd_ < 0) ctl_fd_ = ::open(ctl_.c_str(), O_WRONLY | O_CLOEXEC);
    if (ack_fd_ < 0) ack_fd_ = ::open(ack_.c_str(), O_RDONLY | O_CLOEXEC);
    const std::string line = std::string(what) + "\n";
    char ack[16];
    if (ctl_fd_ < 0 || ack_fd_ < 0 ||
        ::write(ctl_fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
        ::read(ack_fd_, ack, sizeof ack) <= 0) {
      throw std::runtime_error("perf control (" + std::string(what) + "): " + std::strerror(errno));
    }
  }

  fs::path ctl_;
  fs::path ack_;
  fs::path out_;
  int ctl_fd_ = -1;
  int ack_fd_ = -1;
  bool active_ = false;
};

double load_average() {
  double one = 0;
  std::ifstream("/proc/loadavg") >> one;
  return one;
}

// The event log's data file: its length and the disk blocks it takes (the
// two differ when the file is sparse).
struct log_file_size {
  std::uint64_t length = 0;
  std::uint64_t allocated = 0;
};

log_file_size log_file_size_of(const fs::path& log_dir) {
  struct stat st {};
  if (::stat((log_dir / "data.mdb").c_str(), &st) != 0) return {};
  return {static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(st.st_blocks) * 512};
}

// The configuration table that keeps the event log in `log_dir`, with the
// log's other settings at their defaults unless a retention is given.
std::string log_table(const fs::path& log_dir, std::optional<std::uint64_t> retention_bytes) {
  std::string table = "[translator.log]\npath = \"" + log_dir.string() + "\"\n";
  if (retention_bytes) table += "retention_bytes = " + std::to_string(*retention_bytes) + "\n";
  return table;
}

// A series of a metrics text; 0 when it is absent, as before the endpoint is up.
double metric_of(const std::string& metrics_text, const std::string& series) {
  return harness::metric_value(metrics_text, series).value_or(0);
}

// A process's memory from /proc/PID/status, in MiB: its peak resident set
// (VmHWM) and what is resident now, anonymous and file-backed (the log's
// pages mapped from disk count as the latter).
struct process_memory {
  double peak_mib = 0;
  double anon_mib = 0;
  double file_mib = 0;
};

process_memory memory_of(pid_t pid) {
  process_memory m;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  const auto field = [](const std::string& line, const char* name, double& out) {
    if (line.rfind(name, 0) == 0) out = std::stod(line.substr(std::strlen(name))) / 1024.0;
  };
  for (std::string line; std::getline(status, line);) {
    field(line, "VmHWM:", m.peak_mib);
    field(line, "RssAnon:", m.anon_mib);
    field(line, "RssFile:", m.file_mib);
  }
  return m;
}

// Samples a process's memory every 50 ms on a thread of its own, for the
// peaks of its anonymous and its file-backed resident sets, which VmHWM
// does not tell apart.
class memory_sampler {
 public:
  explicit memory_sampler(pid_t pid)
      : thread_([this, pid] {
          while (!stop_.load(std::memory_order_relaxed)) {
            const auto m = memory_of(pid);
            peak_.peak_mib = std::max(peak_.peak_mib, m.peak_mib);
            peak_.anon_mib = std::max(peak_.anon_mib, m.anon_mib);
            peak_.file_mib = std::max(peak_.file_mib, m.file_mib);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
        }) {}
  memory_sampler(const memory_sampler&) = delete;
  memory_sampler& operator=(const memory_sampler&) = delete;
  ~memory_sampler() { stop(); }

  // VmHWM and the largest anonymous and file-backed sets sampled, once the
  // sampling stopped.
  process_memory stop() {
    stop_.store(true, std::memory_order_relaxed);
    if (thread_.joinable()) thread_.join();
    return peak_;
  }

 private:
  std::atomic<bool> stop_{false};
  process_memory peak_;  // the thread's until it is joined
  std::thread thread_;
};

// The `time_us` of an event's JSON text: the service's wall-clock time of
// receipt of the frame, in microseconds.
std::optional<std::int64_t> time_us_of(std::string_view json) {
  constexpr std::string_view key = "\"time_us\":";
  const auto at = json.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::int64_t value = 0;
  const auto digits = json.substr(at + key.size());
  if (std::from_chars(digits.data(), digits.data() + digits.size(), value).ec != std::errc{}) {
    return std::nullopt;
  }
  return value;
}

// A reader of the service's events on a thread of its own, and what it
// counted: events, the time of the first and the last receipt, its thread's
// CPU and, when asked, each event's latency.
class reader {
 public:
  virtual ~reader() = default;
  reader(const reader&) = delete;
  reader& operator=(const reader&) = delete;

  // Reads until `expected` events came, `stop` is set (and wake() called),
  // or the connection ends.
  virtual void run(std::uint64_t expected, const std::atomic<bool>& stop) = 0;
  // Ends a read that blocks, once `stop` is set.
  virtual void wake() {}

  std::uint64_t events() const { return events_.load(std::memory_order_relaxed); }
  // Events per second between the first and the last receipt.
  double rate() const {
    const double span = last_s_ - first_s_;
    return span > 0 ? static_cast<double>(events()) / span : 0;
  }
  double cpu_s() const { return cpu_s_; }
  const std::string& error() const { return error_; }
  std::vector<std::int64_t>& latencies_us() { return latencies_us_; }

 protected:
  explicit reader(bool record_latency) : record_latency_(record_latency) {}

  // Takes the reading thread's CPU time; the last call of run().
  void take_cpu() {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    cpu_s_ = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
             static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  }

  bool record_latency_;
  std::atomic<std::uint64_t> events_{0};
  double first_s_ = 0;
  double last_s_ = 0;
  double cpu_s_ = 0;
  std::string error_;
  std::vector<std::int64_t> latencies_us_;
};

// One subscriber: reads its connection through a 1 MiB buffer, splits the
// bytes into frames, counts events and, when asked, records each event's
// latency. Runs on its own thread.
class subscriber final : public reader {
 public:
  subscriber(harness::ipc_subscriber connection, bool record_latency)
      : reader(record_latency), connection_(std::move(connection)), fd_(connection_.fd()) {}

  void run(std::uint64_t expected, const std::atomic<bool>& stop) override {
    std::vector<char> buffer(1 << 20);
    std::size_t have = 0;
    timeval timeout{0, 100000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::uint64_t events = 0;
    while (events < expected && !stop.load(std::memory_order_relaxed)) {
      const ssize_t n = ::recv(fd_, buffer.data() + have, buffer.size() - have, 0);
      if (n == 0) {
        error_ = "the service closed the connection";
        break;
      }
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        error_ = std::string("recv: ") + std::strerror(errno);
        break;
      }
      const double now = mono_now_s();
      const std::int64_t now_us = record_latency_ ? wall_now_us() : 0;
      have += static_cast<std::size_t>(n);
      std::size_t pos = 0;
      while (have - pos >= 4) {
        const auto* p = reinterpret_cast<const unsigned char*>(buffer.data() + pos);
        const std::uint32_t len = std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 |
                                  std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
        if (len > tidemark::ipc::MAX_FRAME_BYTES) {
          error_ = "frame of " + std::to_string(len) + " bytes exceeds MAX_FRAME_BYTES";
          return;
        }
        if (have - pos - 4 < len) {
          if (buffer.size() < 4 + std::size_t{len}) buffer.resize(4 + std::size_t{len});
          break;
        }
        if (events == 0) first_s_ = now;
        ++events;
        if (record_latency_) {
          const auto sent = time_us_of({buffer.data() + pos + 4, len});
          if (sent) latencies_us_.push_back(now_us - *sent);
        }
        pos += 4 + std::size_t{len};
      }
      last_s_ = now;
      events_.store(events, std::memory_order_relaxed);
      std::memmove(buffer.data(), buffer.data() + pos, have - pos);
      have -= pos;
    }
    take_cpu();
  }

 private:
  harness::ipc_subscriber connection_;
  int fd_;
};

// One WebSocket client, live (no cursor): tidemark-tail's client, reading
// one message at a time. Besides the events it counts the bytes the TCP
// connection brought after the live notice, and the gap notices.
class ws_client final : public reader {
 public:
  // Opens the connection (retrying while the listener is not up yet) and
  // waits for the live notice: from then on the service's session takes
  // every event published.
  ws_client(unsigned short port, bool deflate, bool record_latency, harness::child_process& service)
      : reader(record_latency) {
    const tidemark::tail::ws_connect_options options{
        "ws://127.0.0.1:" + std::to_string(port) + "/subscribe", "", deflate};
    std::string why;
    if (!harness::eventually([&] {
          if (!service.running()) return true;
          auto opened = tidemark::tail::ws_subscriber::open(options);
          if (!opened) {
            why = opened.error().message;
            return false;
          }
          connection_ = std::move(*opened);
          return true;
        }) ||
        !connection_) {
      throw std::runtime_error("cannot open a WebSocket client: " + why + "; the service's log:\n" +
                               service.log());
    }
    if (connection_->deflate() != deflate) {
      throw std::runtime_error(std::string("permessage-deflate was ") +
                               (deflate ? "refused" : "taken unasked"));
    }
    const auto first = connection_->read();
    if (first.status != tidemark::tail::ws_read_status::message ||
        first.text != R"({"kind":"live"})") {
      throw std::runtime_error("a WebSocket client got no live notice: " + std::string(first.text));
    }
    bytes_at_live_ = connection_->bytes_received();
  }

  void run(std::uint64_t expected, const std::atomic<bool>& stop) override {
    using tidemark::tail::ws_read_status;
    std::uint64_t events = 0;
    while (events < expected && !stop.load(std::memory_order_relaxed)) {
      const auto message = connection_->read();
      if (message.status != ws_read_status::message) {
        if (message.status == ws_read_status::closed) {
          error_ = "the service closed the connection (" + std::string(message.text) + ")";
        } else if (message.status == ws_read_status::failed) {
          error_ = std::string(message.text);
        }
        break;
      }
      // Events start with their `did`; anything else is a notice.
      if (!message.text.starts_with("{\"did\":")) {
        if (message.text.starts_with(R"({"kind":"gap")")) {
          ++gaps_;
          continue;
        }
        error_ = message.text;
        break;
      }
      const double now = mono_now_s();
      if (events == 0) first_s_ = now;
      ++events;
      if (record_latency_) {
        if (const auto sent = time_us_of(message.text))
          latencies_us_.push_back(wall_now_us() - *sent);
      }
      last_s_ = now;
      events_.store(events, std::memory_order_relaxed);
    }
    bytes_ = connection_->bytes_received() - bytes_at_live_;
    take_cpu();
  }

  void wake() override { connection_->stop(); }

  // Bytes the TCP connection brought after the live notice, once run() ended.
  std::uint64_t bytes() const { return bytes_; }
  std::uint64_t gaps() const { return gaps_; }

 private:
  std::unique_ptr<tidemark::tail::ws_subscriber> connection_;
  std::uint64_t bytes_at_live_ = 0;
  std::uint64_t bytes_ = 0;
  std::uint64_t gaps_ = 0;
};

struct bench_options {
  fs::path work;
  fs::path capture;
  std::uint64_t frames = 100000;
  std::uint64_t seed = 7;
  std::vector<int> fanouts = {1, 4, 16};
  double max_seconds = 120;
  double latency_rate = 2000;
  double latency_seconds = 10;
  std::optional<std::uint64_t> broadcast_buffer;
  fs::path redis_server;      // empty: no Redis run
  double redis_rate = 48000;  // frames per second of the Redis runs
  // The event log mode and its runs.
  bool event_log = false;
  int repeat = 3;
  std::uint64_t catch_up_events = 1'000'000;
  double catch_up_rate = 2000;
  std::string log_collection;                        // empty: the capture's most common collection
  std::optional<std::uint64_t> log_retention_bytes;  // none: the service's default
  bool websocket = false;                            // the WebSocket mode
};

struct capture_stats {
  std::uint64_t frames = 0;
  std::uint64_t bytes = 0;
  std::vector<std::uint64_t> events_before;  // events in frames [0, i), for every i
};

capture_stats read_stats(const fs::path& path) {
  capture_stats stats;
  stats.events_before.push_back(0);
  tidemark::capture::capture_reader reader(path);
  for (std::vector<std::byte> message; reader.next(message);) {
    ++stats.frames;
    stats.bytes += message.size();
    std::uint64_t events = 0;
    if (auto frame = tidemark::decode::decode_frame(message, 0)) events = frame->events.size();
    stats.events_before.push_back(stats.events_before.back() + events);
  }
  return stats;
}

struct run_request {
  int subscribers = 1;
  double rate = 0;             // frames per second; 0: as fast as the service reads
  std::uint64_t frames = 0;    // frames the replay sends
  std::uint64_t expected = 0;  // events each subscriber should receive
  double max_seconds = 0;
  bool latency = false;
  bool redis = false;          // the service writes every event to a private Redis too
  bool event_log = false;      // the service keeps its event log in the run's directory
  bool sample_memory = false;  // sample the service's anonymous and file-backed memory
  // WebSocket clients instead of IPC subscribers, when above 0.
  int websocket_clients = 0;
  bool deflate = false;  // the WebSocket clients offer permessage-deflate
};

// A private Redis for one run: no persistence, a Unix socket in the run's
// directory, stopped with the run.
class redis_instance {
 public:
  redis_instance(const fs::path& server, const fs::path& dir)
      : socket_(dir / "redis.sock"),
        process_({server.string(), "--port", "0", "--unixsocket", socket_.string(), "--save", "",
                  "--appendonly", "no", "--dir", dir.string()},
                 dir / "redis.log") {
    if (!harness::eventually([&] {
          if (!process_.running()) return true;
          context_ = ::redisConnectUnix(socket_.c_str());
          if (context_ != nullptr && context_->err == 0) return true;
          if (context_ != nullptr) ::redisFree(context_);
          context_ = nullptr;
          return false;
        }) ||
        context_ == nullptr) {
      throw std::runtime_error("redis-server did not start:\n" + process_.log());
    }
  }
  redis_instance(const redis_instance&) = delete;
  redis_instance& operator=(const redis_instance&) = delete;
  ~redis_instance() {
    if (context_ != nullptr) ::redisFree(context_);
  }

  const fs::path& socket() const { return socket_; }
  pid_t pid() const { return process_.pid(); }
  // The entries in `stream`.
  std::uint64_t length(const std::string& stream) {
    auto* reply = static_cast<redisReply*>(::redisCommand(context_, "XLEN %s", stream.c_str()));
    if (reply == nullptr) {
      throw std::runtime_error("redis XLEN failed: " + std::string(context_->errstr));
    }
    const std::uint64_t n =
        reply->type == REDIS_REPLY_INTEGER ? static_cast<std::uint64_t>(reply->integer) : 0;
    ::freeReplyObject(reply);
    return n;
  }

 private:
  fs::path socket_;
  harness::child_process process_;
  redisContext* context_ = nullptr;
};

struct run_result {
  std::vector<std::unique_ptr<reader>> subscribers;  // or WebSocket clients
  double service_cpu_s = 0;
  double service_system_cpu_s = 0;  // the part of it in the kernel
  double replay_cpu_s = 0;
  std::optional<syscall_counts> service_calls;
  std::optional<syscall_counts> replay_calls;
  double service_rss_mib = 0;
  double seconds = 0;  // from the replay's start to the last delivery
  // With Redis: its CPU, the entries it holds and the time from the replay's
  // start until the last of them arrived.
  double redis_cpu_s = 0;
  std::uint64_t redis_entries = 0;
  double redis_seconds = 0;
  // With the event log: the metrics text once the log had committed every
  // event (or given up waiting), and its data file once the service stopped.
  std::string log_metrics;
  log_file_size log_file;
  process_memory memory;  // when sampled
};

run_result run_pipeline(const bench_options& options, const run_request& request,
                        const std::string& name) {
  const auto dir = options.work / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  const auto upstream_port = harness::free_tcp_port();
  std::optional<redis_instance> redis;
  if (request.redis) redis.emplace(options.redis_server, dir);
  const harness::service_setup setup{dir};
  std::string translator_extra = "reconnect_min_delay_ms = 10\nreconnect_max_delay_ms = 20\n";
  if (options.broadcast_buffer)
    translator_extra += "broadcast_buffer = " + std::to_string(*options.broadcast_buffer) + "\n";
  std::string config = setup.config_text(
      "ws://127.0.0.1:" + std::to_string(upstream_port) + "/subscribe", translator_extra);
  if (redis) config += "[translator.redis]\nurl = \"unix://" + redis->socket().string() + "\"\n";
  if (request.event_log) config += log_table(dir / "log", options.log_retention_bytes);
  const auto websocket_port = harness::free_tcp_port();
  if (request.websocket_clients > 0) {
    config +=
        "[translator.websocket]\nbind = \"127.0.0.1:" + std::to_string(websocket_port) + "\"\n";
  }
  setup.write_config(config);
  syscall_counter service_counter(dir, "service");
  measured_process service(service_counter.wrap(setup.command()), setup.log_path(),
                           syscall_counter::available());
  std::optional<memory_sampler> sampler;
  if (request.sample_memory) sampler.emplace(service.pid());

  // Every connection must be taken in before data flows, or its first events
  // would count as lost.
  run_result result;
  for (auto& connection : harness::take_subscribers(
           service.process(), setup.socket_path(), static_cast<std::size_t>(request.subscribers))) {
    result.subscribers.push_back(
        std::make_unique<subscriber>(std::move(connection), request.latency));
  }
  for (int i = 0; i < request.websocket_clients; ++i) {
    result.subscribers.push_back(std::make_unique<ws_client>(websocket_port, request.deflate,
                                                             request.latency, service.process()));
  }

  std::vector<std::string> replay_options = {"--port-file", (dir / "replay.port").string(),
                                             "--count", std::to_string(request.frames)};
  if (request.rate > 0) {
    replay_options.push_back("--rate");
    replay_options.push_back(std::to_string(request.rate));
  }
  syscall_counter replay_counter(dir, "replay");
  measured_process replay(
      replay_counter.wrap(harness::replay_command(options.capture, upstream_port, replay_options)),
      dir / "replay.log", syscall_counter::available());
  // The port file is written once the capture is loaded; both baselines are
  // taken then, so neither the loading nor the service's connection attempts
  // before it count.
  if (!harness::eventually([&] { return fs::exists(dir / "replay.port") || !replay.running(); },
                           120s) ||
      !replay.running()) {
    throw std::runtime_error("the replay did not start:\n" + replay.log());
  }
  replay_counter.enable();
  service_counter.enable();
  const double replay_before = cpu_seconds(replay.pid());
  const double service_before = cpu_seconds(service.pid());
  const double service_system_before = cpu_times_of(service.pid()).system;
  const double redis_before = redis ? cpu_seconds(redis->pid()) : 0;
  const double start_s = mono_now_s();

  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (auto& s : result.subscribers) {
    threads.emplace_back([&s, &request, &stop] { s->run(request.expected, stop); });
  }
  // Until every subscriber (and Redis) has everything, the time limit passes,
  // or nothing has arrived for 3 s (the rest was lost).
  const double deadline = start_s + request.max_seconds;
  std::uint64_t last_total = 0;
  double last_progress = start_s;
  for (;;) {
    std::uint64_t total = 0;
    bool done = true;
    for (auto& s : result.subscribers) {
      total += s->events();
      done = done && s->events() >= request.expected;
    }
    const double now = mono_now_s();
    if (redis && result.redis_entries < request.expected) {
      result.redis_entries = redis->length(redis_stream);
      result.redis_seconds = now - start_s;
    }
    if (redis) {
      total += result.redis_entries;
      done = done && result.redis_entries >= request.expected;
    }
    if (total != last_total) {
      last_total = total;
      last_progress = now;
    }
    if (done || now > deadline || now - last_progress > 3) {
      break;
    }
    if (!service.running()) throw std::runtime_error("the service stopped:\n" + service.log());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  result.seconds = mono_now_s() - start_s;
  // The log commits on a thread of its own, at most every sync interval: its
  // work is the service's until the last event is committed. Asked every
  // 50 ms, so the scrapes cost the service next to nothing.
  for (const double give_up = mono_now_s() + 30; request.event_log && mono_now_s() < give_up;) {
    if (!service.running() ||
        metric_of(setup.metrics(), "tidemark_translator_log_events_appended_total") >=
            static_cast<double>(request.expected)) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  service_counter.disable();
  replay_counter.disable();
  result.service_cpu_s = cpu_seconds(service.pid()) - service_before;
  result.service_system_cpu_s = cpu_times_of(service.pid()).system - service_system_before;
  result.replay_cpu_s = cpu_seconds(replay.pid()) - replay_before;
  if (redis) result.redis_cpu_s = cpu_seconds(redis->pid()) - redis_before;
  result.service_rss_mib = static_cast<double>(harness::peak_rss_kib(service.pid())) / 1024.0;
  if (request.event_log) result.log_metrics = setup.metrics();
  if (sampler) result.memory = sampler->stop();
  stop = true;
  for (auto& s : result.subscribers) s->wake();
  for (auto& t : threads) t.join();
  // perf writes its counts when its command ends.
  replay.stop();
  service.stop();
  result.service_calls = service_counter.counts();
  result.replay_calls = replay_counter.counts();
  if (request.event_log) result.log_file = log_file_size_of(dir / "log");
  return result;
}

struct lost_summary {
  std::uint64_t max = 0;
  std::uint64_t total = 0;
  std::string per_subscriber;  // "a, b, c" in subscriber order
};

lost_summary lost_of(const run_result& r, std::uint64_t expected) {
  lost_summary out;
  for (const auto& s : r.subscribers) {
    const auto lost = expected - std::min(expected, s->events());
    out.max = std::max(out.max, lost);
    out.total += lost;
    if (!out.per_subscriber.empty()) out.per_subscriber += ", ";
    out.per_subscriber += std::to_string(lost);
  }
  return out;
}

std::string errors_of(const run_result& r) {
  std::string out;
  for (std::size_t i = 0; i < r.subscribers.size(); ++i) {
    if (!r.subscribers[i]->error().empty()) {
      out += " subscriber " + std::to_string(i) + ": " + r.subscribers[i]->error() + ";";
    }
  }
  return out;
}

double per_event_us(double seconds, std::uint64_t events) {
  return events ? seconds * 1e6 / static_cast<double>(events) : 0;
}

// "all / reads / writes" per event, or "n/a" without counts.
std::string calls_per_event(const std::optional<syscall_counts>& calls, std::uint64_t events) {
  if (!calls || events == 0) return "n/a";
  const auto e = static_cast<double>(events);
  char text[96];
  std::snprintf(text, sizeof text, "%.2f / %.2f / %.2f", static_cast<double>(calls->all) / e,
                static_cast<double>(calls->reads) / e, static_cast<double>(calls->writes) / e);
  return text;
}

std::string writes_per_event(const std::optional<syscall_counts>& calls, std::uint64_t events) {
  if (!calls || events == 0) return "n/a";
  char text[32];
  std::snprintf(text, sizeof text, "%.4f",
                static_cast<double>(calls->writes) / static_cast<double>(events));
  return text;
}

// An event as the session checks compare it: its time_us and a hash of its
// bytes, which hold the time_us, so no two events of one log share a key.
struct event_key {
  std::int64_t time_us = 0;
  std::size_t hash = 0;
};

// The text value of the first member `key` in a JSON text, or empty: enough
// for the values read here (kinds, reasons, collection names), which hold no
// escaped quote.
std::string_view text_member(std::string_view json, std::string_view key) {
  const std::string pattern = "\"" + std::string(key) + "\":\"";
  const auto at = json.find(pattern);
  if (at == std::string_view::npos) return {};
  const auto rest = json.substr(at + pattern.size());
  return rest.substr(0, rest.find('"'));
}

// Whether a session filtering on `collection` gets the event whose JSON text
// this is: a collection filter holds back commits only. The first `kind` is
// the event's own (the `did` before it is a plain DID), and the first
// `collection` the commit's (its `rev` and `operation` come before it).
bool passes_collection(std::string_view json, std::string_view collection) {
  return text_member(json, "kind") != "commit" || text_member(json, "collection") == collection;
}

// What a session client sends, and what it keeps of what it reads.
struct session_request {
  std::string json;         // the request frame's text
  bool record = false;      // keep every event's key
  double after_live_s = 0;  // how long to read on after the live notice
  double max_s = 600;       // the limit from the request to the live notice
  std::string collection;   // count the events a filter on it would pass
};

// What one connection to the session socket received.
struct session_result {
  std::uint64_t events = 0;              // in all
  std::uint64_t events_before_live = 0;  // before the live notice
  double request_s = 0;                  // when the request went out
  std::optional<double> live_s;          // when the live notice came
  std::vector<std::string> gaps;         // gap notices, as sent
  std::string error;                     // an error notice, or why reading stopped
  std::vector<event_key> keys;           // every event, when recorded
  std::uint64_t passing = 0;             // events the request's `collection` passes
  double end_s = 0;                      // when reading stopped

  double seconds_to_live() const { return live_s ? *live_s - request_s : 0; }
  double replay_rate() const {
    const double s = seconds_to_live();
    return s > 0 ? static_cast<double>(events_before_live) / s : 0;
  }
};

// Connects to the session socket, sends the request and reads through a
// 4 MiB buffer, as a subscriber does, until the live notice (and
// `after_live_s` more), an error notice, the end of the connection or the
// time limit. Events are told from notices by their first key alone, so the
// reading keeps up with a replay from the log.
void read_session_into(session_result& out, const fs::path& socket,
                       const session_request& request) {
  int fd = -1;
  if (!harness::eventually([&] { return (fd = harness::connect_unix(socket)) >= 0; })) {
    throw std::runtime_error("cannot connect to the session socket " + socket.string());
  }
  const std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { ::close(*f); });
  timeval timeout{0, 100000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  out.request_s = mono_now_s();
  if (const auto failed = tidemark::ipc::write_frame(fd, request.json)) {
    throw std::runtime_error("cannot send the session request: " + failed->message);
  }
  std::vector<char> buffer(4 << 20);
  std::size_t have = 0;
  for (;;) {
    const double now = mono_now_s();
    if (out.live_s && now - *out.live_s >= request.after_live_s) break;
    if (!out.live_s && now - out.request_s > request.max_s) {
      out.error = "no live notice within " + std::to_string(request.max_s) + " s";
      break;
    }
    const ssize_t n = ::recv(fd, buffer.data() + have, buffer.size() - have, 0);
    if (n == 0) {
      out.error = "the service closed the connection";
      break;
    }
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      out.error = std::string("recv: ") + std::strerror(errno);
      break;
    }
    have += static_cast<std::size_t>(n);
    std::size_t pos = 0;
    while (have - pos >= 4) {
      const std::uint32_t len = tidemark::ipc::decode_frame_header(
          reinterpret_cast<const unsigned char*>(buffer.data() + pos));
      if (len > tidemark::ipc::MAX_FRAME_BYTES) {
        out.error = "frame of " + std::to_string(len) + " bytes exceeds MAX_FRAME_BYTES";
        return;
      }
      if (have - pos - 4 < len) {
        if (buffer.size() < 4 + std::size_t{len}) buffer.resize(4 + std::size_t{len});
        break;
      }
      const std::string_view payload(buffer.data() + pos + 4, len);
      pos += 4 + std::size_t{len};
      // Events start with their `did`; anything else is a notice.
      if (payload.starts_with("{\"did\":")) {
        ++out.events;
        if (request.record) {
          out.keys.push_back(
              {time_us_of(payload).value_or(0), std::hash<std::string_view>{}(payload)});
        }
        if (!request.collection.empty() && passes_collection(payload, request.collection)) {
          ++out.passing;
        }
        continue;
      }
      const auto kind = text_member(payload, "kind");
      if (kind == "live") {
        if (!out.live_s) {
          out.live_s = mono_now_s();
          out.events_before_live = out.events;
        }
      } else if (kind == "gap") {
        out.gaps.emplace_back(payload);
      } else {
        // An error notice ends the connection; anything else is not the protocol.
        out.error = payload;
        return;
      }
    }
    std::memmove(buffer.data(), buffer.data() + pos, have - pos);
    have -= pos;
  }
}

session_result read_session(const fs::path& socket, const session_request& request) {
  session_result out;
  read_session_into(out, socket, request);
  out.end_s = mono_now_s();
  return out;
}

// How a session's events compare with the log read whole afterwards: a
// stream that lost and repeated nothing is exactly the log's events from the
// first up to its own last, in the log's order.
struct stream_check {
  std::uint64_t missing = 0;       // log events up to the session's last that it never got
  std::uint64_t duplicates = 0;    // events it got again
  std::uint64_t out_of_order = 0;  // events that came after one the log holds later
  std::uint64_t not_in_log = 0;    // events the log does not hold
};

stream_check compare_with_log(const std::vector<event_key>& got,
                              const std::vector<event_key>& log) {
  std::unordered_map<std::size_t, std::size_t> index_of;
  index_of.reserve(log.size());
  for (std::size_t i = 0; i < log.size(); ++i) index_of.emplace(log[i].hash, i);
  std::vector<bool> seen(log.size());
  std::optional<std::size_t> last;
  stream_check check;
  for (const auto& key : got) {
    const auto it = index_of.find(key.hash);
    if (it == index_of.end()) {
      ++check.not_in_log;
      continue;
    }
    const std::size_t i = it->second;
    if (seen[i]) {
      ++check.duplicates;
    } else if (last && i < *last) {
      ++check.out_of_order;
    }
    seen[i] = true;
    if (!last || i > *last) last = i;
  }
  if (last) {
    for (std::size_t i = 0; i <= *last; ++i) check.missing += seen[i] ? 0 : 1;
  }
  return check;
}

// Log events whose time_us is below the one before: none in a log whose
// positions order its events.
std::uint64_t time_steps_back(const std::vector<event_key>& keys) {
  std::uint64_t back = 0;
  for (std::size_t i = 1; i < keys.size(); ++i) back += keys[i].time_us < keys[i - 1].time_us;
  return back;
}

// The collection with the most commit events in the capture.
std::string most_common_collection(const fs::path& capture) {
  std::unordered_map<std::string, std::uint64_t> totals;
  tidemark::capture::capture_reader reader(capture);
  for (std::vector<std::byte> message; reader.next(message);) {
    auto frame = tidemark::decode::decode_frame(message, 0);
    if (!frame) continue;
    for (const auto& e : frame->events) {
      if (e.commit) ++totals[e.commit->collection];
    }
  }
  std::string name;
  std::uint64_t most = 0;
  for (const auto& [collection, n] : totals) {
    if (n > most || (n == most && collection < name)) {
      most = n;
      name = collection;
    }
  }
  return name;
}

// "1 retention, 4 log_write" for a connection's gap notices.
std::string gap_summary(const std::vector<std::string>& gaps) {
  std::vector<std::pair<std::string, int>> reasons;
  for (const auto& gap : gaps) {
    const auto reason = text_member(gap, "reason");
    auto it = std::find_if(reasons.begin(), reasons.end(),
                           [&](const auto& r) { return r.first == reason; });
    if (it == reasons.end()) {
      reasons.emplace_back(reason, 1);
    } else {
      ++it->second;
    }
  }
  std::string out;
  for (const auto& [reason, n] : reasons) {
    if (!out.empty()) out += ", ";
    out += std::to_string(n) + " " + reason;
  }
  return out.empty() ? "none" : out;
}

// The notices of a connection other than live, for a table cell: gap
// notices by reason, and an error.
std::string notices_of(const session_result& r) {
  std::string out = r.gaps.empty() ? "" : "gaps: " + gap_summary(r.gaps);
  if (!r.error.empty()) out += (out.empty() ? "error: " : "; error: ") + r.error;
  return out.empty() ? "none" : out;
}

// Waits until the service's log has committed `target` events in this
// process, or made no progress for 30 s; the count it reached.
std::uint64_t wait_for_log(const harness::service_setup& setup, harness::child_process& service,
                           std::uint64_t target) {
  double appended = 0;
  double last_progress = mono_now_s();
  for (;;) {
    if (!service.running()) throw std::runtime_error("the service stopped:\n" + service.log());
    const double now_appended =
        metric_of(setup.metrics(), "tidemark_translator_log_events_appended_total");
    const double now = mono_now_s();
    if (now_appended != appended) {
      appended = now_appended;
      last_progress = now;
    }
    if (appended >= static_cast<double>(target) || now - last_progress > 30) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return static_cast<std::uint64_t>(appended);
}

// Waits for the replay's port file: the capture is loaded and it listens.
void wait_for_replay(harness::child_process& replay, const fs::path& port_file) {
  if (!harness::eventually([&] { return fs::exists(port_file) || !replay.running(); }, 120s) ||
      !replay.running()) {
    throw std::runtime_error("the replay did not start:\n" + replay.log());
  }
}

std::string mib_text(double bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", bytes / (1024.0 * 1024.0));
  return text;
}

std::string per_event_text(double bytes, double events) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0f", events > 0 ? bytes / events : 0);
  return text;
}

// "a, b, c" of `values` printed with `format`.
template <class T>
std::string list_text(const std::vector<T>& values, const char* format) {
  std::string out;
  for (const auto& v : values) {
    char text[32];
    std::snprintf(text, sizeof text, format, v);
    if (!out.empty()) out += ", ";
    out += text;
  }
  return out;
}

// One row of the disk table: the log's data file and what the log counted.
std::string disk_row(const std::string& what, const log_file_size& file,
                     const std::string& metrics_text) {
  const double appended = metric_of(metrics_text, "tidemark_translator_log_events_appended_total");
  const double lost = metric_of(metrics_text, "tidemark_translator_log_events_lost_total");
  const double bytes = metric_of(metrics_text, "tidemark_translator_log_bytes");
  char text[512];
  std::snprintf(text, sizeof text, "| %s | %.0f | %.0f | %s | %s | %s | %s | %s |\n", what.c_str(),
                appended, lost, mib_text(static_cast<double>(file.length)).c_str(),
                mib_text(static_cast<double>(file.allocated)).c_str(), mib_text(bytes).c_str(),
                per_event_text(static_cast<double>(file.allocated), appended).c_str(),
                per_event_text(bytes, appended).c_str());
  return text;
}

// The service CPU per event with the log on against off: best of `repeat`
// throughput runs each, taken in turns so a change in the machine's speed
// falls on both. Returns the disk table's rows of its logs.
std::vector<std::string> bench_log_cost(const bench_options& options, const capture_stats& stats,
                                        std::uint64_t events) {
  std::printf(
      "\nEvent log cost: throughput runs (the replay sends all %llu frames as fast as the service "
      "reads) with one IPC subscriber, the log off and on in turns, %d of each. CPU per event "
      "divides the service's CPU, until the subscriber had every event and (log on) the log had "
      "committed every event, by the %llu events translated. Memory: the largest of the runs; "
      "file-backed pages are the log's, mapped from disk.\n\n",
      static_cast<unsigned long long>(stats.frames), options.repeat,
      static_cast<unsigned long long>(events));
  std::fflush(stdout);
  struct side {
    std::vector<double> cpu_us;
    std::vector<double> system_us;  // the kernel's part of cpu_us
    std::vector<double> rate;
    process_memory memory;  // the largest of the runs
    std::string lost;
  };
  side off, on;
  std::vector<std::pair<log_file_size, std::string>> logs;
  for (int i = 0; i < options.repeat; ++i) {
    for (const bool with_log : {false, true}) {
      run_request request;
      request.subscribers = 1;
      request.frames = stats.frames;
      request.expected = events;
      request.max_seconds = options.max_seconds;
      request.event_log = with_log;
      request.sample_memory = true;
      auto r = run_pipeline(options, request,
                            std::string(with_log ? "log-on-" : "log-off-") + std::to_string(i + 1));
      side& s = with_log ? on : off;
      s.cpu_us.push_back(per_event_us(r.service_cpu_s, events));
      s.system_us.push_back(per_event_us(r.service_system_cpu_s, events));
      s.rate.push_back(r.subscribers.front()->rate());
      s.memory.peak_mib = std::max(s.memory.peak_mib, r.service_rss_mib);
      s.memory.anon_mib = std::max(s.memory.anon_mib, r.memory.anon_mib);
      s.memory.file_mib = std::max(s.memory.file_mib, r.memory.file_mib);
      const auto lost = lost_of(r, events);
      if (!s.lost.empty()) s.lost += ", ";
      s.lost += std::to_string(lost.total) + errors_of(r);
      if (with_log) logs.emplace_back(r.log_file, r.log_metrics);
    }
  }
  std::printf(
      "| event log | service CPU µs/event, best (each run) | of it in the kernel, best run | "
      "events/s to the subscriber, best | service peak RSS (VmHWM) | peak resident anonymous / "
      "file-backed (sampled) | events lost by the subscriber (each run) |\n"
      "|---|---:|---:|---:|---:|---:|---|\n");
  const auto best = [](const side& s) {
    return static_cast<std::size_t>(std::min_element(s.cpu_us.begin(), s.cpu_us.end()) -
                                    s.cpu_us.begin());
  };
  for (const auto* s : {&off, &on}) {
    std::printf("| %s | %.2f (%s) | %.2f | %.0f | %.1f MiB | %.1f / %.1f MiB | %s |\n",
                s == &off ? "off" : "on", s->cpu_us[best(*s)], list_text(s->cpu_us, "%.2f").c_str(),
                s->system_us[best(*s)], *std::max_element(s->rate.begin(), s->rate.end()),
                s->memory.peak_mib, s->memory.anon_mib, s->memory.file_mib, s->lost.c_str());
  }
  std::printf("| difference | %+.2f | %+.2f | | | | |\n",
              on.cpu_us[best(on)] - off.cpu_us[best(off)],
              on.system_us[best(on)] - off.system_us[best(off)]);
  std::fflush(stdout);
  std::vector<std::string> rows;
  for (std::size_t i = 0; i < logs.size(); ++i) {
    rows.push_back(disk_row("log-on run " + std::to_string(i + 1), logs[i].first, logs[i].second));
  }
  return rows;
}

// Waits until the log's count of events appended or lost has not moved for
// a second: what was in flight is committed.
void settle_log(const harness::service_setup& setup, harness::child_process& service) {
  double last = -1;
  double since = mono_now_s();
  for (;;) {
    if (!service.running()) throw std::runtime_error("the service stopped:\n" + service.log());
    const std::string text = setup.metrics();
    const double now_count = metric_of(text, "tidemark_translator_log_events_appended_total") +
                             metric_of(text, "tidemark_translator_log_events_lost_total");
    const double now = mono_now_s();
    if (now_count != last) {
      last = now_count;
      since = now;
    } else if (now - since >= 1) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// Replay from the log to one session subscriber, and the catch-up of a
// session far behind while the live stream runs. First run: the capture
// sent from its start, over and over, as fast as the service reads, until
// the log holds `catch_up_events` events; then, with the replay stopped,
// sessions from cursor 0 read the log back, with and without a collection
// filter. Second run: the service restarted on that log with the replay
// going on from where the log ends at a steady rate, and sessions from
// cursor 0 timed until their live notice and checked event by event against
// the log read whole at the end. Returns the disk table's row of the filled
// log.
std::string bench_log_replay(const bench_options& options) {
  const auto dir = options.work / "event-log";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string collection = options.log_collection.empty()
                                     ? most_common_collection(options.capture)
                                     : options.log_collection;
  const auto upstream_port = harness::free_tcp_port();
  const harness::service_setup setup{dir};
  const auto session_socket = dir / "session.sock";
  // The replay starts first in both runs, so the service's reconnect pauses
  // keep their defaults: once a replay is stopped, the service tries again
  // only now and then.
  std::string translator_extra = "session_socket_path = \"" + session_socket.string() + "\"\n";
  if (options.broadcast_buffer)
    translator_extra += "broadcast_buffer = " + std::to_string(*options.broadcast_buffer) + "\n";
  setup.write_config(
      setup.config_text("ws://127.0.0.1:" + std::to_string(upstream_port) + "/subscribe",
                        translator_extra) +
      log_table(dir / "log", options.log_retention_bytes));

  // The first run: filling, then replays.
  double fill_seconds = 0;
  double filled_at_target = 0;
  std::string fill_metrics;
  process_memory fill_memory;
  session_result reference;
  struct replay_row {
    std::string request;
    std::uint64_t expected = 0;
    std::vector<double> rates;
    std::vector<double> cpu_us;
    std::vector<double> delivered;
    std::string notices;
  };
  std::vector<replay_row> replay_rows;
  {
    harness::child_process replay(
        harness::replay_command(options.capture, upstream_port,
                                {"--port-file", (dir / "replay-fill.port").string(), "--loop"}),
        dir / "replay-fill.log");
    wait_for_replay(replay, dir / "replay-fill.port");
    auto service = setup.start();
    memory_sampler sampler(service.pid());
    const double start = mono_now_s();
    filled_at_target = static_cast<double>(wait_for_log(setup, service, options.catch_up_events));
    fill_seconds = mono_now_s() - start;
    replay.kill();
    settle_log(setup, service);
    fill_metrics = setup.metrics();

    // What the log holds, and what of it a filter on the collection passes.
    reference =
        read_session(session_socket, {"{\"cursor\":0}", false, 0, options.max_seconds, collection});
    const std::string filtered = "{\"cursor\":0,\"collections\":[\"" + collection + "\"]}";
    for (const auto& [json, expected] :
         {std::pair<std::string, std::uint64_t>{"{\"cursor\":0}", reference.events_before_live},
          {filtered, reference.passing}}) {
      replay_row row;
      row.request = json;
      row.expected = expected;
      for (int i = 0; i < options.repeat; ++i) {
        const double cpu_before = cpu_seconds(service.pid());
        const auto r = read_session(session_socket, {json, false, 0, options.max_seconds, {}});
        const double cpu = cpu_seconds(service.pid()) - cpu_before;
        row.rates.push_back(r.replay_rate());
        row.cpu_us.push_back(per_event_us(cpu, r.events_before_live));
        row.delivered.push_back(static_cast<double>(r.events_before_live));
        const auto notices = notices_of(r);
        if (row.notices.find(notices) == std::string::npos) {
          row.notices += (row.notices.empty() ? "" : " / ") + notices;
        }
      }
      replay_rows.push_back(std::move(row));
    }
    fill_memory = sampler.stop();
    service.stop(SIGTERM, 60s);
  }
  const log_file_size fill_file = log_file_size_of(dir / "log");
  const double filled = metric_of(fill_metrics, "tidemark_translator_log_events_appended_total");
  const double fill_lost = metric_of(fill_metrics, "tidemark_translator_log_events_lost_total");

  std::printf(
      "\nReplay from the log to one session subscriber. The log filled by one run: the capture "
      "from its start, over and over, as fast as the service reads, until the log held %.0f "
      "events (%.1f s, %.0f events/s committed; in all %.0f events committed and %.0f lost by "
      "the log once the replay stopped). Then, the replay stopped, a session from cursor 0 reads "
      "until its live notice; runs per request: %d. Events/s = events before the live notice / "
      "seconds from the request to the live notice; service CPU per event replayed over the "
      "same span. Expected: the events of the log read whole, and those of them the filter "
      "passes (a collection filter holds back commits only).\n\n",
      filled_at_target, fill_seconds, fill_seconds > 0 ? filled_at_target / fill_seconds : 0,
      filled, fill_lost, options.repeat);
  std::printf(
      "| request | events/s, best (each run) | service CPU µs/event replayed, best | events "
      "delivered (each run) / expected | notices other than live |\n"
      "|---|---:|---:|---|---|\n");
  for (const auto& row : replay_rows) {
    std::printf("| `%s` | %.0f (%s) | %.2f | %s / %llu | %s |\n", row.request.c_str(),
                *std::max_element(row.rates.begin(), row.rates.end()),
                list_text(row.rates, "%.0f").c_str(),
                *std::min_element(row.cpu_us.begin(), row.cpu_us.end()),
                list_text(row.delivered, "%.0f").c_str(),
                static_cast<unsigned long long>(row.expected), row.notices.c_str());
  }
  std::fflush(stdout);

  // The second run: catching up while the live stream runs.
  struct catch_up_run {
    std::uint64_t behind = 0;  // events the log had committed when the session connected
    session_result session;
    double service_cpu_s = 0;
  };
  std::vector<catch_up_run> runs;
  session_result whole;
  process_memory live_memory;
  {
    harness::child_process replay(
        harness::replay_command(options.capture, upstream_port,
                                {"--port-file", (dir / "replay-live.port").string(), "--loop",
                                 "--rate", std::to_string(options.catch_up_rate)}),
        dir / "replay-live.log");
    wait_for_replay(replay, dir / "replay-live.port");
    auto service = setup.start();
    memory_sampler sampler(service.pid());
    wait_for_log(setup, service, 1);
    for (int i = 0; i < options.repeat; ++i) {
      catch_up_run run;
      run.behind = static_cast<std::uint64_t>(
          filled + metric_of(setup.metrics(), "tidemark_translator_log_events_appended_total"));
      const double cpu_before = cpu_seconds(service.pid());
      // Two seconds of the live stream after the hand-over go into the check too.
      run.session =
          read_session(session_socket, {"{\"cursor\":0}", true, 2, options.max_seconds, {}});
      run.service_cpu_s = cpu_seconds(service.pid()) - cpu_before;
      runs.push_back(std::move(run));
    }
    replay.kill();
    // The log read whole once the last event is published: it ends with the
    // last event any session got.
    settle_log(setup, service);
    whole = read_session(session_socket, {"{\"cursor\":0}", true, 0, options.max_seconds, {}});
    live_memory = sampler.stop();
    service.stop(SIGTERM, 60s);
  }
  const log_file_size live_file = log_file_size_of(dir / "log");

  std::printf(
      "\nCatch-up: the service restarted on that log, the replay going on from the log's end at "
      "%.0f frames/s (--loop); a session from cursor 0 connects while it runs and reads until 2 s "
      "after its live notice; runs: %d. Seconds to live = from the request to the live notice; "
      "catch-up events/s = events before the live notice / those seconds. Each session's events "
      "are checked against the log read whole from cursor 0 at the end (%llu events, time_us "
      "stepping back %llu times): missing = events of the log up to the session's last that it "
      "did not get, duplicates = events it got again, out of order = after an event the log "
      "holds later, not in log = events the log does not hold.\n\n",
      options.catch_up_rate, options.repeat, static_cast<unsigned long long>(whole.events),
      static_cast<unsigned long long>(time_steps_back(whole.keys)));
  std::printf(
      "| run | events behind | seconds to live | catch-up events/s | events delivered | missing "
      "| duplicates | out of order | not in log | service CPU %% of a core | notices other than "
      "live |\n"
      "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|\n");
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const auto& run = runs[i];
    const auto check = compare_with_log(run.session.keys, whole.keys);
    const double span = run.session.end_s - run.session.request_s;
    std::printf("| %zu | %llu | %.2f | %.0f | %llu | %llu | %llu | %llu | %llu | %.0f | %s |\n",
                i + 1, static_cast<unsigned long long>(run.behind), run.session.seconds_to_live(),
                run.session.replay_rate(), static_cast<unsigned long long>(run.session.events),
                static_cast<unsigned long long>(check.missing),
                static_cast<unsigned long long>(check.duplicates),
                static_cast<unsigned long long>(check.out_of_order),
                static_cast<unsigned long long>(check.not_in_log),
                span > 0 ? 100 * run.service_cpu_s / span : 0, notices_of(run.session).c_str());
  }
  std::printf("\nThe log read whole: notices other than live: %s\n", notices_of(whole).c_str());

  std::printf(
      "\nMemory of the two runs: the service's peak RSS (VmHWM), and the largest anonymous and "
      "file-backed resident sets sampled every 50 ms (file-backed: the log's pages, mapped "
      "from disk).\n\n"
      "| run | service peak RSS (VmHWM) | peak resident anonymous | peak resident file-backed | "
      "log data file on disk at its end |\n"
      "|---|---:|---:|---:|---:|\n");
  std::printf("| filling, then the replays | %.1f MiB | %.1f MiB | %.1f MiB | %s |\n",
              fill_memory.peak_mib, fill_memory.anon_mib, fill_memory.file_mib,
              mib_text(static_cast<double>(fill_file.allocated)).c_str());
  std::printf(
      "| restarted: catch-ups at %.0f frames/s, then the whole log read | %.1f MiB | %.1f MiB | "
      "%.1f MiB | %s |\n",
      options.catch_up_rate, live_memory.peak_mib, live_memory.anon_mib, live_memory.file_mib,
      mib_text(static_cast<double>(live_file.allocated)).c_str());
  std::fflush(stdout);
  return disk_row("filled (first run)", fill_file, fill_metrics);
}

// The event log mode: its cost, its disk use, replay from it and catch-up.
void bench_event_log(const bench_options& options, const capture_stats& stats,
                     std::uint64_t events) {
  auto disk_rows = bench_log_cost(options, stats, events);
  disk_rows.push_back(bench_log_replay(options));
  std::printf(
      "\nDisk use: the log's data file (`data.mdb`: its length, and the blocks it takes) and "
      "`tidemark_translator_log_bytes`, per event appended "
      "(`tidemark_translator_log_events_appended_total`); the log's other settings at their "
      "defaults%s.\n\n"
      "| log | events appended | events lost by the log | data file length | data file on "
      "disk | log_bytes metric | disk bytes/event | log_bytes/event |\n"
      "|---|---:|---:|---:|---:|---:|---:|---:|\n",
      options.log_retention_bytes
          ? (", retention_bytes " + std::to_string(*options.log_retention_bytes)).c_str()
          : "");
  for (const auto& row : disk_rows) std::fputs(row.c_str(), stdout);
  std::fflush(stdout);
}

// The bytes the WebSocket clients of a run read after their live notice,
// per event delivered; and their gap notices.
struct ws_traffic {
  double bytes_per_event = 0;
  std::uint64_t gaps = 0;
};

ws_traffic ws_traffic_of(const run_result& r) {
  std::uint64_t bytes = 0, events = 0;
  ws_traffic out;
  for (const auto& s : r.subscribers) {
    const auto* client = dynamic_cast<const ws_client*>(s.get());
    if (client == nullptr) continue;
    bytes += client->bytes();
    events += client->events();
    out.gaps += client->gaps();
  }
  out.bytes_per_event = events ? static_cast<double>(bytes) / static_cast<double>(events) : 0;
  return out;
}

// The latency percentile `p` (0 to 1) of every event of a run, or -1.
long long latency_percentile(const std::vector<std::int64_t>& sorted, double p) {
  if (sorted.empty()) return -1;
  return static_cast<long long>(
      sorted[static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1))]);
}

std::vector<std::int64_t> sorted_latencies(run_result& r) {
  std::vector<std::int64_t> all;
  for (auto& s : r.subscribers) {
    all.insert(all.end(), s->latencies_us().begin(), s->latencies_us().end());
  }
  std::sort(all.begin(), all.end());
  return all;
}

// The WebSocket mode: for each client count, uncompressed and with
// permessage-deflate, the best of `repeat` throughput runs and of `repeat`
// latency runs. The runs of one row are taken in turns with the other
// compression, so that a change in the machine's speed falls on both.
void bench_websocket(const bench_options& options, const capture_stats& stats,
                     std::uint64_t events) {
  std::printf(
      "WebSocket clients on loopback, live (no cursor), each reading one message at a time "
      "with tidemark-tail's client. Throughput: the replay sends all %llu frames as fast as the "
      "service reads. Each figure is the best of %d runs (events lost: the worst). Wire bytes "
      "per event: what each client's TCP connection brought after its live notice (frame "
      "headers and payloads as sent), per event it received. Service CPU per event divides by "
      "the %llu events translated, not by deliveries.\n\n",
      static_cast<unsigned long long>(stats.frames), options.repeat,
      static_cast<unsigned long long>(events));
  std::printf(
      "| clients | permessage-deflate | events/s per client (min / mean) | service CPU µs/event | "
      "service system calls/event (all / reads / writes) | wire bytes/event | client CPU "
      "µs/event | service peak RSS | events lost per client |\n"
      "|---:|---|---:|---:|---:|---:|---:|---:|---|\n");
  std::fflush(stdout);
  for (const int n : options.fanouts) {
    struct best {
      double min_rate = 0, mean_rate = 0;
      double service_cpu = 1e300, wire = 1e300, client_cpu = 1e300, rss = 1e300;
      std::string calls;  // of the run with the least service CPU
      lost_summary lost;
      std::string errors;
    } rows[2];
    for (int run = 0; run < options.repeat; ++run) {
      for (const bool deflate : {false, true}) {
        run_request request;
        request.subscribers = 0;
        request.websocket_clients = n;
        request.deflate = deflate;
        request.frames = stats.frames;
        request.expected = events;
        request.max_seconds = options.max_seconds;
        auto r = run_pipeline(options, request,
                              "websocket-" + std::to_string(n) + (deflate ? "-deflate" : ""));
        auto& row = rows[deflate ? 1 : 0];
        double min_rate = 1e300, sum_rate = 0, client_cpu = 0;
        for (const auto& s : r.subscribers) {
          min_rate = std::min(min_rate, s->rate());
          sum_rate += s->rate();
          client_cpu += s->cpu_s();
        }
        row.min_rate = std::max(row.min_rate, min_rate);
        row.mean_rate = std::max(row.mean_rate, sum_rate / n);
        if (per_event_us(r.service_cpu_s, events) < row.service_cpu) {
          row.service_cpu = per_event_us(r.service_cpu_s, events);
          row.calls = calls_per_event(r.service_calls, events);
        }
        row.wire = std::min(row.wire, ws_traffic_of(r).bytes_per_event);
        row.client_cpu = std::min(row.client_cpu,
                                  per_event_us(client_cpu, events * static_cast<std::uint64_t>(n)));
        row.rss = std::min(row.rss, r.service_rss_mib);
        const auto lost = lost_of(r, events);
        if (run == 0 || lost.total > row.lost.total) row.lost = lost;
        row.errors += errors_of(r);
      }
    }
    for (const bool deflate : {false, true}) {
      const auto& row = rows[deflate ? 1 : 0];
      std::printf("| %d | %s | %.0f / %.0f | %.2f | %s | %.0f | %.2f | %.1f MiB | %s%s |\n", n,
                  deflate ? "on" : "off", row.min_rate, row.mean_rate, row.service_cpu,
                  row.calls.c_str(), row.wire, row.client_cpu, row.rss,
                  row.lost.max == 0 ? "0 for each" : row.lost.per_subscriber.c_str(),
                  row.errors.c_str());
    }
    std::fflush(stdout);
  }

  if (options.latency_seconds <= 0) return;
  const auto frames = std::min<std::uint64_t>(
      stats.frames, static_cast<std::uint64_t>(options.latency_rate * options.latency_seconds));
  const auto expected = stats.events_before[frames];
  std::printf(
      "\nLatency: the replay sends %llu frames (%llu events) at %.0f frames/s. Latency = the "
      "client's wall-clock time (CLOCK_REALTIME) when its read returned the event, minus the "
      "event's time_us, the service's wall-clock time when it received the frame: both on this "
      "host's clock. The run with the lowest p99 of %d; CPU is the service's over that run.\n\n",
      static_cast<unsigned long long>(frames), static_cast<unsigned long long>(expected),
      options.latency_rate, options.repeat);
  std::printf(
      "| clients | permessage-deflate | p50 µs | p99 µs | max µs | service CPU %% of a core | "
      "service CPU µs/event | wire bytes/event | events lost per client |\n"
      "|---:|---|---:|---:|---:|---:|---:|---:|---|\n");
  std::fflush(stdout);
  for (const int n : options.fanouts) {
    std::string lines[2];
    long long best_p99[2] = {-1, -1};
    for (int run = 0; run < options.repeat; ++run) {
      for (const bool deflate : {false, true}) {
        run_request request;
        request.subscribers = 0;
        request.websocket_clients = n;
        request.deflate = deflate;
        request.rate = options.latency_rate;
        request.frames = frames;
        request.expected = expected;
        request.max_seconds = options.latency_seconds * 2 + 30;
        request.latency = true;
        auto r =
            run_pipeline(options, request,
                         "websocket-latency-" + std::to_string(n) + (deflate ? "-deflate" : ""));
        auto all = sorted_latencies(r);
        const long long p99 = latency_percentile(all, 0.99);
        const int i = deflate ? 1 : 0;
        if (best_p99[i] >= 0 && (p99 < 0 || p99 >= best_p99[i])) continue;
        best_p99[i] = p99;
        const auto lost = lost_of(r, expected);
        char line[512];
        std::snprintf(
            line, sizeof line, "| %d | %s | %lld | %lld | %lld | %.1f | %.2f | %.0f | %s%s |\n", n,
            deflate ? "on" : "off", latency_percentile(all, 0.5), p99,
            all.empty() ? -1LL : static_cast<long long>(all.back()),
            r.seconds > 0 ? 100 * r.service_cpu_s / r.seconds : 0,
            per_event_us(r.service_cpu_s, expected), ws_traffic_of(r).bytes_per_event,
            lost.max == 0 ? "0 for each" : lost.per_subscriber.c_str(), errors_of(r).c_str());
        lines[i] = line;
      }
    }
    std::fputs(lines[0].c_str(), stdout);
    std::fputs(lines[1].c_str(), stdout);
    std::fflush(stdout);
  }
}

bench_options parse_options(int argc, char** argv) {
  bench_options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << usage;
      std::exit(0);
    }
    if (arg == "--event-log") {
      options.event_log = true;
      continue;
    }
    if (arg == "--websocket") {
      options.websocket = true;
      continue;
    }
    if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value (see --help)");
    const std::string value = argv[++i];
    if (arg == "--frames") {
      options.frames = std::stoull(value);
    } else if (arg == "--seed") {
      options.seed = std::stoull(value);
    } else if (arg == "--capture") {
      options.capture = value;
    } else if (arg == "--subscribers") {
      options.fanouts.clear();
      std::stringstream list(value);
      for (std::string n; std::getline(list, n, ',');) {
        const int count = std::stoi(n);
        if (count < 1) throw std::invalid_argument("--subscribers: counts start at 1");
        options.fanouts.push_back(count);
      }
    } else if (arg == "--max-seconds") {
      options.max_seconds = std::stod(value);
    } else if (arg == "--latency-rate") {
      options.latency_rate = std::stod(value);
    } else if (arg == "--latency-seconds") {
      options.latency_seconds = std::stod(value);
    } else if (arg == "--broadcast-buffer") {
      options.broadcast_buffer = std::stoull(value);
    } else if (arg == "--redis-server") {
      options.redis_server = value;
    } else if (arg == "--redis-rate") {
      options.redis_rate = std::stod(value);
    } else if (arg == "--repeat") {
      options.repeat = std::stoi(value);
    } else if (arg == "--catch-up-events") {
      options.catch_up_events = std::stoull(value);
    } else if (arg == "--catch-up-rate") {
      options.catch_up_rate = std::stod(value);
    } else if (arg == "--log-collection") {
      options.log_collection = value;
    } else if (arg == "--log-retention-bytes") {
      options.log_retention_bytes = std::stoull(value);
    } else if (arg == "--work") {
      options.work = value;
    } else {
      throw std::invalid_argument("unknown option " + arg + " (see --help)");
    }
  }
  if (!options.redis_server.empty() && options.redis_rate <= 0) {
    throw std::invalid_argument("--redis-rate must be above 0");
  }
  if (options.latency_seconds > 0 && options.latency_rate <= 0) {
    throw std::invalid_argument("--latency-rate must be above 0");
  }
  if (options.repeat < 1) throw std::invalid_argument("--repeat must be at least 1");
  if (options.catch_up_events < 1)
    throw std::invalid_argument("--catch-up-events must be at least 1");
  if (options.catch_up_rate <= 0) throw std::invalid_argument("--catch-up-rate must be above 0");
  return options;
}

int run(int argc, char** argv) {
  bench_options options = parse_options(argc, argv);
  if (options.work.empty()) options.work = fs::temp_directory_path() / "tidemark-e2e-bench";
  fs::create_directories(options.work);
  if (options.capture.empty()) {
    options.capture = options.work / ("realistic-" + std::to_string(options.frames) + "-seed" +
                                      std::to_string(options.seed) + ".capture");
    if (!fs::exists(options.capture)) {
      const auto partial = fs::path(options.capture).concat(".partial");
      harness::child_process gen(
          {(harness::bin_dir() / "tidemark-replay").string(), "generate", partial.string(),
           "--frames", std::to_string(options.frames), "--seed", std::to_string(options.seed)},
          options.work / "generate.log");
      // A large capture takes a while; only a hung generator meets this limit.
      if (gen.wait_exit(std::chrono::hours(1)) != 0)
        throw std::runtime_error("capture generation failed:\n" + gen.log());
      fs::rename(partial, options.capture);
    }
  }
  const capture_stats stats = read_stats(options.capture);
  const std::uint64_t events = stats.events_before.back();
  if (events == 0) throw std::runtime_error(options.capture.string() + " yields no events");

  std::string command;
  for (int i = 0; i < argc; ++i) {
    if (i > 0) command += ' ';
    command += argv[i];
  }
  const double load_at_start = load_average();
  std::printf("### tidemark-e2e-bench\n\n");
  std::printf("- command: `%s`\n", command.c_str());
  std::printf("- capture: `%s`: %llu frames, %llu events, mean frame %.0f bytes (%.1f MB)\n",
              options.capture.c_str(), static_cast<unsigned long long>(stats.frames),
              static_cast<unsigned long long>(events),
              static_cast<double>(stats.bytes) / static_cast<double>(stats.frames),
              static_cast<double>(stats.bytes) / 1e6);
  std::printf(
      "- host: %u CPUs shared by the service, the replay and the subscriber threads; "
      "load average %.2f at start\n",
      std::thread::hardware_concurrency(), load_at_start);
  std::printf(
      "- system calls: %s\n",
      syscall_counter::available()
          ? "counted by perf stat on the kernel's tracepoints (raw_syscalls:sys_enter for all; "
            "reads: read, readv, recvfrom, recvmsg; writes: write, writev, sendto, sendmsg)"
          : "not counted (perf stat is not usable here)");
  std::printf(
      "- service: broadcast_buffer %s\n\n",
      options.broadcast_buffer ? std::to_string(*options.broadcast_buffer).c_str() : "default");
  std::fflush(stdout);

  if (options.event_log) {
    bench_event_log(options, stats, events);
    std::printf("\nload average %.2f at start, %.2f at end\n", load_at_start, load_average());
    return 0;
  }
  if (options.websocket) {
    bench_websocket(options, stats, events);
    std::printf("\nload average %.2f at start, %.2f at end\n", load_at_start, load_average());
    return 0;
  }

  std::printf(
      "Throughput: the replay sends all %llu frames as fast as the service reads. Per-event "
      "figures divide by the %llu events translated (not by deliveries).\n\n",
      static_cast<unsigned long long>(stats.frames), static_cast<unsigned long long>(events));
  std::printf(
      "| subscribers | events/s per subscriber (min / mean) | service CPU µs/event | service "
      "system calls/event (all / reads / writes) | service peak RSS | replay CPU µs/event | "
      "replay writes/event | subscriber CPU µs/event | events lost per subscriber |\n"
      "|---:|---:|---:|---:|---:|---:|---:|---:|---|\n");
  std::fflush(stdout);
  for (const int n : options.fanouts) {
    run_request request;
    request.subscribers = n;
    request.frames = stats.frames;
    request.expected = events;
    request.max_seconds = options.max_seconds;
    auto r = run_pipeline(options, request, "throughput-" + std::to_string(n));
    double min_rate = 1e300, sum_rate = 0, subscriber_cpu = 0;
    for (const auto& s : r.subscribers) {
      min_rate = std::min(min_rate, s->rate());
      sum_rate += s->rate();
      subscriber_cpu += s->cpu_s();
    }
    const auto lost = lost_of(r, events);
    std::printf("| %d | %.0f / %.0f | %.2f | %s | %.1f MiB | %.2f | %s | %.2f | %s%s |\n", n,
                min_rate, sum_rate / n, per_event_us(r.service_cpu_s, events),
                calls_per_event(r.service_calls, events).c_str(), r.service_rss_mib,
                per_event_us(r.replay_cpu_s, events),
                writes_per_event(r.replay_calls, events).c_str(),
                per_event_us(subscriber_cpu, events * static_cast<std::uint64_t>(n)),
                lost.max == 0 ? "0 for each" : lost.per_subscriber.c_str(), errors_of(r).c_str());
    std::fflush(stdout);
  }

  if (!options.redis_server.empty()) {
    const double offered =
        options.redis_rate * static_cast<double>(events) / static_cast<double>(stats.frames);
    std::printf(
        "\nRedis sink: the replay sends all %llu frames at a steady %.0f frames/s (%.0f events/s) "
        "and the service writes every event to a private redis-server (Unix socket, no "
        "persistence) while the IPC subscribers read. Rate into Redis = entries / seconds from "
        "the replay's start until the last entry was in the stream. A sink that falls more than "
        "the bus holds behind stops writing until a restart: then entries fall short of "
        "events.\n\n",
        static_cast<unsigned long long>(stats.frames), options.redis_rate, offered);
    std::printf(
        "| IPC subscribers | events/s into Redis | service CPU µs/event | Redis CPU µs/event | "
        "service peak RSS | entries in Redis / events | events lost per IPC subscriber |\n"
        "|---:|---:|---:|---:|---:|---|---|\n");
    std::fflush(stdout);
    for (const int n : options.fanouts) {
      run_request request;
      request.subscribers = n;
      request.rate = options.redis_rate;
      request.frames = stats.frames;
      request.expected = events;
      request.max_seconds = static_cast<double>(stats.frames) / options.redis_rate * 2 + 30;
      request.redis = true;
      auto r = run_pipeline(options, request, "redis-" + std::to_string(n));
      const auto lost = lost_of(r, events);
      std::printf("| %d | %.0f | %.2f | %.2f | %.1f MiB | %llu / %llu | %s%s |\n", n,
                  r.redis_seconds > 0 ? static_cast<double>(r.redis_entries) / r.redis_seconds : 0,
                  per_event_us(r.service_cpu_s, events), per_event_us(r.redis_cpu_s, events),
                  r.service_rss_mib, static_cast<unsigned long long>(r.redis_entries),
                  static_cast<unsigned long long>(events),
                  lost.max == 0 ? "0 for each" : lost.per_subscriber.c_str(), errors_of(r).c_str());
      std::fflush(stdout);
    }
  }

  if (options.latency_seconds > 0) {
    const auto frames = std::min<std::uint64_t>(
        stats.frames, static_cast<std::uint64_t>(options.latency_rate * options.latency_seconds));
    const auto expected = stats.events_before[frames];
    std::printf(
        "\nLatency: the replay sends %llu frames (%llu events) at %.0f frames/s. Latency = the "
        "subscriber's wall-clock time (CLOCK_REALTIME) when its read returned the event, minus "
        "the event's time_us, the service's wall-clock time when it received the frame: both on "
        "this host's clock. CPU is the service's over the run.\n\n",
        static_cast<unsigned long long>(frames), static_cast<unsigned long long>(expected),
        options.latency_rate);
    std::printf(
        "| subscribers | p50 µs | p99 µs | max µs | service CPU %% of a core | service CPU "
        "µs/event | service system calls/event (all / reads / writes) | events lost per "
        "subscriber |\n"
        "|---:|---:|---:|---:|---:|---:|---:|---|\n");
    std::fflush(stdout);
    for (const int n : options.fanouts) {
      run_request request;
      request.subscribers = n;
      request.rate = options.latency_rate;
      request.frames = frames;
      request.expected = expected;
      request.max_seconds = options.latency_seconds * 2 + 30;
      request.latency = true;
      auto r = run_pipeline(options, request, "latency-" + std::to_string(n));
      auto all = sorted_latencies(r);
      const auto lost = lost_of(r, expected);
      std::printf("| %d | %lld | %lld | %lld | %.1f | %.2f | %s | %s%s |\n", n,
                  latency_percentile(all, 0.5), latency_percentile(all, 0.99),
                  all.empty() ? -1LL : static_cast<long long>(all.back()),
                  r.seconds > 0 ? 100 * r.service_cpu_s / r.seconds : 0,
                  per_event_us(r.service_cpu_s, expected),
                  calls_per_event(r.service_calls, expected).c_str(),
                  lost.max == 0 ? "0 for each" : lost.per_subscriber.c_str(), errors_of(r).c_str());
      std::fflush(stdout);
    }
  }
  std::printf("\nload average %.2f at start, %.2f at end\n", load_at_start, load_average());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::invalid_argument& e) {
    std::cerr << "tidemark-e2e-bench: " << e.what() << "\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "tidemark-e2e-bench: " << e.what() << "\n";
    return 1;
  }
}
