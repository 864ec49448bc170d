// The runtime's worker threads, the start of the long-running tasks with the
// report of how each ended, and the wait for the first task end or signal.
#include "supervisor.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <random>
#include <string_view>

#include "logging.hpp"

namespace tidemark::translator {
namespace {

namespace asio = boost::asio;

// Blocks SIGINT and SIGTERM in the calling thread; the destructor restores
// the previous mask. Threads started meanwhile inherit the blocked set.
class stop_signals_blocked {
 public:
  // SIG_BLOCK adds the two signals to whatever the thread already blocks and saves the old mask
  // whole, so the destructor can put exactly that mask back.
  stop_signals_blocked() {
    sigset_t set;
    ::sigemptyset(&set);
    ::sigaddset(&set, SIGINT);
    ::sigaddset(&set, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &set, &saved_);
  }
  ~stop_signals_blocked() { ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

 private:
  sigset_t saved_;
};

// A write may take only part of the text, so the loop drops what was written and goes on. An
// interrupted write is retried; another error, or a zero result, ends the attempt silently.
void write_stderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Rethrowing is the only way to look inside an exception_ptr; `failure` must not be null.
std::string failure_description(const std::string& task, std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return "task " + task + " panicked: " + e.what();
  } catch (...) {
    return "task " + task + " panicked: unknown exception";
  }
}

stop_reason signal_reason(stop_reason::kind what) {
  stop_reason reason;
  reason.what = what;
  return reason;
}

// Codes of the system category are errno values and go through os_error_text; other categories,
// such as Boost.Asio's own, bring their message with them.
std::string signal_error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return os_error_text(ec.value());
  return ec.message();
}

}  // namespace

// ---- runtime ---------------------------------------------------------------

namespace {
// Zero asks for one worker per hardware thread. hardware_concurrency may itself return 0 when it
// cannot tell, so the result is at least 1.
unsigned worker_count(unsigned requested) {
  if (requested != 0) return requested;
  return std::max(1u, std::thread::hardware_concurrency());
}
}  // namespace

runtime::runtime(unsigned threads) : io_(static_cast<int>(worker_count(threads))) {
  threads = worker_count(threads);
  // Without this work guard a worker's run() would return at once, as no task has been spawned
  // yet.
  work_.emplace(io_.get_executor());
  // Must come before the threads start: they inherit the mask, so the kernel delivers these
  // signals to a thread that leaves them unblocked.
  stop_signals_blocked blocked;
  try {
    threads_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  } catch (...) {
    // The destructor does not run when a constructor throws, and destroying a joinable std::thread
    // terminates the process, so the workers already started are joined here.
    stop();
    throw;
  }
}

runtime::~runtime() {
  stop();
}

// Workers finish the handler they are in and return; handlers still queued do not run. A second
// call finds nothing joinable and does no harm. Not to be called from a worker, which would then
// join itself.
void runtime::stop() {
  work_.reset();
  io_.stop();
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
}

// ---- supervisor --------------------------------------------------------------

// The watched events, one slot each: the tasks in start order, then SIGINT,
// then SIGTERM. Written from worker threads, read by the waiting thread.
struct supervisor::shared {
  std::mutex mutex;
  std::condition_variable ready;
  // The two signal slots exist even before start(), so the index arithmetic from the end of the
  // vector cannot underflow.
  std::vector<std::optional<stop_reason>> slots = std::vector<std::optional<stop_reason>>(2);

  void report(std::size_t slot, stop_reason reason) {
    {
      std::lock_guard lock(mutex);
      // The first report for a slot stays; later ones are dropped.
      if (slot >= slots.size() || slots[slot]) return;
      slots[slot] = std::move(reason);
    }
    ready.notify_all();
  }
};

// Two sets rather than one, so that each signal has its own wait and can be installed at a
// different moment.
struct supervisor::signals {
  explicit signals(asio::io_context& io) : sigint(io), sigterm(io) {}
  asio::signal_set sigint;
  asio::signal_set sigterm;
};

supervisor::supervisor(runtime& rt)
    : rt_(rt),
      shared_(std::make_shared<shared>()),
      signals_(std::make_unique<signals>(rt.context())) {}

// The signal sets go first: their destruction puts back the default actions.
supervisor::~supervisor() {
  signals_.reset();
}

void supervisor::start(std::vector<named_task> tasks) {
  {
    std::lock_guard lock(shared_->mutex);
    // Sized before the first spawn, since a task may end on a worker while the loop is still
    // starting others. Three tasks give five slots: 0 to 2 for the tasks, 3 for SIGINT, 4 for
    // SIGTERM. Earlier reports are wiped and the signal slots move, so this has to precede
    // watch_sigterm() and wait().
    shared_->slots.assign(tasks.size() + 2, std::nullopt);
  }
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    // The body function lives in the spawned coroutine's frame, so a body
    // that refers to its own captures stays valid for the task's whole life.
    asio::co_spawn(
        rt_.context(), [body = std::move(tasks[i].body)]() { return body(); },
        [shared = shared_, slot = i, name = tasks[i].name](std::exception_ptr failure,
                                                           task_result result) {
          stop_reason reason;
          reason.task = name;
          if (failure) {
            reason.what = stop_reason::kind::task_failed;
            reason.err = failure_description(name, failure);
            // Written at once, because wait() returns a single reason and may pick another slot's.
            write_stderr(reason.err + "\n");
          } else if (result) {
            reason.what = stop_reason::kind::task_error;
            reason.err = result->message();
          } else {
            reason.what = stop_reason::kind::task_returned;
          }
          shared->report(slot, std::move(reason));
        });
  }
}

void supervisor::watch_sigterm() {
  boost::system::error_code ec;
  signals_->sigterm.add(SIGTERM, ec);
  if (ec) {
    throw service_error(signal_error_text(ec)).context("install the SIGTERM handler");
  }
  std::size_t slot;
  {
    std::lock_guard lock(shared_->mutex);
    slot = shared_->slots.size() - 1;
  }
  signals_->sigterm.async_wait(
      [shared = shared_, slot](const boost::system::error_code& error, int) {
        // Destroying the signal set completes the wait with an error, which must not count as a
        // signal.
        if (!error) shared->report(slot, signal_reason(stop_reason::kind::sigterm));
      });
}

stop_reason supervisor::wait() {
  std::unique_lock lock(shared_->mutex);
  const std::size_t count = shared_->slots.size();
  lock.unlock();

  boost::system::error_code ec;
  signals_->sigint.add(SIGINT, ec);
  if (ec) {
    // Not fatal: the service still stops on SIGTERM or a task's end.
    log_warn(log_target::service, "SIGINT handler could not be installed",
             {display_field("err", signal_error_text(ec))});
  } else {
    signals_->sigint.async_wait(
        [shared = shared_, slot = count - 2](const boost::system::error_code& error, int) {
          if (!error) shared->report(slot, signal_reason(stop_reason::kind::sigint));
        });
  }

  // A random starting slot keeps the order of the slots from deciding which event wins when
  // several are filled. With a count of 5 and a start at 3, the scan visits 3, 4, 0, 1, 2.
  std::minstd_rand random(std::random_device{}());
  lock.lock();
  for (;;) {
    const std::size_t first = random() % count;
    for (std::size_t k = 0; k < count; ++k) {
      auto& slot = shared_->slots[(first + k) % count];
      if (slot) {
        // Copied, so the slot stays filled and logging can run without the mutex.
        stop_reason reason = *slot;
        lock.unlock();
        log_stop_reason(reason);
        return reason;
      }
    }
    // The scan and the wait share one lock, so a report cannot slip in between unnoticed; a
    // spurious wakeup only causes another scan.
    shared_->ready.wait(lock);
  }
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
