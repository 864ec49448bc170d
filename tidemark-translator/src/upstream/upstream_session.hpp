// One connection to the upstream firehose: connect (ws or wss), upgrade, read
// messages until the connection ends, hand each binary one to the message
// handler, publish the events in bursts, keep the cursor, watch for a stalled
// upstream, and end either cleanly or with an error.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>


#include "delivery_watermark.hpp"
#include "event_bus.hpp"
#include "event_filter.hpp"
#include "message_clock.hpp"
#include "published_position.hpp"
#include "session_end.hpp"
#include "session_metrics.hpp"

namespace tidemark::translator {

// What one session is configured with.
struct session_settings {
  event_filter wanted;
  std::uint64_t cursor_flush_secs = 0;
  std::uint64_t max_message_bytes = 0;
  std::uint64_t idle_timeout_secs = 0;  // 0: no stall detection
  // The sinks that must hold every event before the cursor file passes it
  // (the Redis sink, the event log); none: no sink to wait for.
  std::vector<std::shared_ptr<delivery_watermark>> watermarks;
  // Told the last position of every publish before it happens, for the
  // session socket; none: no one asks.
  std::shared_ptr<published_position> published;
};

class cursor_writer;
class tls_client_context;

// What the loop around the sessions lends each of them; it outlives them.
struct session_resources {
  cursor_writer& cursor;    // the one writer of the cursor file
  tls_client_context& tls;  // the TLS context of wss connections
  message_clock& clock;     // the time_us of each message, increasing across sessions
  // The sequence number of the newest frame any session of the loop handled.
  std::optional<std::int64_t>& handled_seq;
};

// The monotonic time as a session reads it: when the cursor is due for a
// write, and how long the upstream has been silent. Empty: the steady clock.
using session_clock = std::function<std::chrono::steady_clock::time_point()>;

struct UpstreamSession {
  // Connects to `url` (ws or wss; the cursor query already appended), reads
  // until the connection ends, and returns how it ended. The clean ends write
  // the cursor one last time; the error ends do not. Either way the session
  // returns only once the writer has made every write it was handed, so the
  // next attempt reads them; its thread serves the subscribers meanwhile.
  // A message longer than
  // `max_message_bytes` is read through, thrown away and counted as dropped,
  // and the session goes on. The session owns all it is given but `counts`
  // (the settings and a sender of the bus are copied in, once per
  // connection), so nothing it holds can dangle however the coroutine is
  // spawned; `counts` and what `loop` refers to must outlive it. With `idle_timeout_secs` 0 there are
  // no timeouts: a silent upstream keeps the session waiting, and after the
  // upgrade nothing but pong replies is sent upstream. Above 0, connecting,
  // the TLS handshake and the upgrade must finish within that time, and a
  // session that receives nothing for that long ends with an error (after
  // pinging the upstream once at half of it). With `watermarks`, the cursor
  // written never passes any of them.
  static boost::asio::awaitable<session_outcome> run(
      std::string url, session_settings settings, EventBus::sender bus, session_resources loop,
      session_metrics& counts = process_session_metrics(), session_clock now = {});
};

}  // namespace tidemark::translator
