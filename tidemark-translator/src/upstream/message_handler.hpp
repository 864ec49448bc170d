// What happens with one binary message from the upstream: decode it, count
// the frame or its error, move the cursor, measure the lag, filter its events
// and build their IPC frames for the bus. No I/O of its own beyond the
// cursor's periodic writes, which the session triggers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "cursor_store.hpp"
#include "delivery_watermark.hpp"
#include "event_filter.hpp"
#include "event_frame.hpp"
#include "session_metrics.hpp"
#include "tidemark/firehose_frame.hpp"

namespace tidemark::translator {

// Whole seconds between a frame's time and its receipt, truncated toward
// zero; negative when the frame claims a time ahead of the local clock.
std::int64_t lag_seconds(std::int64_t now_us, std::int64_t event_time_us);

// Wall-clock microseconds since the Unix epoch; 0 before the epoch.
std::int64_t wall_clock_us();

// What the read loop does after one binary message.
enum class binary_outcome { go_on, upstream_error };

// Handles the binary messages of one session. Holds references only: the
// filter, cursor, sink and watermark must outlive it.
class message_handler {
 public:
  // With `watermarks` (outside sinks hold the cursor file back), a frame
  // with a sequence number that puts nothing into `outgoing` while someone
  // listens is reported to each, so that the cursor can pass the frame once
  // the sinks have the events before it.
  message_handler(const event_filter& wanted, CursorStore& cursor, session_metrics& counts,
                  std::span<const std::shared_ptr<delivery_watermark>> watermarks = {})
      : wanted_(wanted), cursor_(cursor), counts_(counts), watermarks_(watermarks) {}

  // Counts the message's bytes, decodes it, counts the frame or its error,
  // moves the cursor, sets the lag, filters its events and appends their
  // frames to `outgoing` for the caller to publish (built only when
  // `anyone_listens`). An error frame from the upstream asks the session to
  // end.
  binary_outcome handle(std::span<const std::byte> payload, std::int64_t now_us,
                        bool anyone_listens, std::vector<event_frame>& outgoing);

 private:
  binary_outcome on_decode_error(const decode::DecodeError& error);
  // Filters and counts the frame's events, building the frames of those
  // that pass when `anyone_listens`.
  void emit_events(const decode::FirehoseFrame& frame, bool anyone_listens,
                   std::vector<event_frame>& outgoing);

  const event_filter& wanted_;
  CursorStore& cursor_;
  session_metrics& counts_;
  std::span<const std::shared_ptr<delivery_watermark>> watermarks_;  // empty: no sink to tell
};

}  // namespace tidemark::translator
