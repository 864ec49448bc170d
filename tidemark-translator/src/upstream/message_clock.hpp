// The time_us each upstream message is stamped with: the wall clock, but
// strictly increasing from one message to the next, so that an event's
// time_us and its index in its message name its place in the output.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>

namespace tidemark::translator {

// When the wall clock steps back or repeats a microsecond, a message gets
// the last value plus one; the clock catches up by itself once real time
// passes the values handed out. One per upstream loop, so it holds across
// reconnects; `floor` carries it across restarts (the newest time_us the
// event log holds).
//
// Not thread-safe: used from the upstream's read loop only.
class message_clock {
 public:
  explicit message_clock(std::optional<std::int64_t> floor = std::nullopt) : last_(floor) {}

  // The time_us of the next message, given the wall clock's `now_us`.
  std::int64_t stamp(std::int64_t now_us) noexcept {
    const std::int64_t t = last_ && *last_ >= now_us ? *last_ + 1 : now_us;
    last_ = t;
    return t;
  }

 private:
  std::optional<std::int64_t> last_;
};

}  // namespace tidemark::translator
