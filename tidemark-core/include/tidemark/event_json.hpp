// The compact JSON text of a StreamEvent, byte for byte as subscribers receive it.
#pragma once

#include <string>

#include "tidemark/result.hpp"
#include "tidemark/stream_event.hpp"

namespace tidemark::ipc {

// The JSON text of one event, or the writer's error message.
using event_json_result = result<std::string, std::string>;

// Returns the event's compact JSON text (no whitespace, no terminator). Well-formed events
// never fail; the error half exists for callers that must handle a writer failure.
event_json_result event_to_json(const StreamEvent& event);

// Appends the same text to `out`, for callers that reuse a buffer or write a prefix first.
void append_event_json(const StreamEvent& event, std::string& out);

}  // namespace tidemark::ipc
