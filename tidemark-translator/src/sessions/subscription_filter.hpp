// One session subscriber's filter: which event kinds, accounts and
// collections it wants. It reads an event's keys from its JSON text, so
// filtering costs a short scan and no decoding.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "event_filter.hpp"
#include "event_keys.hpp"
#include "tidemark/stream_event.hpp"

namespace tidemark::translator {

// A set of event kinds as bits; the empty set stands for every kind.
using event_kind_set = std::uint8_t;
constexpr event_kind_set kind_bit(ipc::EventKind kind) noexcept {
  return static_cast<event_kind_set>(1U << static_cast<unsigned>(kind));
}

// Built once per request and only read afterwards. An empty list (or set)
// restricts nothing on its ground. As for the service-wide filter,
// collections hold back commit events only: identity and account events pass
// whatever the collections.
class subscription_filter {
 public:
  // Lets every event through.
  subscription_filter() = default;

  // From entries already checked by the entry rules (check_collection_entry,
  // check_did_entry).
  subscription_filter(event_kind_set kinds, std::span<const std::string> collections,
                      std::span<const std::string> dids);

  // Whether an event with these keys passes.
  bool passes(const event_keys& keys) const noexcept;

  // Whether the event whose IPC frame (length, then JSON text) is `frame`
  // passes. A frame whose keys cannot be read passes: the filter never drops
  // what it cannot judge.
  bool passes_frame(std::string_view frame) const noexcept;

  bool restricts() const noexcept { return restricts_; }

 private:
  event_kind_set kinds_ = 0;
  // Over the entries JSON-escaped as the event text writes them, so that
  // escaped keys compare directly.
  event_filter entries_;
  bool restricts_ = false;
};

}  // namespace tidemark::translator
