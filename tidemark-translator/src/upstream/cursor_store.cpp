// The flush tracker of the cursor file: its interval logic and the writer
// thread that keeps slow disks off the caller's thread.
#include "cursor_store.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "logging.hpp"
#include "service_error.hpp"

namespace tidemark::translator {

// Writes handed over by the tracker, one at a time and always the newest:
// a number handed over while a write is under way replaces any older one
// still waiting. With a catch-up, the thread also writes on its own when a
// period passes without a hand-over or a due check: the watermark may have
// moved while no message came to trigger one.
class CursorStore::writer_thread {
 public:
  using target_function = std::function<std::optional<std::int64_t>()>;
  using steady = std::chrono::steady_clock;

  // `catch_up` says what to write now; `period` none: never on its own.
  writer_thread(std::filesystem::path path, write_function write, target_function catch_up,
                std::optional<steady::duration> period)
      : path_(std::move(path)),
        write_(std::move(write)),
        catch_up_(std::move(catch_up)),
        period_(catch_up_ ? period : std::nullopt),
        catch_up_at_(period_ ? deadline_after(*period_) : steady::time_point::max()),
        thread_([this] { run(); }) {}

  ~writer_thread() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  void hand_over(std::int64_t seq) {
    {
      std::lock_guard lock(mutex_);
      waiting_ = seq;
      restart_period();
    }
    changed_.notify_all();
  }

  // A due check found nothing to write: the catch-up waits a period again.
  void checked() {
    std::lock_guard lock(mutex_);
    restart_period();
  }

  // Blocks until nothing is waiting or under way; with `last`, the thread
  // catches up no more, so the caller may write the file itself.
  void wait_idle(bool last = false) {
    std::unique_lock lock(mutex_);
    if (last) period_.reset();
    changed_.wait(lock, [this] { return !waiting_ && !busy_; });
  }

  std::optional<std::int64_t> written() const {
    std::lock_guard lock(mutex_);
    return written_;
  }

  // The caller wrote the file itself (after wait_idle).
  void caller_wrote(std::int64_t seq) {
    std::lock_guard lock(mutex_);
    written_ = seq;
    last_failed_ = false;
  }

  bool last_failed() const {
    std::lock_guard lock(mutex_);
    return last_failed_;
  }

 private:
  static steady::time_point deadline_after(steady::duration period) {
    const auto now = steady::now();
    // A period too long for the clock never ends.
    return period < steady::time_point::max() - now ? now + period : steady::time_point::max();
  }

  // Called with the mutex held.
  void restart_period() {
    if (period_) catch_up_at_ = deadline_after(*period_);
  }

  // Waits for a hand-over, the stop, or the end of the catch-up period.
  // Returns what to write, or none once stopping with nothing handed over.
  std::optional<std::int64_t> next_write(std::unique_lock<std::mutex>& lock) {
    for (;;) {
      const auto handed = [this] { return waiting_ || stopping_; };
      // A deadline at the end of time stays there: the period never changes.
      if (!period_ || catch_up_at_ == steady::time_point::max()) {
        changed_.wait(lock, handed);
      } else {
        changed_.wait_until(lock, catch_up_at_, handed);
      }
      // A number already handed over is still written when the tracker goes:
      // the write was due before its session ended.
      if (waiting_) return *std::exchange(waiting_, std::nullopt);
      if (stopping_) return std::nullopt;
      if (!period_ || steady::now() < catch_up_at_) continue;
      restart_period();
      const auto target = catch_up_();
      // A failed write is tried again; one that is in the file is not.
      if (target && (target != written_ || last_failed_)) return target;
    }
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      const auto next = next_write(lock);
      if (!next) return;
      const std::int64_t seq = *next;
      if (seq == written_ && !last_failed_) {
        // The file holds it already: the catch-up came first.
        changed_.notify_all();
        continue;
      }
      busy_ = true;
      lock.unlock();
      const std::error_code ec = write_(path_, seq);
      if (ec) {
        log_error(log_target::upstream, "cursor flush failed",
                  {display_field("err", error_code_text(ec))});
      } else {
        log_debug(log_target::upstream, "cursor flushed", {int_field("seq", seq)});
      }
      lock.lock();
      busy_ = false;
      last_failed_ = static_cast<bool>(ec);
      if (!ec) written_ = seq;
      changed_.notify_all();
    }
  }

  const std::filesystem::path path_;
  const write_function write_;
  const target_function catch_up_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<steady::duration> period_;  // none: no catch-up (any more)
  steady::time_point catch_up_at_ = steady::time_point::max();
  std::optional<std::int64_t> waiting_;
  std::optional<std::int64_t> written_;
  bool busy_ = false;
  bool last_failed_ = false;
  bool stopping_ = false;
  std::thread thread_;  // last: starts once everything above is set up
};

CursorStore::CursorStore(std::filesystem::path path, std::uint64_t flush_secs, now_function now,
                         periodic_writes where, write_function write,
                         std::shared_ptr<const delivery_watermark> watermark)
    : path_(std::move(path)),
      now_(now ? std::move(now) : now_function(&clock::now)),
      write_(write ? std::move(write) : write_function(&write_cursor)),
      watermark_(std::move(watermark)) {
  // Intervals beyond the clock's range mean "never periodically".
  constexpr auto max_secs = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(clock::duration::max()).count());
  flush_interval_ = flush_secs >= max_secs
                        ? clock::duration::max()
                        : std::chrono::duration_cast<clock::duration>(
                              std::chrono::seconds(static_cast<std::int64_t>(flush_secs)));
  last_flush_ = now_();
  if (where == periodic_writes::on_own_thread) {
    // Only a watermark moves while no message arrives; without one there is
    // nothing to catch up with.
    writer_thread::target_function catch_up;
    std::optional<clock::duration> period;
    if (watermark_) {
      catch_up = [this] { return catch_up_target(); };
      if (flush_interval_ != clock::duration::max()) {
        period = std::max<clock::duration>(flush_interval_, min_catch_up_period);
      }
    }
    try {
      writer_ = std::make_unique<writer_thread>(path_, write_, std::move(catch_up), period);
    } catch (const std::system_error& e) {
      // Without a thread of its own the tracker still works, on the caller's.
      log_debug(log_target::upstream, "cursor writer thread not started",
                {display_field("err", e.what())});
    }
  }
}

CursorStore::~CursorStore() = default;

std::optional<std::int64_t> CursorStore::flushed_seq() const {
  if (!writer_) return flushed_seq_;
  // A final write on the caller's thread comes after every periodic one.
  const auto periodic = writer_->written();
  return flushed_seq_ ? flushed_seq_ : periodic;
}

namespace {

// The latest sequence number held back to the watermark, if there is one.
std::optional<std::int64_t> held_back(std::optional<std::int64_t> latest,
                                      const delivery_watermark* watermark) {
  if (!latest || !watermark) return latest;
  const auto held = watermark->value();
  if (!held) return std::nullopt;
  return std::min(*latest, *held);
}

}  // namespace

std::optional<std::int64_t> CursorStore::write_target() const {
  return held_back(latest_seq_, watermark_.get());
}

std::optional<std::int64_t> CursorStore::catch_up_target() const {
  if (!shared_seen_.load(std::memory_order_acquire)) return std::nullopt;
  return held_back(shared_latest_.load(std::memory_order_relaxed), watermark_.get());
}

bool CursorStore::needs_write() const {
  const auto target = write_target();
  if (!target) return false;
  if (!writer_) return target != flushed_seq_;
  // The writer thread has it, unless its last attempt failed.
  return target != handed_seq_ || writer_->last_failed();
}

void CursorStore::flush_if_due() {
  const auto now = now_();
  const auto elapsed = now > last_flush_ ? now - last_flush_ : clock::duration::zero();
  if (elapsed < flush_interval_) return;

  if (needs_write()) {
    const std::int64_t seq = *write_target();
    if (writer_) {
      writer_->hand_over(seq);
      handed_seq_ = seq;
    } else if (const auto ec = write_(path_, seq)) {
      log_error(log_target::upstream, "cursor flush failed",
                {display_field("err", error_code_text(ec))});
    } else {
      flushed_seq_ = seq;
      log_debug(log_target::upstream, "cursor flushed", {int_field("seq", seq)});
    }
  } else if (writer_) {
    writer_->checked();
  }
  // Read again so that a slow write does not eat into the next interval.
  last_flush_ = now_();
}

void CursorStore::final_flush() {
  // The file is written on this thread from here on.
  if (writer_) writer_->wait_idle(true);
  // Read after the wait: the watermark may have moved meanwhile.
  const auto target = write_target();
  if (!target) return;
  if (flushed_seq() == target) return;
  if (const auto ec = write_(path_, *target)) {
    log_error(log_target::upstream, "final cursor flush failed",
              {display_field("err", error_code_text(ec))});
    return;
  }
  flushed_seq_ = target;
  if (writer_) writer_->caller_wrote(*target);
}

}  // namespace tidemark::translator
