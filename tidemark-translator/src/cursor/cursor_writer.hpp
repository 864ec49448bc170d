// The one writer of the cursor file for the life of the upstream loop: a
// thread of its own makes every write, periodic and final, so that no fsync
// ever runs on the data path, and a session waits for its last write as for
// any other asynchronous operation.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/prefer.hpp>

namespace tidemark::translator {

// Writes the cursor file, one write at a time and in the order handed over:
//   - periodic writes: a number handed over while a write is under way
//     replaces any older one still waiting; the outcome is logged;
//   - a catch-up: while one is set, once a period passes without a hand-over
//     or a due check, the writer writes on its own whatever the catch-up's
//     target gives, if the file does not hold it yet;
//   - settling: completes a waiting operation once everything handed over
//     before it is written, after writing a final number the file does not
//     hold yet, if one is asked for (only a failure of it is logged).
// A number the file holds already, from the last successful write, is not
// written again.
//
// Threads: every member function may be called from any thread. Completions
// run on the executor associated with their handler (by default the one
// given at construction), never on the writer's thread.
//
// Lifetime: destroying the writer first finishes what it was handed. When
// the execution context of the executor given at construction is torn down
// while the writer lives (the loop's coroutine is dropped at shutdown), the
// context stops the thread first, after the writes handed over: a thread
// that posted a completion into a context being torn down would race it.
// If no thread can be started, the writes are made on the caller's thread.
class cursor_writer {
 public:
  using write_function = std::function<std::error_code(const std::filesystem::path&, std::int64_t)>;
  using target_function = std::function<std::optional<std::int64_t>()>;
  using steady = std::chrono::steady_clock;

  // Starts the thread. `write` is write_cursor; tests pass their own.
  cursor_writer(boost::asio::any_io_executor executor, std::filesystem::path path,
                write_function write = {});
  ~cursor_writer();
  cursor_writer(const cursor_writer&) = delete;
  cursor_writer& operator=(const cursor_writer&) = delete;

  // A periodic write of `seq`.
  void hand_over(std::int64_t seq);

  // A due check found nothing to write: the catch-up waits a whole period
  // again.
  void checked();

  // From now on, once `period` passes without a hand-over or a due check,
  // writes what `target` gives (called with the writer's lock held: it must
  // be quick and take no lock of the writer's) unless the file holds it.
  // Replaces a catch-up already set.
  void catch_up(target_function target, steady::duration period);

  // No catch-up from now on; `target` is never called again once this
  // returns.
  void end_catch_up();

  // The number last written successfully, and whether the last attempt
  // failed.
  std::optional<std::int64_t> written() const;
  bool last_failed() const;

  // Completes once every write handed over before is done; with a
  // `final_target`, then writes what it gives (called on the writer's
  // thread, with its lock held, once the writes before are done) unless it
  // gives none or the file holds it. Signature void(). Not cancellable.
  template <class Token>
  auto async_settle(target_function final_target, Token&& token) {
    return boost::asio::async_initiate<Token, void()>(
        [this](auto handler, target_function target) {
          auto ex = boost::asio::get_associated_executor(handler, executor_);
          settle_job job{std::move(target), std::move(handler),
                         boost::asio::prefer(ex, boost::asio::execution::outstanding_work.tracked)};
          start_settle(std::move(job));
        },
        token, std::move(final_target));
  }

 private:
  class registry;

  struct settle_job {
    target_function final_target;  // empty: nothing of its own to write
    boost::asio::any_completion_handler<void()> handler;
    // Keeps the handler's execution context from running out of work
    // while the job waits.
    boost::asio::any_io_executor work;
  };

  void start_settle(settle_job job);
  // The thread's body, and the part of it the registry and the destructor
  // share: finishes what was handed over, then joins the thread.
  void run();
  void stop_thread();

  // With the lock held: restarts the catch-up period.
  void restart_period();
  // With the lock held: writes `seq` unless the file holds it, releasing the
  // lock meanwhile. Logs the outcome as a periodic write.
  void write_periodic(std::int64_t seq, std::unique_lock<std::mutex>& lock);
  // With the lock held: the final write of a settle, then its completion.
  void finish_settle(settle_job job, std::unique_lock<std::mutex>& lock);
  // With the lock held: everything waiting, in order (on the caller's
  // thread when there is no writer thread).
  void drain(std::unique_lock<std::mutex>& lock);

  const boost::asio::any_io_executor executor_;
  const std::filesystem::path path_;
  const write_function write_;
  registry& registry_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::int64_t> waiting_;  // the periodic write to make next
  std::deque<settle_job> settles_;
  target_function catch_up_;                 // empty: no catch-up
  steady::duration period_{};                // of the catch-up
  steady::time_point catch_up_at_ = steady::time_point::max();
  std::optional<std::int64_t> written_;
  bool last_failed_ = false;
  bool stopping_ = false;
  bool thread_running_ = false;  // false: writes run on the caller's thread
  std::thread thread_;
};

}  // namespace tidemark::translator
