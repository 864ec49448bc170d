// The flush tracker of the cursor file: its interval logic, on top of the
// loop's cursor writer.
#include "cursor_store.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

namespace tidemark::translator {

CursorStore::CursorStore(cursor_writer& writer, std::uint64_t flush_secs, now_function now,
                         std::vector<std::shared_ptr<const delivery_watermark>> watermarks)
    : writer_(writer),
      now_(now ? std::move(now) : now_function(&clock::now)),
      watermarks_(std::move(watermarks)) {
  std::erase(watermarks_, nullptr);
  // Intervals beyond the clock's range mean "never periodically".
  constexpr auto max_secs = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(clock::duration::max()).count());
  flush_interval_ = flush_secs >= max_secs
                        ? clock::duration::max()
                        : std::chrono::duration_cast<clock::duration>(
                              std::chrono::seconds(static_cast<std::int64_t>(flush_secs)));
  last_flush_ = now_();
  // Only a watermark moves while no message arrives; without one there is
  // nothing to catch up with.
  if (!watermarks_.empty() && flush_interval_ != clock::duration::max()) {
    writer_.catch_up([this] { return target_now(); },
                     std::max<clock::duration>(flush_interval_, min_catch_up_period));
  }
}

CursorStore::~CursorStore() {
  writer_.end_catch_up();
}

std::optional<std::int64_t> CursorStore::target_now() const {
  if (!shared_seen_.load(std::memory_order_acquire)) return std::nullopt;
  std::int64_t target = shared_latest_.load(std::memory_order_relaxed);
  for (const auto& watermark : watermarks_) {
    const auto held = watermark->value();
    if (!held) return std::nullopt;
    target = std::min(target, *held);
  }
  return target;
}

bool CursorStore::needs_write() const {
  const auto target = target_now();
  if (!target) return false;
  // The writer has it, unless its last attempt failed.
  return target != handed_seq_ || writer_.last_failed();
}

void CursorStore::flush_if_due() {
  const auto now = now_();
  const auto elapsed = now > last_flush_ ? now - last_flush_ : clock::duration::zero();
  if (elapsed < flush_interval_) return;

  if (needs_write()) {
    const std::int64_t seq = *target_now();
    writer_.hand_over(seq);
    handed_seq_ = seq;
  } else {
    writer_.checked();
  }
  // Read again so that a write made on this thread (no writer thread) does
  // not eat into the next interval.
  last_flush_ = now_();
}

}  // namespace tidemark::translator
