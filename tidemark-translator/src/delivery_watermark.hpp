// The sequence number up to which an outside sink holds every event: shared
// between the sink, which moves it forward, and the cursor store, which never
// writes a cursor beyond it.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>

namespace tidemark::translator {

// Every frame up to and including `value()` is held by the sink, so a
// restart that resumes after it loses nothing. Starts empty (nothing is known
// to be held) and only ever moves forward.
//
// Thread safety: any thread may read or advance it; both are single atomic
// operations.
class delivery_watermark {
 public:
  std::optional<std::int64_t> value() const noexcept {
    const std::int64_t v = value_.load(std::memory_order_acquire);
    if (v == none) return std::nullopt;
    return v;
  }

  // Moves the mark to `seq` unless it already stands at or beyond it.
  void advance_to(std::int64_t seq) noexcept {
    std::int64_t current = value_.load(std::memory_order_relaxed);
    while ((current == none || current < seq) &&
           !value_.compare_exchange_weak(current, seq, std::memory_order_acq_rel)) {
    }
  }

 private:
  // No real sequence number is this small.
  static constexpr std::int64_t none = std::numeric_limits<std::int64_t>::min();
  std::atomic<std::int64_t> value_{none};
};

}  // namespace tidemark::translator
