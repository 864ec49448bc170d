// The body of the "upstream" task: read the cursor, connect with it, run one
// session, log and count how it ended, pause with a doubling backoff, and
// start over, for as long as the service runs.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "delivery_watermark.hpp"
#include "event_bus.hpp"
#include "service_error.hpp"
#include "upstream_settings.hpp"

namespace tidemark::translator {

// Keeps the service connected to the upstream. Never returns on its own: it
// ends when the runtime drops it at shutdown, wherever it waits (a running
// session is then abandoned without its final cursor write; a write already
// handed to the cursor writer is still made before the process exits). With
// a `watermark`, no cursor written passes it.
boost::asio::awaitable<task_result> run_upstream(
    upstream_loop_settings config, EventBus::sender bus,
    std::shared_ptr<delivery_watermark> watermark = {});

}  // namespace tidemark::translator
