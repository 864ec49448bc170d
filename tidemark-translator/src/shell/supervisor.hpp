// The runtime and the task supervisor: two io_contexts, the workers' (one
// thread per CPU the process may use) and the data path's (one thread), the
// long-running tasks started on them, and the wait for the first task to end
// or the first SIGINT or SIGTERM.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "service_error.hpp"

namespace tidemark::translator {

// The CPUs a cgroup v2 "cpu.max" text allows: none for "max <period>" (no
// quota) or for text that is not a quota; otherwise quota / period rounded
// up, at least 1.
std::optional<unsigned> cpu_quota_cpus(std::string_view cpu_max);

// The process's cgroup v2 path ("/system.slice/x.service") from the text of
// /proc/self/cgroup, or none when it has no v2 entry.
std::optional<std::string> cgroup_v2_path(std::string_view proc_self_cgroup);

// The worker count when none is asked for: the CPUs in the process's
// affinity mask, further limited by the CPU quota of its cgroup and of every
// cgroup above it, at least 1.
unsigned default_worker_count();

// The io_context and its worker threads, and the data path: a second
// io_context run by one thread of its own, for the tasks that read, translate
// and fan out events. Those tasks hand work to each other all the time; on
// one thread that costs a queue push, where between threads every hand-over
// would wake a sleeping thread through the kernel. The threads keep SIGINT
// and SIGTERM blocked, so those signals reach the main thread: before a
// handler is installed their default action ends the process at once.
class runtime {
 public:
  // Starts `threads` workers, or default_worker_count() when 0. Throws std::exception
  // when the operating system refuses the event queue or a thread.
  explicit runtime(unsigned threads = 0);
  ~runtime();
  runtime(const runtime&) = delete;
  runtime& operator=(const runtime&) = delete;

  boost::asio::io_context& context() { return io_; }
  boost::asio::io_context& data_path() { return data_path_; }
  std::size_t thread_count() const { return threads_.size(); }

  // Stops both io_contexts and joins their threads. Every task is dropped
  // where it waits; a blocking call already under way on a thread is waited
  // for.
  // Idempotent.
  void stop();

 private:
  const unsigned workers_;  // before io_, which is sized by it
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  boost::asio::io_context data_path_{1};  // run by one thread: no locking between its handlers
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>
      data_path_work_;
  std::thread data_path_thread_;
};

// A long-running task: its name in log lines and a function that makes its
// body. The body returns success, an error, or lets an exception escape (a
// failure of the task).
struct named_task {
  std::string name;
  std::function<boost::asio::awaitable<task_result>()> body;
  bool on_data_path = false;  // runs on the data path rather than the workers
};

// Why the wait ended.
struct stop_reason {
  enum class kind { task_returned, task_error, task_failed, sigint, sigterm };
  kind what = kind::sigint;
  std::string task;  // the task's name, for the three task kinds
  std::string err;   // the error's top-level message, or the failure's description
};

// Logs the line for `reason` under the service's target.
void log_stop_reason(const stop_reason& reason);

// The process exit status after the wait ended for `reason`: 1 when a task
// failed (an error or a panic), so that a supervisor restarting on failure
// brings the service back; 0 for a signal and for a task that returned
// success.
int exit_status(const stop_reason& reason);

// The events a supervisor watches, one slot each: the tasks in start order, then SIGINT, then
// SIGTERM. Reported from any thread, waited for by one. When several are ready together the
// choice is fixed: the first one that exits 1 (a task's error or panic), else the first in slot
// order, so a task failing while a SIGTERM arrives always exits 1.
class stop_events {
 public:
  // Empties every slot and makes `count` of them.
  void reset(std::size_t count);
  std::size_t size();

  // Records `reason` in `slot` unless that slot already holds one, and wakes the waiter.
  void report(std::size_t slot, stop_reason reason);

  // Blocks until at least one slot is filled and returns the chosen one.
  stop_reason wait();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<std::optional<stop_reason>> slots_ = std::vector<std::optional<stop_reason>>(2);
};

// Starts tasks, watches SIGTERM and SIGINT, and waits for the first of the
// watched events. Used from one thread (the main thread); the events are
// reported from the runtime's threads. Destroy it before the runtime.
class supervisor {
 public:
  explicit supervisor(runtime& rt);
  ~supervisor();
  supervisor(const supervisor&) = delete;
  supervisor& operator=(const supervisor&) = delete;

  // Starts every task on the worker threads, or on the data path when it
  // asks for it, in the given order, without waiting for any of them to do
  // anything. Call once.
  void start(std::vector<named_task> tasks);

  // Installs the SIGTERM handler. Throws service_error carrying the operating
  // system's message when it is refused.
  void watch_sigterm();

  // Installs the SIGINT handler, then blocks until a task ends or a watched
  // signal arrives, logs which it was and returns it. Of events ready
  // together a task's failure wins (see stop_events). The handlers stay
  // installed until the supervisor is destroyed, so a later signal has no
  // effect.
  stop_reason wait();

 private:
  runtime& rt_;
  std::shared_ptr<stop_events> events_;
  struct signals;
  std::unique_ptr<signals> signals_;
};

}  // namespace tidemark::translator
