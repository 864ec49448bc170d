// The newest position put on the bus, for a subscriber that joins the bus
// and must know which events came before it: those are in the log, the rest
// will reach its receiver.
#pragma once

#include <mutex>
#include <optional>

#include "event_position.hpp"

namespace tidemark::translator {

// Set by the publisher just before each publish, to the first and last
// positions of what it is about to put on the bus. A receiver subscribed
// before reading the newest then gets every event after the position read:
// an event not covered by that reading was published after it, so after the
// subscription too. The first position ever published is where a subscriber
// that joined before anything was published starts.
//
// Thread safety: one publisher, any number of readers, any threads. The
// publisher takes the lock once per publish (a burst of events), not per
// event.
class published_position {
 public:
  void about_to_publish(event_position first, event_position last) noexcept {
    std::lock_guard lock(mutex_);
    if (!first_) first_ = first;
    if (!newest_ || *newest_ < last) newest_ = last;
  }

  std::optional<event_position> first() const noexcept {
    std::lock_guard lock(mutex_);
    return first_;
  }

  std::optional<event_position> newest() const noexcept {
    std::lock_guard lock(mutex_);
    return newest_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<event_position> first_;
  std::optional<event_position> newest_;
};

}  // namespace tidemark::translator
