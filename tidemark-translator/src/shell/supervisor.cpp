// The runtime's threads (as many workers as the CPUs the process may use, and
// the data path's one), the start of the long-running tasks with the report
// of how each ended, and the wait for the first task end or signal.
#include "supervisor.hpp"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <cerrno>
#include <charconv>
#include <exception>
#include <limits>
#include <string_view>

#include "file_io.hpp"
#include "logging.hpp"

namespace tidemark::translator {
namespace {

namespace asio = boost::asio;

// Blocks SIGINT and SIGTERM in the calling thread; the destructor restores
// the previous mask. Threads started meanwhile inherit the blocked set.
class stop_signals_blocked {
 public:
  stop_signals_blocked() {
    sigset_t set;
    ::sigemptyset(&set);
    ::sigaddset(&set, SIGINT);
    ::sigaddset(&set, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &set, &saved_);
  }
  ~stop_signals_blocked() { ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

 private:
  // The mask as it was before the constructor. Restoring it whole, rather than unblocking the two
  // signals, keeps a signal blocked that the caller had blocked already.
  sigset_t saved_;
};

std::string failure_description(const std::string& task, std::exception_ptr failure) {
  return "task " + task + " panicked: " + exception_text(failure);
}

// Leaves task and err empty; log_stop_reason reads neither for a signal.
stop_reason signal_reason(stop_reason::kind what) {
  stop_reason reason;
  reason.what = what;
  return reason;
}

}  // namespace

// ---- runtime ---------------------------------------------------------------

std::optional<unsigned> cpu_quota_cpus(std::string_view cpu_max) {
  const auto space = cpu_max.find(' ');
  // The empty text read_text gives for an unreadable file has no space either, so it ends here as
  // no quota.
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view quota_text = cpu_max.substr(0, space);
  std::string_view period_text = cpu_max.substr(space + 1);
  // A trailing newline must go first, as number rejects text with anything after the digits.
  while (!period_text.empty() && (period_text.back() == '\n' || period_text.back() == ' '))
    period_text.remove_suffix(1);
  // Takes the text only if all of it is one number that fits 64 bits, so "max" gives nothing, and
  // so does an overflowing value.
  const auto number = [](std::string_view text) -> std::optional<std::uint64_t> {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
  };
  const auto quota = number(quota_text);
  const auto period = number(period_text);
  if (!quota || !period || *period == 0) return std::nullopt;
  // Rounds up without adding to the quota, which could overflow: "150000 100000" gives 1 + 1 = 2,
  // "50000 100000" gives 0 + 1 = 1.
  const std::uint64_t cpus = *quota / *period + (*quota % *period != 0);
  // The lower bound matters for a quota of 0, the upper one keeps the cast from cutting off high
  // bits.
  return static_cast<unsigned>(
      std::clamp<std::uint64_t>(cpus, 1, std::numeric_limits<unsigned>::max()));
}

std::optional<std::string> cgroup_v2_path(std::string_view proc_self_cgroup) {
  while (!proc_self_cgroup.empty()) {
    const auto end = proc_self_cgroup.find('\n');
    // On a last line without a newline, end is npos and substr takes the rest, so that line is
    // still checked.
    const std::string_view line = proc_self_cgroup.substr(0, end);
    // Dropping three characters keeps the slash: "0::/system.slice/x.service" gives
    // "/system.slice/x.service".
    if (line.starts_with("0::/")) return std::string(line.substr(3));
    if (end == std::string_view::npos) break;
    proc_self_cgroup.remove_prefix(end + 1);
  }
  return std::nullopt;
}

namespace {

// The file's text, or nothing when it cannot be read: no such limit then.
std::string read_text(const std::string& path) {
  auto text = read_file(path);
  return text ? std::move(*text) : std::string();
}

// The CPUs the cgroups of the process allow: a quota anywhere on the way up
// to the root limits everything below it.
std::optional<unsigned> cgroup_cpu_limit() {
  auto path = cgroup_v2_path(read_text("/proc/self/cgroup"));
  if (!path) return std::nullopt;
  std::optional<unsigned> limit;
  // From "/a/b" this reads the cpu.max of "/a/b", "/a" and then "", the root, where rfind finds no
  // slash and the loop ends. A path of "/" stops after one read, as it names the root already.
  for (;;) {
    if (auto cpus = cpu_quota_cpus(read_text("/sys/fs/cgroup" + *path + "/cpu.max"))) {
      // The tightest quota wins: 4 CPUs on the inner cgroup and 2 on its parent give 2.
      limit = std::min(limit.value_or(*cpus), *cpus);
    }
    const auto slash = path->rfind('/');
    if (slash == std::string::npos || path->size() <= 1) break;
    path->resize(slash);
  }
  return limit;
}

unsigned affinity_cpu_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    if (const int n = CPU_COUNT(&set); n > 0) return static_cast<unsigned>(n);
  }
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1.
  return std::max(1u, std::thread::hardware_concurrency());
}

unsigned worker_count(unsigned requested) {
  return requested != 0 ? requested : default_worker_count();
}

}  // namespace

unsigned default_worker_count() {
  unsigned cpus = affinity_cpu_count();
  // With 8 CPUs in the mask and a quota of "250000 100000", which rounds up to 3, the result is 3.
  if (auto limit = cgroup_cpu_limit()) cpus = std::min(cpus, *limit);
  return std::max(1u, cpus);
}

runtime::runtime(unsigned threads)
    : workers_(worker_count(threads)), io_(static_cast<int>(workers_)) {
  // The work guards must exist before the threads start: run() returns at once on a context with
  // nothing to do, and its thread would end.
  work_.emplace(io_.get_executor());
  data_path_work_.emplace(data_path_.get_executor());
  stop_signals_blocked blocked;
  try {
    threads_.reserve(workers_);
    for (unsigned i = 0; i < workers_; ++i) threads_.emplace_back([this] { io_.run(); });
    data_path_thread_ = std::thread([this] { data_path_.run(); });
  } catch (...) {
    // The destructor does not run when the constructor throws, and destroying a joinable
    // std::thread terminates the process, so the threads already started are joined here.
    stop();
    throw;
  }
}

runtime::~runtime() {
  stop();
}

void runtime::stop() {
  work_.reset();
  data_path_work_.reset();
  // Both contexts are stopped before any join, so their threads wind down together. Do not call
  // this from one of those threads: a thread cannot join itself.
  io_.stop();
  data_path_.stop();
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  if (data_path_thread_.joinable()) data_path_thread_.join();
}

// ---- supervisor --------------------------------------------------------------

void stop_events::reset(std::size_t count) {
  std::lock_guard lock(mutex_);
  slots_.assign(count, std::nullopt);
}

std::size_t stop_events::size() {
  std::lock_guard lock(mutex_);
  return slots_.size();
}

void stop_events::report(std::size_t slot, stop_reason reason) {
  {
    std::lock_guard lock(mutex_);
    // The first report in a slot stands; a slot beyond the current count is ignored.
    if (slot >= slots_.size() || slots_[slot]) return;
    slots_[slot] = std::move(reason);
  }
  ready_.notify_all();
}

stop_reason stop_events::wait() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Points into slots_, which is valid because the mutex is held until the reason has been
    // copied out.
    const std::optional<stop_reason>* chosen = nullptr;
    for (const auto& slot : slots_) {
      if (!slot) continue;
      // A failure returns at once, even past an earlier filled slot: with slot 0 returned and slot
      // 2 in error, slot 2 is chosen.
      if (exit_status(*slot) != 0) return *slot;
      if (!chosen) chosen = &slot;
    }
    if (chosen) return **chosen;
    // Releases the mutex while asleep. The slots are scanned again after each wake-up, so a
    // spurious one does no harm.
    ready_.wait(lock);
  }
}

// Two sets rather than one, because the handlers are installed at different times: SIGTERM by
// watch_sigterm, SIGINT by wait.
struct supervisor::signals {
  explicit signals(asio::io_context& io) : sigint(io), sigterm(io) {}
  asio::signal_set sigint;
  asio::signal_set sigterm;
};

supervisor::supervisor(runtime& rt)
    : rt_(rt),
      events_(std::make_shared<stop_events>()),
      signals_(std::make_unique<signals>(rt.context())) {}

// The signal sets go first: their destruction puts back the default actions.
supervisor::~supervisor() {
  // This also cancels the pending waits, whose handlers then get an error and report nothing. They
  // share ownership of the events, so they may run after the supervisor is gone.
  signals_.reset();
}

void supervisor::start(std::vector<named_task> tasks) {
  // Three tasks make five slots: 0 to 2 for the tasks, 3 for SIGINT, 4 for SIGTERM. Call this
  // before watch_sigterm, which takes its slot number from the size set here.
  events_->reset(tasks.size() + 2);
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    // The body function lives in the spawned coroutine's frame, so a body
    // that refers to its own captures stays valid for the task's whole life.
    auto& context = tasks[i].on_data_path ? rt_.data_path() : rt_.context();
    asio::co_spawn(
        context, [body = std::move(tasks[i].body)]() { return body(); },
        [events = events_, slot = i, name = tasks[i].name](std::exception_ptr failure,
                                                           task_result result) {
          stop_reason reason;
          reason.task = name;
          // Checked before the result, which means nothing when an exception escaped the body.
          if (failure) {
            reason.what = stop_reason::kind::task_failed;
            reason.err = failure_description(name, failure);
            // Written here for each failed task, since wait logs only the one event it chooses.
            write_all(STDERR_FILENO, reason.err + "\n");
          } else if (!result) {
            reason.what = stop_reason::kind::task_error;
            reason.err = result.error().message();
          } else {
            reason.what = stop_reason::kind::task_returned;
          }
          events->report(slot, std::move(reason));
        });
  }
}

void supervisor::watch_sigterm() {
  boost::system::error_code ec;
  signals_->sigterm.add(SIGTERM, ec);
  if (ec) {
    throw service_error(error_code_text(ec)).context("install the SIGTERM handler");
  }
  // The last slot, fixed at this moment; a later reset to another count would leave the handler
  // with the wrong one.
  const std::size_t slot = events_->size() - 1;
  signals_->sigterm.async_wait(
      [events = events_, slot](const boost::system::error_code& error, int) {
        if (!error) events->report(slot, signal_reason(stop_reason::kind::sigterm));
      });
}

stop_reason supervisor::wait() {
  // Without a start, the two slots stop_events begins with are still there, so count - 2 is 0 and
  // does not wrap.
  const std::size_t count = events_->size();

  boost::system::error_code ec;
  signals_->sigint.add(SIGINT, ec);
  if (ec) {
    // Not fatal: the service still stops on SIGTERM or a task's end.
    log_warn(log_target::service, "SIGINT handler could not be installed",
             {display_field("err", error_code_text(ec))});
  } else {
    signals_->sigint.async_wait(
        [events = events_, slot = count - 2](const boost::system::error_code& error, int) {
          if (!error) events->report(slot, signal_reason(stop_reason::kind::sigint));
        });
  }

  // Slots keep what was reported, so a task that ended or a SIGTERM that came before this call is
  // returned at once.
  stop_reason reason = events_->wait();
  log_stop_reason(reason);
  return reason;
}

int exit_status(const stop_reason& reason) {
  switch (reason.what) {
    case stop_reason::kind::task_error:
    case stop_reason::kind::task_failed:
      return 1;
    case stop_reason::kind::task_returned:
    case stop_reason::kind::sigint:
    case stop_reason::kind::sigterm:
      return 0;
  }
  // Reached only by a value outside the enumeration, which counts as a failure.
  return 1;
}

void log_stop_reason(const stop_reason& reason) {
  constexpr auto target = log_target::service;
  switch (reason.what) {
    case stop_reason::kind::task_returned:
      log_info(target, "task returned Ok", {text_field("task", reason.task)});
      break;
    case stop_reason::kind::task_error:
      log_error(target, "task exited with error",
                {text_field("task", reason.task), display_field("err", reason.err)});
      break;
    case stop_reason::kind::task_failed:
      log_error(target, "task panicked or was cancelled",
                {text_field("task", reason.task), display_field("err", reason.err)});
      break;
    case stop_reason::kind::sigint:
      log_info(target, "SIGINT received, shutting down");
      break;
    case stop_reason::kind::sigterm:
      log_info(target, "SIGTERM received, shutting down");
      break;
  }
}

}  // namespace tidemark::translator
