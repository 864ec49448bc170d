// What a subscriber's filter looks at in an event, read straight from the
// event's JSON text (as the event writer lays it out) instead of from a
// decoded event: its kind, its account and, for a commit, its collection.
#pragma once

#include <optional>
#include <string_view>

#include "tidemark/stream_event.hpp"

namespace tidemark::translator {

// Views into the JSON text read. The DID and the collection are as written:
// JSON-escaped and without their quotes, so a filter compares them with its
// entries escaped the same way.
struct event_keys {
  ipc::EventKind kind = ipc::EventKind::Commit;
  std::string_view did;
  // A commit's collection; none for the other kinds.
  std::optional<std::string_view> collection;
};

// The keys of `json`, an event's JSON text (without the frame's length), in
// one forward scan over its first members. None for text that does not begin
// as the event writer begins every event; never reads past `json`.
std::optional<event_keys> read_event_keys(std::string_view json) noexcept;

}  // namespace tidemark::translator
