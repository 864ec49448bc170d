// The body of the "upstream" task: read the cursor, connect with it, run one
// session, log and count how it ended, pause with a doubling backoff, and
// start over, for as long as the service runs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "delivery_watermark.hpp"
#include "event_bus.hpp"
#include "published_position.hpp"
#include "service_error.hpp"
#include "upstream_settings.hpp"

namespace tidemark::translator {

// What the upstream loop shares with the parts beside it; each is optional.
struct upstream_links {
  // The sinks that must hold every event before the cursor file passes it.
  std::vector<std::shared_ptr<delivery_watermark>> watermarks;
  // Told the last position of every publish before it happens.
  std::shared_ptr<published_position> published;
  // The newest time_us the event log holds: messages are stamped after it.
  std::optional<std::int64_t> time_floor_us;
  // With the event log as the only sink: every attempt resumes after the
  // newest frame that is in the log or on its way there, the latest of the
  // cursor file, `log_last_seq` (the log's newest frame at start) and the
  // last frame this process handled, so the log never takes a frame twice.
  bool resume_after_handled = false;
  std::optional<std::int64_t> log_last_seq;
};

// Keeps the service connected to the upstream. Never returns on its own: it
// ends when the runtime drops it at shutdown, wherever it waits (a running
// session is then abandoned without its final cursor write; a write already
// handed to the cursor writer is still made before the process exits). No
// cursor written passes any of the links' watermarks.
boost::asio::awaitable<task_result> run_upstream(upstream_loop_settings config,
                                                 EventBus::sender bus, upstream_links links = {});

}  // namespace tidemark::translator
