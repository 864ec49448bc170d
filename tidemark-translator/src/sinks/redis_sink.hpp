// The opt-in Redis Streams sink: one more receiver of the event bus, on a
// thread of its own, that adds every event to a Redis stream as the entry
// `<seq>-<index>` with the field `event` holding the event's JSON text, and
// moves the delivery watermark that holds the cursor file back to what Redis
// has.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "delivery_watermark.hpp"
#include "event_bus.hpp"
#include "redis_connection.hpp"
#include "redis_url.hpp"

namespace tidemark::translator {

// The entry ID of an event: "<seq>-<index>". None when Redis cannot take it:
// a negative sequence number (or a frame without one) and "0-0", which Redis
// refuses as an ID.
std::optional<std::string> redis_entry_id(std::int64_t seq, std::uint32_t index);

// A stream entry ID, ordered as Redis orders them.
struct stream_id {
  std::uint64_t ms = 0;
  std::uint64_t seq = 0;
  auto operator<=>(const stream_id&) const = default;
};

// "<ms>-<seq>" as Redis writes an ID; none for anything else.
std::optional<stream_id> parse_stream_id(std::string_view text);
std::string to_string(stream_id id);

// How Redis answered one XADD.
enum class xadd_reply { added, not_above_top, bad_id, too_large, refused };

// Classifies an XADD reply: an ID not above the stream's top (a resend, or an
// event out of order: see `is_resend`); an ID Redis refuses outright is a
// bad one; an argument longer than Redis takes (its proto-max-bulk-len) is
// too large, and Redis closes the connection after saying so; any other
// error is a refusal that a later attempt may overcome.
xadd_reply classify_xadd_reply(bool is_error, std::string_view text);

// Whether an entry that Redis found not above the stream's top is a resend of
// one the stream holds. The sink sends in order, so a resend lies above the
// last entry it knows the stream holds (`held_through`: none when it knows of
// none) and at or below the top the stream had when the sink connected
// (none: the stream was not there). Anything else below the top is an event
// out of order, which the stream can never take.
bool is_resend(stream_id id, std::optional<stream_id> held_through,
               std::optional<stream_id> top_at_connect);

// What became of one entry of a batch sent to Redis.
enum class entry_outcome {
  added,         // Redis took it
  duplicate,     // Redis held it already: a resend
  skipped,       // too large (for a frame, or for Redis), or an ID Redis cannot take
  out_of_order,  // not above the stream's top, and no resend: never written
  refused,       // Redis answered with an error
  unanswered,    // the connection failed before its reply
};

// One entry's place in the stream of frames.
struct entry_origin {
  std::int64_t seq = 0;
  bool last_of_frame = false;
};

// What a batch's outcomes mean for the sink.
struct batch_settlement {
  // Leading entries that are done with (added, duplicate, skipped or out of
  // order); the rest must be sent again.
  std::size_t settled = 0;
  // The sequence number of the last frame whose last event is among the
  // settled entries and none of whose events in the batch was out of order:
  // Redis holds that frame whole.
  std::optional<std::int64_t> complete_through;
  // An entry after an unsettled one was added: the unsettled one's ID now
  // lies below the stream's top and can never be added.
  bool gap = false;
};

// Settles a batch, entries and outcomes side by side. An entry counts only
// once every entry before it is settled: frames are held whole or not at all.
batch_settlement settle_batch(std::span<const entry_origin> entries,
                              std::span<const entry_outcome> outcomes);

// The sink's states. The sink is in one at a time, and only `next_step`
// moves it from one to the next.
enum class sink_state {
  connecting,   // opening a connection, no outage under way
  writing,      // connected: taking events from the bus and writing them
  outage,       // Redis unreachable or refusing writes: pausing, then connecting again
  catching_up,  // connected after an outage, resending what Redis has not confirmed
  behind,       // fell behind the bus: writes nothing more (a restart fills the gap)
  stopping,     // stopped, or the bus closed
};

// What the sink's last action came to.
enum class sink_event {
  connected,          // a connection is open and the stream's top read; events are waiting
  connected_idle,     // the same, with nothing to write: answering is all Redis can show
  connect_failed,     // no connection, or the stream's top could not be read
  paused,             // the backoff's pause is over
  wrote,              // Redis took or judged entries, and the connection stays
  wrote_then_lost,    // Redis took or judged entries, then the connection went
  skipped,            // entries settled without a write (all skipped), the connection stays
  skipped_then_lost,  // the same, then the connection went
  write_failed,       // nothing settled: refused, or the connection failed
  fell_behind,        // the bus dropped events the sink had yet to take, or the stream has a gap
  foreign_stream,     // the stream is written by a service with other filters: never write
  failed,             // an exception escaped the action; the connection is dropped
  stop,               // stop(), or the bus closed
};

// What the sink does next.
enum class sink_action {
  connect,  // open a connection and read the stream's top
  write,    // take a batch from the bus unless one is pending, and write it
  pause,    // wait the backoff, watching the bus for a lag meanwhile
  discard,  // take events from the bus and count them dropped
  halt,     // leave the loop
};

struct sink_step {
  sink_state state = sink_state::connecting;
  sink_action action = sink_action::connect;
  bool outage_begins = false;  // the outage's one WARN
  bool outage_ends = false;    // Redis took a write again (or answered with nothing to write)
};

// The sink's decisions: where `event` leads from `current`. A failure that
// escaped an action restarts the sink with the backoff's pause, from what
// Redis holds (the next connect reads the stream's top, and pending entries
// go again as resends); it never ends the sink, and stopping wins over all.
sink_step next_step(sink_state current, sink_event event);

// The filter set a stream is written with, as its marker key holds it:
// "collections:<list>;dids:<list>", each list sorted, without duplicates,
// comma-separated, "*" for every one. Services that share a stream must
// publish the same events, or the IDs of the ones only some publish would
// fall below the stream's top.
std::string filter_set_text(std::span<const std::string> collections,
                            std::span<const std::string> dids);

// The key beside the stream that names the filter set its writers use.
std::string filter_marker_key(std::string_view stream);

// The sink's part of the configuration file (`[translator.redis]`); its
// password comes from the environment (TIDEMARK_REDIS_PASSWORD), never from
// the file.
struct redis_stream_settings {
  // redis://host[:port][/db] or unix:///path/to/redis.sock, without user
  // information; checked when the file is loaded.
  std::string url;
  std::string stream = "tidemark:events";
  // Approximate upper bound of the stream's length (MAXLEN ~); 0: no trimming.
  std::uint64_t maxlen = 1000000;
  // Replicas that must acknowledge an entry (WAIT) before the delivery
  // watermark, and so the cursor file, passes it; 0: once the primary has it.
  std::uint32_t min_replicas = 0;
  // How long one WAIT waits for them, in milliseconds (1 or more).
  std::uint64_t replica_timeout_ms = 1000;
};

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
    redis_stream_settings redis;
    redis_endpoint endpoint;
    std::string password;  // from the environment; empty: no AUTH
    std::uint64_t reconnect_min_delay_ms = 500;
    std::uint64_t reconnect_max_delay_ms = 30000;
    redis_connection::timeouts timeouts;
    // Called on the sink's thread at two points of each write: "write"
    // before the batch is sent, "settle" once Redis answered and before the
    // sink counts what it holds. Empty in the service; tests throw from it
    // to see the sink restart after a failure at either point.
    std::function<void(std::string_view point)> fault_point;
    // The filter set (filter_set_text) this service publishes with; the
    // sink writes it to the stream's marker key, or stops when the key
    // names another. Empty: no marker.
    std::string filter_set;
  };

  // Starts the sink's thread at once. `events` must be subscribed before
  // anything is published that the stream should hold.
  redis_sink(settings config, EventBus::receiver events,
             std::shared_ptr<delivery_watermark> watermark);
  ~redis_sink();
  redis_sink(const redis_sink&) = delete;
  redis_sink& operator=(const redis_sink&) = delete;

  // Stops the sink: a Redis call under way is cut short, a connect or its
  // handshake included, and the thread is joined. Idempotent.
  void stop();

 private:
  struct state;
  std::unique_ptr<state> state_;
  std::thread thread_;
};

}  // namespace tidemark::translator
