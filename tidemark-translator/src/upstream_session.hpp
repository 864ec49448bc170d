// One connection to the upstream firehose: connect (ws or wss), read messages
// one at a time, decode binary ones, count, filter and publish their events,
// keep the cursor, and end either cleanly or with an error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cursor_store.hpp"
#include "event_bus.hpp"
#include "event_filter.hpp"
#include "event_frame.hpp"
#include "tidemark/stream_event.hpp"

namespace tidemark::translator {

// Whole seconds between a frame's time and its receipt, truncated toward
// zero; negative when the frame claims a time ahead of the local clock.
std::int64_t lag_seconds(std::int64_t now_us, std::int64_t event_time_us);

// Wall-clock microseconds since the Unix epoch; 0 before the epoch.
std::int64_t wall_clock_us();

// What the read loop does after one binary message.
enum class binary_outcome { go_on, upstream_error };

// Handles one binary message: counts its bytes, decodes it, counts the frame
// or its error, moves the cursor, sets the lag, filters its events and
// appends their frames to `outgoing` for the caller to publish (built only
// when `anyone_listens`). An error frame from the upstream asks the session
// to end.
binary_outcome handle_binary_message(std::span<const std::byte> payload, std::int64_t now_us,
                                     const event_filter& wanted, CursorStore& cursor,
                                     bool anyone_listens, std::vector<event_frame>& outgoing);

// The same, publishing the message's frames at once.
binary_outcome handle_binary_message(std::span<const std::byte> payload, std::int64_t now_us,
                                     const event_filter& wanted, CursorStore& cursor,
                                     EventBus::sender& bus);

// How a session ended: empty for a clean end (end of stream between
// messages, close message, upstream error frame, failed pong), else the
// connection or read error's text.
using session_outcome = std::optional<std::string>;

struct UpstreamSession {
  // Connects to `url` (ws or wss; the cursor query already appended), reads
  // until the connection ends, and returns how it ended. The clean ends write
  // the cursor one last time; the error ends do not. A message longer than
  // `max_message_bytes` is read through, thrown away and counted as dropped,
  // and the session goes on. The session owns all it is given (the filter
  // and a sender of the bus are copied in, once per connection), so nothing
  // it holds can dangle however the coroutine is spawned. With
  // `idle_timeout_secs` 0 there are no timeouts: a silent upstream keeps the
  // session waiting, and after the upgrade nothing but pong replies is sent
  // upstream. Above 0, connecting, the TLS handshake
  // and the upgrade must finish within that time, and a session that
  // receives nothing for that long ends with an error (after pinging the
  // upstream once at half of it). With a `watermark`, the cursor written
  // never passes it.
  static boost::asio::awaitable<session_outcome> run(
      std::string url, std::filesystem::path cursor_path, event_filter wanted, EventBus::sender bus,
      std::uint64_t cursor_flush_secs, std::uint64_t max_message_bytes,
      std::uint64_t idle_timeout_secs, std::shared_ptr<const delivery_watermark> watermark = {});
};

}  // namespace tidemark::translator
