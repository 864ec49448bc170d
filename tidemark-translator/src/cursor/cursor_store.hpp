// The per-session flush policy that decides when the upstream session writes
// the cursor file (whose format and atomic replacement live in cursor_file;
// the loop's cursor_writer makes the writes).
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
#include <vector>

#include "cursor_writer.hpp"
#include "delivery_watermark.hpp"

namespace tidemark::translator {

// The flush tracker of one upstream session: remembers the latest sequence
// number and hands it to the loop's writer at most once per interval, and
// once more when the session ends cleanly. Knows nothing of earlier sessions
// (the writer knows what the file holds).
//
// The writer makes every write on a thread of its own, so a slow disk never
// holds up the session: a due check only hands the number over, and the
// session's end waits for the writer as for any asynchronous operation.
//
// With delivery watermarks (outside sinks that must hold every event before
// the cursor may pass it), every write, periodic and final, writes the
// smallest of the latest sequence number and the watermarks, and nothing at
// all while a watermark is still empty. The sink moves the watermark on its own
// thread, often after the last message of a burst was handled, so the writer
// also catches up by itself: once an interval (at least
// `min_catch_up_period`, on the steady clock) has passed without a hand-over
// or a due check, it writes what a due check would write now if that is not
// in the file yet. This ends with the session's end or with the tracker, so
// nothing is written for a session that is over.
//
// Not thread-safe: owned by one session and used from its read loop only.
class CursorStore {
 public:
  using clock = std::chrono::steady_clock;
  using now_function = std::function<clock::time_point()>;

  // How often the writer looks at the watermark when the interval is
  // shorter: a zero interval writes after every message, not in a busy loop.
  static constexpr std::chrono::milliseconds min_catch_up_period{100};

  // The flush clock starts now. `now` is the monotonic clock; tests pass
  // their own. `writer` must outlive the tracker.
  CursorStore(cursor_writer& writer, std::uint64_t flush_secs, now_function now = {},
              std::vector<std::shared_ptr<const delivery_watermark>> watermarks = {});
  // With one sink's watermark.
  CursorStore(cursor_writer& writer, std::uint64_t flush_secs, now_function now,
              std::shared_ptr<const delivery_watermark> watermark)
      : CursorStore(writer, flush_secs, std::move(now),
                    std::vector<std::shared_ptr<const delivery_watermark>>{std::move(watermark)}) {}
  // Ends the catch-up; a number already handed over is still written.
  ~CursorStore();
  CursorStore(const CursorStore&) = delete;
  CursorStore& operator=(const CursorStore&) = delete;

  // Records the sequence number of a decoded frame; no ordering check.
  void observe(std::int64_t seq) {
    latest_seq_ = seq;
    // For the writer's thread: the number first, then the flag that makes
    // it count, which is never cleared again.
    shared_latest_.store(seq, std::memory_order_relaxed);
    shared_seen_.store(true, std::memory_order_release);
  }

  // Before the session may wait for the upstream: once the interval has
  // passed since the last due check, hands the latest sequence number to the
  // writer if it has not had it yet (or its last attempt failed), and
  // restarts the interval. The writer logs the outcome.
  void flush_if_due();

  // At a clean end of the session: completes once the writer has made the
  // writes handed over, then written the latest sequence number if the file
  // does not hold it yet, whatever the interval. Logs only a failure. The
  // catch-up ends here. Signature void(); the handler runs on its own
  // executor, and the tracker must live until then.
  template <class Token>
  auto async_final_flush(Token&& token) {
    writer_.end_catch_up();
    return writer_.async_settle([this] { return target_now(); }, std::forward<Token>(token));
  }

  // At any other end of the session: completes once the writes handed over
  // are made, so that the next connection attempt reads them. The catch-up
  // ends here. Signature void().
  template <class Token>
  auto async_flushed(Token&& token) {
    writer_.end_catch_up();
    return writer_.async_settle({}, std::forward<Token>(token));
  }

  std::optional<std::int64_t> latest_seq() const { return latest_seq_; }
  // The sequence number last written successfully, by this session or an
  // earlier one of the same writer.
  std::optional<std::int64_t> flushed_seq() const { return writer_.written(); }

 private:
  bool needs_write() const;
  // What a write would write now, from any thread: the latest sequence
  // number observed, held back to the watermark when there is one.
  std::optional<std::int64_t> target_now() const;

  cursor_writer& writer_;
  clock::duration flush_interval_;
  now_function now_;
  std::optional<std::int64_t> latest_seq_;
  std::atomic<std::int64_t> shared_latest_{0};  // latest_seq_, for the writer's thread
  std::atomic<bool> shared_seen_{false};        // shared_latest_ holds a number
  std::optional<std::int64_t> handed_seq_;      // last handed to the writer
  clock::time_point last_flush_;
  std::vector<std::shared_ptr<const delivery_watermark>> watermarks_;  // none: no sink to wait for
};

}  // namespace tidemark::translator
