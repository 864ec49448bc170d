// The opt-in Redis Streams sink: one more receiver of the event bus, on a
// thread of its own, that adds every event to a Redis stream as the entry
// `<seq>-<index>` with the field `event` holding the event's JSON text, and
// moves the delivery watermark that holds the cursor file back to what Redis
// has.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "config.hpp"
#include "delivery_watermark.hpp"
#include "event_bus.hpp"
#include "redis_connection.hpp"
#include "redis_url.hpp"

namespace tidemark::translator {

// The entry ID of an event: "<seq>-<index>". None when Redis cannot take it:
// a negative sequence number (or a frame without one) and "0-0", which Redis
// refuses as an ID.
std::optional<std::string> redis_entry_id(std::int64_t seq, std::uint32_t index);

// How Redis answered one XADD.
enum class xadd_reply { added, duplicate, bad_id, refused };

// Classifies an XADD reply: an ID not above the stream's top is a resend of
// an entry the stream holds already; an ID Redis refuses outright is a bad
// one; any other error is a refusal that a later attempt may overcome.
xadd_reply classify_xadd_reply(bool is_error, std::string_view text);

// What became of one entry of a batch sent to Redis.
enum class entry_outcome {
  added,       // Redis took it
  duplicate,   // Redis held it already
  skipped,     // never sent: too large for a frame, or an ID Redis cannot take
  refused,     // Redis answered with an error
  unanswered,  // the connection failed before its reply
};

// One entry's place in the stream of frames.
struct entry_origin {
  std::int64_t seq = 0;
  bool last_of_frame = false;
};

// What a batch's outcomes mean for the sink.
struct batch_settlement {
  // Leading entries that are done with (added, duplicate or skipped); the
  // rest must be sent again.
  std::size_t settled = 0;
  // The sequence number of the last frame whose last event is among the
  // settled entries: Redis holds that frame whole.
  std::optional<std::int64_t> complete_through;
  // An entry after an unsettled one was added: the unsettled one's ID now
  // lies below the stream's top and can never be added.
  bool gap = false;
};

// Settles a batch, entries and outcomes side by side. An entry counts only
// once every entry before it is settled: frames are held whole or not at all.
batch_settlement settle_batch(std::span<const entry_origin> entries,
                              std::span<const entry_outcome> outcomes);

// The sink. Started by the shell before the tasks publish anything, so the
// stream starts with the first event; it is no task of the supervisor's: a
// failure of the sink, or of Redis, never stops the service.
//
// Thread safety: constructed and stopped from the shell's thread; everything
// else runs on the sink's own thread, where blocking hiredis calls cannot
// hold up the upstream, the subscribers or the metrics endpoint.
class redis_sink {
 public:
  struct settings {
    Redis redis;
    redis_endpoint endpoint;
    std::string password;  // from the environment; empty: no AUTH
    std::uint64_t reconnect_min_delay_ms = 500;
    std::uint64_t reconnect_max_delay_ms = 30000;
    redis_connection::timeouts timeouts;
  };

  // Starts the sink's thread at once. `events` must be subscribed before
  // anything is published that the stream should hold.
  redis_sink(settings config, EventBus::receiver events,
             std::shared_ptr<delivery_watermark> watermark);
  ~redis_sink();
  redis_sink(const redis_sink&) = delete;
  redis_sink& operator=(const redis_sink&) = delete;

  // Stops the sink: a Redis call under way is cut short, and the thread is
  // joined. Idempotent.
  void stop();

 private:
  struct state;
  std::unique_ptr<state> state_;
  std::thread thread_;
};

}  // namespace tidemark::translator
