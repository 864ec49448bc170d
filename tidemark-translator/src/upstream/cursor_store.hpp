// The per-session flush policy that decides when the upstream session writes
// the cursor file (whose format and atomic replacement live in cursor_file).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "cursor_file.hpp"
#include "delivery_watermark.hpp"

namespace tidemark::translator {

// The flush tracker of one upstream session: remembers the latest sequence
// number and writes it at most once per interval, and once more when the
// session ends cleanly. Knows nothing of earlier sessions.
//
// The periodic writes run either on the caller's thread (each due check
// then waits for the file to reach the disk) or on a writer thread of the
// tracker's own, so that a slow disk never holds up the caller: the due
// check only hands the number over, and the writer logs the outcome. The
// final write always runs on the caller's thread, after any write under way.
//
// With a delivery watermark (an outside sink that must hold every event
// before the cursor may pass it), every write, periodic and final, writes the
// smaller of the latest sequence number and the watermark, and nothing at all
// while the watermark is still empty. The sink moves the watermark on its own
// thread, often after the last message of a burst was handled, so a writer
// thread also catches up by itself: once an interval (at least
// `min_catch_up_period`, on the steady clock) has passed without a hand-over
// or a due check, it writes what a due check would write now if that is not
// in the file yet. This ends with the final write or with the tracker, so
// nothing is written once the session is over.
//
// Not thread-safe: owned by one session and used from its read loop only.
class CursorStore {
 public:
  using clock = std::chrono::steady_clock;
  using now_function = std::function<clock::time_point()>;
  using write_function = std::function<std::error_code(const std::filesystem::path&, std::int64_t)>;
  enum class periodic_writes { on_caller, on_own_thread };

  // How often the writer thread looks at the watermark when the interval is
  // shorter: a zero interval writes after every message, not in a busy loop.
  static constexpr std::chrono::milliseconds min_catch_up_period{100};

  // The flush clock starts now. `now` is the monotonic clock and `write`
  // write_cursor; tests pass their own.
  CursorStore(std::filesystem::path path, std::uint64_t flush_secs, now_function now = {},
              periodic_writes where = periodic_writes::on_caller, write_function write = {},
              std::shared_ptr<const delivery_watermark> watermark = {});
  // Waits for a periodic write already handed over.
  ~CursorStore();
  CursorStore(const CursorStore&) = delete;
  CursorStore& operator=(const CursorStore&) = delete;

  // Records the sequence number of a decoded frame; no ordering check.
  void observe(std::int64_t seq) {
    latest_seq_ = seq;
    // For the writer thread's catch-up: the number first, then the flag
    // that makes it count, which is never cleared again.
    shared_latest_.store(seq, std::memory_order_relaxed);
    shared_seen_.store(true, std::memory_order_release);
  }

  // After each handled message: once the interval has passed since the last
  // due check, writes the latest sequence number if it has not been written
  // yet, and restarts the interval after the attempt (or the hand-over).
  // Logs the outcome.
  void flush_if_due();

  // At a clean end of the session: writes the latest sequence number if it
  // has not been written yet, whatever the interval. Logs only a failure.
  // The writer thread catches up no more after it.
  void final_flush();

  std::optional<std::int64_t> latest_seq() const { return latest_seq_; }
  // The sequence number last written successfully.
  std::optional<std::int64_t> flushed_seq() const;

 private:
  class writer_thread;

  bool needs_write() const;
  // What a write would write now: the latest sequence number, held back to
  // the watermark when there is one.
  std::optional<std::int64_t> write_target() const;
  // The same for the writer thread, from what the caller last observed.
  std::optional<std::int64_t> catch_up_target() const;

  std::filesystem::path path_;
  clock::duration flush_interval_;
  now_function now_;
  write_function write_;
  std::optional<std::int64_t> latest_seq_;
  std::atomic<std::int64_t> shared_latest_{0};  // latest_seq_, for the writer thread
  std::atomic<bool> shared_seen_{false};        // shared_latest_ holds a number
  std::optional<std::int64_t> flushed_seq_;     // written on the caller's thread
  std::optional<std::int64_t> handed_seq_;      // last handed to the writer thread
  clock::time_point last_flush_;
  std::shared_ptr<const delivery_watermark> watermark_;  // none: no sink to wait for
  std::unique_ptr<writer_thread> writer_;  // none when periodic writes run on the caller
};

}  // namespace tidemark::translator
