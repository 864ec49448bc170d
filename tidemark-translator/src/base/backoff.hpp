// The doubling pause between attempts to reach a server again, shared by the
// upstream loop and the Redis sink.
#pragma once

#include <algorithm>
#include <cstdint>

namespace tidemark::translator {

// The shortest pause between two connection attempts, whatever the
// configuration asks for. A pause of zero would turn an upstream that fails
// or ends every connection at once (refused, or an error frame answering
// the same cursor each time) into a busy loop; doubling zero stays zero.
inline constexpr std::uint64_t min_reconnect_pause_ms = 100;

// The pause before the next connection attempt. It starts at the minimum,
// doubles after every session that ended with an error or an upstream error
// frame (capped at the maximum, also when doubling would overflow), and
// returns to the minimum after the upstream finished a stream (see
// `resets_backoff`). The pause after a session is always the value from
// before that session ended. No jitter: the delays are exact. Both bounds
// are raised to `min_reconnect_pause_ms`; delays at or above it are
// followed exactly.
class reconnect_backoff {
 public:
  reconnect_backoff(std::uint64_t min_ms, std::uint64_t max_ms)
      : min_ms_(std::max(min_ms, min_reconnect_pause_ms)),
        max_ms_(std::max(max_ms, min_reconnect_pause_ms)),
        current_ms_(min_ms_) {}

  // The pause to take after the session that just ended.
  std::uint64_t current_ms() const { return current_ms_; }

  // Adjusts the delay for the pause after the next session: back to the
  // minimum when `reset`, else doubled.
  void after_pause(bool reset) { current_ms_ = reset ? min_ms_ : doubled(current_ms_, max_ms_); }

  // Twice `ms`, but never above `max_ms`.
  static std::uint64_t doubled(std::uint64_t ms, std::uint64_t max_ms) {
    std::uint64_t twice;
    if (__builtin_mul_overflow(ms, std::uint64_t{2}, &twice)) return max_ms;
    return twice < max_ms ? twice : max_ms;
  }

 private:
  std::uint64_t min_ms_;
  std::uint64_t max_ms_;
  std::uint64_t current_ms_;
};

}  // namespace tidemark::translator
