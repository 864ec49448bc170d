// The cursor writer's thread, its queue of periodic and settling writes, and
// the registry that stops the thread before its execution context goes.
#include "cursor_writer.hpp"

#include <algorithm>
#include <vector>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

#include "cursor_file.hpp"
#include "logging.hpp"
#include "service_error.hpp"

namespace tidemark::translator {

namespace asio = boost::asio;

// The writers of one execution context. Tearing the context down shuts its
// services down, newest first, before it destroys the handlers still queued;
// this one was made after the context's scheduler, so it stops every
// writer's thread while posting to the scheduler is still safe.
class cursor_writer::registry : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit registry(asio::execution_context& context) : service(context) {}

  void add(cursor_writer* writer) {
    std::lock_guard lock(mutex_);
    writers_.push_back(writer);
  }

  // Once this returns, the registry never touches `writer` again.
  void remove(cursor_writer* writer) {
    std::lock_guard lock(mutex_);
    writers_.erase(std::remove(writers_.begin(), writers_.end(), writer), writers_.end());
  }

 private:
  void shutdown() override {
    std::lock_guard lock(mutex_);
    for (cursor_writer* writer : writers_) writer->stop_thread();
  }

  std::mutex mutex_;
  std::vector<cursor_writer*> writers_;
};

cursor_writer::cursor_writer(asio::any_io_executor executor, std::filesystem::path path,
                             write_function write)
    : executor_(std::move(executor)),
      path_(std::move(path)),
      write_(write ? std::move(write) : write_function(&write_cursor)),
      registry_(asio::use_service<registry>(asio::query(executor_, asio::execution::context))) {
  registry_.add(this);
  try {
    thread_ = std::thread([this] { run(); });
    thread_running_ = true;
  } catch (const std::system_error& e) {
    // Without a thread of its own the writer still works, on the caller's.
    log_debug(log_target::upstream, "cursor writer thread not started",
              {display_field("err", e.what())});
  }
}

cursor_writer::~cursor_writer() {
  registry_.remove(this);
  stop_thread();
}

void cursor_writer::stop_thread() {
  {
    std::lock_guard lock(mutex_);
    if (!thread_running_) return;
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
  std::lock_guard lock(mutex_);
  thread_running_ = false;
}

void cursor_writer::hand_over(std::int64_t seq) {
  std::unique_lock lock(mutex_);
  restart_period();
  if (!thread_running_) return write_periodic(seq, lock);
  waiting_ = seq;
  lock.unlock();
  changed_.notify_all();
}

void cursor_writer::checked() {
  std::lock_guard lock(mutex_);
  restart_period();
}

void cursor_writer::catch_up(target_function target, steady::duration period) {
  {
    std::lock_guard lock(mutex_);
    catch_up_ = std::move(target);
    period_ = period;
    restart_period();
  }
  changed_.notify_all();
}

void cursor_writer::end_catch_up() {
  std::lock_guard lock(mutex_);
  catch_up_ = nullptr;
  catch_up_at_ = steady::time_point::max();
}

std::optional<std::int64_t> cursor_writer::written() const {
  std::lock_guard lock(mutex_);
  return written_;
}

bool cursor_writer::last_failed() const {
  std::lock_guard lock(mutex_);
  return last_failed_;
}

void cursor_writer::start_settle(settle_job job) {
  std::unique_lock lock(mutex_);
  settles_.push_back(std::move(job));
  if (!thread_running_) return drain(lock);
  lock.unlock();
  changed_.notify_all();
}

void cursor_writer::restart_period() {
  if (!catch_up_) return;
  const auto now = steady::now();
  // A period too long for the clock never ends.
  catch_up_at_ = period_ < steady::time_point::max() - now ? now + period_
                                                           : steady::time_point::max();
}

void cursor_writer::write_periodic(std::int64_t seq, std::unique_lock<std::mutex>& lock) {
  // The file holds it already: the catch-up, or an earlier session, came first.
  if (seq == written_ && !last_failed_) return;
  lock.unlock();
  const std::error_code ec = write_(path_, seq);
  if (ec) {
    log_error(log_target::upstream, "cursor flush failed",
              {display_field("err", error_code_text(ec))});
  } else {
    log_debug(log_target::upstream, "cursor flushed", {int_field("seq", seq)});
  }
  lock.lock();
  last_failed_ = static_cast<bool>(ec);
  if (!ec) written_ = seq;
}

void cursor_writer::finish_settle(settle_job job, std::unique_lock<std::mutex>& lock) {
  if (job.final_target) {
    const auto target = job.final_target();
    if (target && target != written_) {
      lock.unlock();
      const std::error_code ec = write_(path_, *target);
      if (ec) {
        log_error(log_target::upstream, "final cursor flush failed",
                  {display_field("err", error_code_text(ec))});
      }
      lock.lock();
      last_failed_ = static_cast<bool>(ec);
      if (!ec) written_ = target;
    }
  }
  lock.unlock();
  // Posted, never run here: the waiting coroutine resumes on its own
  // executor. The job's work guard goes only after the post holds its own.
  asio::post(job.work, [handler = std::move(job.handler)]() mutable { std::move(handler)(); });
  job.work = asio::any_io_executor();
  lock.lock();
}

void cursor_writer::drain(std::unique_lock<std::mutex>& lock) {
  while (waiting_ || !settles_.empty()) {
    if (waiting_) {
      write_periodic(*std::exchange(waiting_, std::nullopt), lock);
    } else {
      settle_job job = std::move(settles_.front());
      settles_.pop_front();
      finish_settle(std::move(job), lock);
    }
  }
}

void cursor_writer::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Handed over first: a settle waits for what came before it. What was
    // handed over is written even when stopping: it was due before.
    if (waiting_ || !settles_.empty()) {
      drain(lock);
      continue;
    }
    if (stopping_) return;
    // Every wake-up looks again at all of the above and at the catch-up,
    // which may have been set or moved meanwhile. A deadline at the end of
    // time stays there: wait for work alone.
    if (!catch_up_ || catch_up_at_ == steady::time_point::max()) {
      changed_.wait(lock);
      continue;
    }
    if (steady::now() < catch_up_at_) {
      changed_.wait_until(lock, catch_up_at_);
      continue;
    }
    restart_period();
    const auto target = catch_up_();
    // A failed write is tried again; one that is in the file is not.
    if (target && (target != written_ || last_failed_)) write_periodic(*target, lock);
  }
}

}  // namespace tidemark::translator
