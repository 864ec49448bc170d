// What a session replays from: the events the log holds, in position order,
// and the ranges it is known to have lost. The event log implements it; the
// session protocol reads through it only, so it can be tried on a history
// held in memory.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "event_position.hpp"
#include "tidemark/result.hpp"

namespace tidemark::translator {

// Why events a subscriber asked for are not coming.
enum class gap_reason {
  retention,  // older than what the log still holds
  lag,        // the subscriber fell behind the bus, and no log holds them
  log_write,  // the log could not write them (disk full, write error, or it fell behind)
};

// "retention", "lag" or "log_write": the `reason` of a gap notice and the
// label of the gap metrics.
std::string_view label(gap_reason reason) noexcept;

// Events were published at positions from `from` to `to` (both included)
// that the history does not hold; nothing it holds lies in that range.
struct history_gap {
  event_position from;
  event_position to;
  gap_reason reason = gap_reason::log_write;
};

// One event as the history holds it: its position and its IPC frame (the
// 4-byte length, then the JSON text), exactly the bytes the sockets send.
struct history_entry {
  event_position position;
  std::string frame;
};

// A stretch of the history read in one go.
struct history_batch {
  std::vector<history_entry> entries;  // in position order
  // The recorded gaps that lie in the stretch read (at or after `from`, and
  // before the end of the stretch), in order; they never overlap an entry.
  std::vector<history_gap> gaps;
  // Nothing further is held before `until` (or at all, without one): the
  // read stopped at the end of what is held rather than at a limit.
  bool complete = false;
};

class event_history {
 public:
  virtual ~event_history() = default;

  // The oldest position held; none while nothing is held.
  virtual std::optional<event_position> oldest() const = 0;

  // The newest position the history has settled: every event published up
  // to it is either held durably or inside a recorded gap. None before the
  // first. Moves only forward; any thread may ask.
  virtual std::optional<event_position> settled_through() const = 0;

  // The events held at positions from `from` on and before `until` (none:
  // no end), at most `max_events` of them and about `max_bytes` (always at
  // least one when any is there), with the recorded gaps in that stretch.
  // Safe from any thread, never blocks the writer, and holds nothing open
  // between calls. The error is a text for the log.
  virtual result<history_batch, std::string> read(event_position from,
                                                  std::optional<event_position> until,
                                                  std::size_t max_events,
                                                  std::size_t max_bytes) const = 0;
};

}  // namespace tidemark::translator
