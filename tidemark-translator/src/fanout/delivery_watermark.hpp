// The sequence number up to which an outside sink holds every event: shared
// between the sink, which moves it forward, the upstream session, which
// tells it about frames that publish nothing, and the cursor store, which
// never writes a cursor beyond it.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>

namespace tidemark::translator {

// Every frame up to and including `value()` is held by the sink, so a
// restart that resumes after it loses nothing. Starts empty (nothing is known
// to be held) and only ever moves forward.
//
// A frame whose events all stay off the bus (filtered out, or none at all)
// gives the sink nothing to hold, so the sink alone would never move the mark
// past it. It is held once the sink is done with every event published
// before it: the publishing side counts the events it puts on the bus, the
// sink counts those it is done with (the same events, in the same order), and
// such a frame settles when the second count reaches what the first was
// when the frame went by. Events the sink never gets to (lost to lag) are
// never counted as done, so nothing settles past them.
//
// Thread safety: any thread may read or advance the mark; both are single
// atomic operations. `published` and `published_nothing` come from the one
// publishing thread, `sink_finished` from the sink's; the settlement they
// share sits behind a mutex held for a few steps only.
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

  // The publishing side: `count` more events went onto the bus.
  void published(std::uint64_t count) noexcept {
    published_.fetch_add(count, std::memory_order_relaxed);
  }

  // The publishing side: frame `seq` put nothing on the bus, while `pending`
  // events of earlier frames are built but not published yet. The frame is
  // held once the sink is done with all of those and every event before
  // them. Only the newest such frame waits: a newer one settles no earlier,
  // and settling it covers the older.
  void published_nothing(std::int64_t seq, std::uint64_t pending) noexcept {
    const std::uint64_t needed = published_.load(std::memory_order_relaxed) + pending;
    std::lock_guard lock(settle_mutex_);
    if (finished_ >= needed) {
      advance_to(seq);
      return;
    }
    quiet_ = quiet_frame{seq, needed};
  }

  // The sink: it is done with `count` more events, in bus order (held,
  // already held, or skipped for good).
  void sink_finished(std::uint64_t count) noexcept {
    std::lock_guard lock(settle_mutex_);
    finished_ += count;
    if (quiet_ && finished_ >= quiet_->needed) {
      advance_to(quiet_->seq);
      quiet_.reset();
    }
  }

 private:
  struct quiet_frame {
    std::int64_t seq;
    std::uint64_t needed;  // events the sink must be done with first
  };

  // No real sequence number is this small.
  static constexpr std::int64_t none = std::numeric_limits<std::int64_t>::min();
  std::atomic<std::int64_t> value_{none};

  std::atomic<std::uint64_t> published_{0};
  std::mutex settle_mutex_;
  std::uint64_t finished_ = 0;        // guarded by settle_mutex_
  std::optional<quiet_frame> quiet_;  // guarded by settle_mutex_
};

}  // namespace tidemark::translator
