// What an upstream session counts, as one small interface: the handling of
// each message and the session around it report here instead of reaching for
// the process-wide metrics, so tests can record exactly what one session
// counted. The service passes `process_session_metrics()`.
#pragma once

#include <cstdint>
#include <string_view>

#include "metrics.hpp"
#include "tidemark/firehose_frame.hpp"
#include "tidemark/stream_event.hpp"

namespace tidemark::translator {

// Why an event (or a whole message) was dropped; the `reason` label.
enum class drop_reason : std::uint8_t {
  too_big,            // the upstream said a commit was too big to send
  translator_filter,  // held back by the configured filter
  upstream_oversize,  // a message over the size limit, thrown away unread
};
inline constexpr std::size_t drop_reason_count = 3;

// "too_big", "translator_filter" or "upstream_oversize".
std::string_view label(drop_reason reason);

// Thread safety: the process-wide sink may be used from any thread; a
// session uses its sink only from the thread that runs it (the data path's).
class session_metrics {
 public:
  virtual ~session_metrics() = default;

  // Payload bytes of a binary message, also of one thrown away.
  virtual void bytes_received(std::uint64_t n) = 0;
  // One decoded frame of `kind`.
  virtual void frame_received(decode::FrameKind kind) = 0;
  // A message that did not decode, by the error's class label.
  virtual void parse_error(std::string_view error_class) = 0;
  virtual void event_dropped(drop_reason reason) = 0;
  // An event that passed the filter, whether anyone listens or not.
  virtual void event_emitted(ipc::EventKind kind) = 0;
  // The sequence number of the latest frame that carried one.
  virtual void cursor_moved(std::int64_t seq) = 0;
  virtual void lag_measured(std::int64_t seconds) = 0;
  // One WebSocket message of `type` arrived.
  virtual void message_received(metrics::ws_message_type type) = 0;
  // The upgrade went through.
  virtual void upgraded() = 0;
};

// The sink forwarding to the process-wide metrics of metrics.hpp.
session_metrics& process_session_metrics();

}  // namespace tidemark::translator
