// Stall detection for the upstream session: from the time anything last
// arrived, decides when to ping the upstream and when to give up on it.
#pragma once

#include <chrono>
#include <optional>

namespace tidemark::translator {

// A connection can stay open while the upstream sends nothing at all (a
// half-open TCP connection after a network fault stays so for hours). With
// a timeout T, a silence of T/2 earns one ping, so a quiet but healthy
// upstream answers with a pong; a silence of T ends the session. Any
// arrival starts the count again, and earns a new ping at the next silence.
class idle_watch {
 public:
  using clock = std::chrono::steady_clock;

  enum class action {
    wait,     // nothing to do before `until`
    ping,     // send one ping now; the session is given up at `until`
    give_up,  // silent for the whole timeout
  };
  struct step {
    action what;
    clock::time_point until;
  };

  explicit idle_watch(clock::duration timeout) : timeout_(timeout) {}

  clock::duration timeout() const { return timeout_; }

  // What to do at `now`, the last arrival having been at `last_arrival`.
  // Asks for a ping once per silence.
  step next(clock::time_point now, clock::time_point last_arrival) {
    const clock::time_point give_up_at = last_arrival + timeout_;
    if (now >= give_up_at) return {action::give_up, give_up_at};
    if (pinged_after_ == last_arrival) return {action::wait, give_up_at};
    const clock::time_point ping_at = last_arrival + timeout_ / 2;
    if (now < ping_at) return {action::wait, ping_at};
    pinged_after_ = last_arrival;
    return {action::ping, give_up_at};
  }

 private:
  clock::duration timeout_;
  std::optional<clock::time_point> pinged_after_;  // the arrival the last ping followed
};

}  // namespace tidemark::translator
