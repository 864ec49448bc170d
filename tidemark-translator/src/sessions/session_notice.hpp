// The notices of the session socket: frames (length, then JSON) whose `kind`
// is none of the event kinds, so a subscriber that dispatches on `kind` tells
// them from events.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "event_history.hpp"

namespace tidemark::translator {

// {"kind":"gap","from":F,"to":T,"reason":"..."}: events whose time_us lies
// from F to T (both included) are not coming.
std::string gap_notice(std::int64_t from_time_us, std::int64_t to_time_us, gap_reason reason);

// {"kind":"live"}: the replay has caught up; what follows is live.
std::string live_notice();

// {"kind":"error","message":"..."}: the connection closes after it. A message
// too long for a frame is cut.
std::string error_notice(std::string_view message);

}  // namespace tidemark::translator
