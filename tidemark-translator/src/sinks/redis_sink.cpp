// The Redis sink's loop: take events from the bus in batches, send each batch
// as pipelined XADDs, settle the replies, move the watermark, and ride out
// Redis outages with the upstream's doubling backoff.
#include "redis_sink.hpp"

#include <hiredis/hiredis.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <iterator>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "backoff.hpp"
#include "logging.hpp"
#include "metrics.hpp"
#include "service_error.hpp"
#include "tidemark/ipc_frame.hpp"

namespace tidemark::translator {

namespace asio = boost::asio;

namespace {

constexpr std::string_view target = "tidemark_translator::redis_sink";

// Entries sent in one pipelined batch. Large enough that a busy stream costs
// one round trip per few hundred events, small enough that a batch resent
// after an outage stays cheap.
constexpr std::size_t max_batch_entries = 512;
// Bytes of event text in one batch, reached before max_batch_entries only by
// large events. The batch's events are the bus's own, but the bus may drop
// them while the sink still holds them, and hiredis copies the whole batch
// into its output buffer: this bound keeps both from adding much to the
// bus's budget.
constexpr std::size_t max_batch_bytes = std::size_t{16} << 20;

// While the sink waits to try Redis again, it looks this often whether the
// bus dropped events it had yet to take, so that a lag is reported during an
// outage rather than when Redis is back.
constexpr std::chrono::milliseconds lag_check_interval{1000};

// With min_replicas, entries Redis took but its replicas have yet to
// acknowledge, held to be sent again if the connection goes first. Past
// this the sink takes nothing more from the bus until they are
// acknowledged, so replicas that stay away cost a bounded amount of memory
// and the bus holds the rest.
constexpr std::size_t max_unconfirmed_entries = 65536;

constexpr std::string_view not_above_top_reply =
    "ERR The ID specified in XADD is equal or smaller than the target stream top item";
constexpr std::string_view too_large_reply = "ERR Protocol error: invalid bulk length";
constexpr std::string_view no_such_key_reply = "ERR no such key";

// The entry ID of an event Redis could take.
stream_id id_of(const event_frame& frame) {
  return {static_cast<std::uint64_t>(frame.seq()), frame.index()};
}

}  // namespace

std::optional<std::string> redis_entry_id(std::int64_t seq, std::uint32_t index) {
  if (seq < 0 || (seq == 0 && index == 0)) return std::nullopt;
  return std::to_string(seq) + "-" + std::to_string(index);
}

std::optional<stream_id> parse_stream_id(std::string_view text) {
  const auto number = [](std::string_view digits) -> std::optional<std::uint64_t> {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
      return std::nullopt;
    }
    return value;
  };
  const std::size_t dash = text.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto ms = number(text.substr(0, dash));
  const auto seq = number(text.substr(dash + 1));
  if (!ms || !seq) return std::nullopt;
  return stream_id{*ms, *seq};
}

std::string to_string(stream_id id) {
  return std::to_string(id.ms) + "-" + std::to_string(id.seq);
}

xadd_reply classify_xadd_reply(bool is_error, std::string_view text) {
  if (!is_error) return xadd_reply::added;
  if (text.starts_with(not_above_top_reply)) return xadd_reply::not_above_top;
  if (text.starts_with("ERR The ID specified in XADD must be greater than") ||
      text.starts_with("ERR Invalid stream ID")) {
    return xadd_reply::bad_id;
  }
  if (text.starts_with(too_large_reply)) return xadd_reply::too_large;
  return xadd_reply::refused;
}

bool is_resend(stream_id id, std::optional<stream_id> held_through,
               std::optional<stream_id> top_at_connect) {
  return top_at_connect && id <= *top_at_connect && (!held_through || id > *held_through);
}

batch_settlement settle_batch(std::span<const entry_origin> entries,
                              std::span<const entry_outcome> outcomes) {
  batch_settlement out;
  bool stopped = false;
  // The frame of an event out of order is not held whole; a frame's events
  // are consecutive.
  std::optional<std::int64_t> out_of_order_frame;
  for (std::size_t i = 0; i < entries.size() && i < outcomes.size(); ++i) {
    const entry_outcome outcome = outcomes[i];
    const bool done = outcome == entry_outcome::added || outcome == entry_outcome::duplicate ||
                      outcome == entry_outcome::skipped || outcome == entry_outcome::out_of_order;
    if (stopped) {
      if (outcome == entry_outcome::added) out.gap = true;
      continue;
    }
    if (!done) {
      stopped = true;
      continue;
    }
    out.settled = i + 1;
    if (outcome == entry_outcome::out_of_order) out_of_order_frame = entries[i].seq;
    if (entries[i].last_of_frame && out_of_order_frame != entries[i].seq) {
      out.complete_through = entries[i].seq;
    }
  }
  return out;
}

std::string filter_set_text(std::span<const std::string> collections,
                            std::span<const std::string> dids) {
  const auto joined = [](std::span<const std::string> entries) {
    std::vector<std::string> sorted(entries.begin(), entries.end());
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    if (sorted.empty()) return std::string("*");
    std::string out;
    for (const auto& entry : sorted) {
      if (!out.empty()) out += ',';
      out += entry;
    }
    return out;
  };
  return "collections:" + joined(collections) + ";dids:" + joined(dids);
}

std::string filter_marker_key(std::string_view stream) {
  return std::string(stream) + ":filters";
}

sink_step next_step(sink_state current, sink_event event) {
  using st = sink_state;
  using ev = sink_event;
  using act = sink_action;
  // A stream of other filters is never written: the sink ends, and the
  // watermark stays where Redis held this service's events.
  if (current == st::stopping || event == ev::stop || event == ev::foreign_stream) {
    return {st::stopping, act::halt};
  }
  // Writing on past events the bus dropped would leave a hole below the
  // stream's top that nothing could fill.
  if (current == st::behind || event == ev::fell_behind) return {st::behind, act::discard};
  const bool in_outage = current == st::outage || current == st::catching_up;
  const st idle = in_outage ? st::outage : st::connecting;
  switch (event) {
    case ev::failed:
      // A restart from what Redis holds: the pause, then a connect that
      // reads the stream's top, then the pending entries again.
      return {idle, act::pause};
    case ev::paused:
      return {idle, act::connect};
    case ev::connect_failed:
    case ev::write_failed:
      return {st::outage, act::pause, !in_outage};
    case ev::connected:
      return {in_outage ? st::catching_up : st::writing, act::write};
    case ev::connected_idle:
    case ev::wrote:
      return {st::writing, act::write, false, in_outage};
    case ev::wrote_then_lost:
      // Writes went through: the next connection goes on at once, with no
      // outage to report unless it fails too.
      return {st::connecting, act::connect, false, in_outage};
    case ev::skipped:
      return {current, act::write};
    case ev::skipped_then_lost:
      return {idle, act::connect};
    case ev::fell_behind:
    case ev::foreign_stream:
    case ev::stop:
      break;
  }
  return {st::stopping, act::halt};
}

namespace {

std::string_view state_name(sink_state s) {
  switch (s) {
    case sink_state::connecting:
      return "connecting";
    case sink_state::writing:
      return "writing";
    case sink_state::outage:
      return "outage";
    case sink_state::catching_up:
      return "catching_up";
    case sink_state::behind:
      return "behind";
    case sink_state::stopping:
      return "stopping";
  }
  return "unknown";
}

// Registered by the first sink that runs: without a sink the export stays
// as it was.
metrics::counter& sink_restarts() {
  static metrics::counter& restarts = []() -> metrics::counter& {
    auto* c = new metrics::counter;
    metrics::default_registry().add(
        *c, {"tidemark_translator_redis_sink_restarts_total",
             "Times the Redis sink restarted from what Redis holds after a failure escaped it"});
    return *c;
  }();
  return restarts;
}

// Registered only by a sink that waits for replicas.
metrics::gauge& replicas_acknowledged() {
  static metrics::gauge& acked = []() -> metrics::gauge& {
    auto* g = new metrics::gauge;
    metrics::default_registry().add(
        *g, {"tidemark_translator_redis_replicas_acknowledged",
             "Replicas that acknowledged the Redis sink's writes at its last WAIT"});
    return *g;
  }();
  return acked;
}

}  // namespace

struct redis_sink::state {
  // First, so destroyed last: the receiver's wake-up channel and the
  // coroutine's frame belong to it and go before it. Until then a publish
  // that wakes the receiver only queues work on the stopped context.
  asio::io_context io{1};

  state(settings config_, EventBus::receiver events_,
        std::shared_ptr<delivery_watermark> watermark_)
      : config(std::move(config_)),
        events(std::move(events_)),
        watermark(std::move(watermark_)),
        metrics(metrics::redis_sink()),
        restarts(sink_restarts()),
        replicas_acked(config.redis.min_replicas > 0 ? &replicas_acknowledged() : nullptr),
        backoff(config.reconnect_min_delay_ms, config.reconnect_max_delay_ms),
        maxlen(std::to_string(config.redis.maxlen)) {
    // Frames up to the watermark are in the stream already (the cursor file
    // never passes what Redis holds), so none of them comes as a resend.
    if (const auto held = watermark->value(); held && *held >= 0) {
      held_through = stream_id{static_cast<std::uint64_t>(*held), UINT64_MAX};
    }
  }

  // The loop: perform the step's action, and let `next_step` decide on what
  // it came to.
  asio::awaitable<void> run();
  asio::awaitable<sink_event> perform(sink_action action);
  sink_event connect_action();
  asio::awaitable<sink_event> write_action();
  asio::awaitable<sink_event> discard_action();
  void restarting(const std::exception_ptr& failure);

  // Opens a connection and reads the stream's top.
  result<void, std::string> connect();
  // The pause before the next attempt, watching the bus meanwhile.
  asio::awaitable<void> pause();
  void check_lag();
  asio::awaitable<void> receive_batch();
  // One pipelined round over the pending entries: queue every XADD, read
  // every reply, then settle what Redis holds and keep the rest pending.
  struct pipeline_round {
    std::vector<entry_origin> origins;
    std::vector<entry_outcome> outcomes;
    std::vector<std::string> ids;
    std::vector<std::size_t> sent;          // indices of the entries whose replies will come
    bool closed_by_redis = false;           // Redis refused an entry for its size and hung up
    bool marker_sent = false;               // the filter marker's SET NX goes first
    bool marker_taken = false;              // another service's marker came first
    bool exists_sent = false;               // an EXISTS of the stream goes before the XADDs
    bool wait_sent = false;                 // a WAIT for the replicas goes after them
    std::optional<long long> acknowledged;  // its answer
  };
  sink_event write_pending();
  // With min_replicas: what a WAIT's answer means for the entries Redis
  // took, a WAIT on its own while nothing else is to be written, and the
  // unacknowledged entries sent again on a new connection.
  bool wait_due() const;
  void replicas_answered(long long acknowledged);
  sink_event confirm_round();
  void resend_unconfirmed();
  void deliver(std::size_t finished, std::optional<std::int64_t> complete_through);
  bool take_available();
  void queue_entries(pipeline_round& round);
  std::string read_replies(pipeline_round& round);
  sink_event settle(const pipeline_round& round, const std::string& failure);
  void freeze(std::uint64_t missed);
  void stream_lost(std::optional<stream_id> stream_top);
  // Reads the filter marker; fails when Redis does not answer, and sets
  // `foreign_filters` when the marker names other filters.
  result<void, std::string> check_filter_marker();
  void log_foreign_stream();
  std::optional<std::string> foreign_filters;
  bool marker_missing = false;  // to be written (SET NX) before the next batch
  void drop_connection();

  settings config;
  EventBus::receiver events;
  std::shared_ptr<delivery_watermark> watermark;
  metrics::redis_sink_metrics& metrics;
  metrics::counter& restarts;
  metrics::gauge* replicas_acked;  // with min_replicas only
  reconnect_backoff backoff;
  const std::string maxlen;

  std::vector<EventBus::held> pending;  // received, not yet settled, in order
  sink_state current = sink_state::connecting;
  std::string last_error;  // why the last connect or write failed, for the outage's WARN
  bool ever_connected = false;
  bool frozen = false;  // the bus dropped events the sink had yet to take
  bool warned_bad_id = false;

  // The stream's top when the current connection was made, none when the
  // stream was not there: resends lie at or below it.
  std::optional<stream_id> top_at_connect;
  // The stream's top as far as the sink knows.
  std::optional<stream_id> top;
  // The last entry the stream is known to hold from this sink, in the
  // sink's order.
  std::optional<stream_id> held_through;
  // The last entry this run of the sink saw Redis take or hold: a stream
  // whose top lies below it lost entries since (deleted, replaced, reset).
  std::optional<stream_id> written_through;
  // Events out of order come in runs (after a rewind, every event until the
  // stream's top is passed): one ERROR per run.
  bool in_out_of_order_run = false;

  // With min_replicas: rounds Redis took that no WAIT has confirmed yet, on
  // the current connection, and what the sink knew the stream held before
  // the first of them.
  struct unconfirmed_round {
    std::vector<EventBus::held> events;
    std::optional<std::int64_t> complete_through;
  };
  std::deque<unconfirmed_round> unconfirmed;
  std::size_t unconfirmed_events = 0;
  std::optional<stream_id> confirmed_through;
  bool replicas_short = false;  // the last WAIT came back with too few
  // A WAIT counts the replicas that have this connection's writes; before
  // its first, that says nothing of what an earlier connection wrote.
  bool wrote_on_connection = false;
  std::chrono::steady_clock::time_point last_wait{};

  std::atomic<bool> stopping{false};
  // Before the connection, so it outlives it: stop() interrupts through it.
  redis_interrupt interrupt;
  std::optional<redis_connection> connection;
};

redis_sink::redis_sink(settings config, EventBus::receiver events,
                       std::shared_ptr<delivery_watermark> watermark)
    : state_(std::make_unique<state>(std::move(config), std::move(events), std::move(watermark))) {
  if (const auto held = state_->watermark->value()) state_->metrics.delivered_seq.set(*held);
  state* s = state_.get();
  asio::co_spawn(s->io, s->run(), [](std::exception_ptr failure) {
    // The loop catches what its actions throw; this is for the loop itself.
    if (failure) {
      log_error(target, "Redis sink stopped", {display_field("err", exception_text(failure))});
    }
  });
  thread_ = std::thread([s] { s->io.run(); });
}

redis_sink::~redis_sink() {
  stop();
}

void redis_sink::stop() {
  if (!thread_.joinable()) return;
  state_->stopping = true;
  state_->interrupt.interrupt();
  state_->io.stop();
  thread_.join();
}

void redis_sink::state::drop_connection() {
  connection.reset();
  metrics.connected.set(0);
}

// A receiver that fell behind what the bus holds has lost events for good:
// they are gone from the bus, and adding any later event would put an ID
// above theirs, after which Redis could never take them. Writing on would so
// leave a hole in the middle of the stream that nothing could fill. Instead
// the sink stops writing for the rest of the process and the watermark stays
// at the last frame Redis holds whole: the cursor file never passes it, so
// the next start resumes the upstream right there and fills the stream in
// order, without a hole. Until then every event the sink does not write is
// counted as dropped.
void redis_sink::state::freeze(std::uint64_t missed) {
  static metrics::counter& lagged = metrics::events_dropped_total().with_label("redis_lag");
  const std::uint64_t unsent = pending.size();
  pending.clear();
  // Never to be confirmed now: the watermark stays before them.
  unconfirmed.clear();
  unconfirmed_events = 0;
  lagged.add(missed + unsent);
  frozen = true;
  drop_connection();
  const auto held = watermark->value();
  log_error(target,
            "Redis sink fell behind the event bus; the stream has a gap that a restart will fill",
            {uint_field("missed", missed + unsent),
             display_field("resume_after", held ? std::to_string(*held) : "none")});
}

// Someone deleted the key (or replaced it, or reset its last ID): what it
// held is gone, and Redis makes the stream anew with the sink's next entry.
// The sink cannot bring the old entries back; it says so once and writes on.
void redis_sink::state::stream_lost(std::optional<stream_id> stream_top) {
  log_warn(target, "Redis stream holds less than the sink wrote; it was deleted or reset",
           {display_field("stream", config.redis.stream),
            display_field("top", stream_top ? to_string(*stream_top) : "none"),
            display_field("written_through", to_string(*written_through))});
  written_through.reset();
}

// Read only, so that a connect goes through while Redis holds writes back
// (CLIENT PAUSE WRITE): a missing marker is written with the first batch.
result<void, std::string> redis_sink::state::check_filter_marker() {
  const redis_reply_ptr got = connection->command({"GET", filter_marker_key(config.redis.stream)});
  if (!got) return fail(connection->error());
  if (is_error_reply(*got)) return fail("GET refused: " + std::string(reply_text(*got)));
  marker_missing = got->type != REDIS_REPLY_STRING;
  if (!marker_missing && reply_text(*got) != config.filter_set) {
    foreign_filters = std::string(reply_text(*got));
  }
  return {};
}

void redis_sink::state::log_foreign_stream() {
  log_error(target, "Redis stream is written with other filters; the sink stops writing to it",
            {display_field("stream", config.redis.stream),
             display_field("marker", filter_marker_key(config.redis.stream)),
             display_field("filters", config.filter_set),
             display_field("found", foreign_filters.value_or(""))});
}

result<void, std::string> redis_sink::state::connect() {
  auto opened =
      redis_connection::open(config.endpoint, config.password, config.timeouts, &interrupt);
  if (!opened) return fail(std::move(opened).error());
  connection.emplace(std::move(*opened));
  // The stream's top tells a resend from an event out of order. Its last
  // generated ID, not its newest entry: that is what XADD compares with,
  // and it stays when entries are trimmed or deleted.
  const redis_reply_ptr reply = connection->command({"XINFO", "STREAM", config.redis.stream});
  if (!reply) return fail(connection->error());
  std::optional<stream_id> stream_top;
  if (is_error_reply(*reply)) {
    if (reply_text(*reply) != no_such_key_reply) {
      return fail("XINFO STREAM refused: " + std::string(reply_text(*reply)));
    }
  } else {
    for (std::size_t i = 0; reply->type == REDIS_REPLY_ARRAY && i + 1 < reply->elements; i += 2) {
      if (reply_text(*reply->element[i]) == "last-generated-id") {
        stream_top = parse_stream_id(reply_text(*reply->element[i + 1]));
      }
    }
    if (!stream_top) return fail(std::string("XINFO STREAM gave no last-generated-id"));
  }
  if (written_through && (!stream_top || *stream_top < *written_through)) stream_lost(stream_top);
  if (!config.filter_set.empty()) {
    auto marked = check_filter_marker();
    if (!marked) return fail(std::move(marked).error());
  }
  top_at_connect = stream_top;
  top = stream_top;
  return {};
}

sink_event redis_sink::state::connect_action() {
  auto connected = connect();
  if (stopping) return sink_event::stop;
  if (!connected) {
    last_error = std::move(connected).error();
    drop_connection();
    return sink_event::connect_failed;
  }
  if (foreign_filters) {
    drop_connection();
    log_foreign_stream();
    return sink_event::foreign_stream;
  }
  metrics.connected.set(1);
  wrote_on_connection = false;
  resend_unconfirmed();
  if (current == sink_state::connecting && !ever_connected) {
    log_info(
        target, "Redis sink connected",
        {display_field("url", config.redis.url), display_field("stream", config.redis.stream)});
  }
  ever_connected = true;
  // A connection alone does not end an outage, nor the backoff: Redis may
  // take connections and refuse every write.
  return pending.empty() ? sink_event::connected_idle : sink_event::connected;
}

asio::awaitable<void> redis_sink::state::pause() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto left = std::chrono::milliseconds(backoff.current_ms());
  while (left.count() > 0 && !stopping && !frozen) {
    const auto step = std::min(left, lag_check_interval);
    timer.expires_after(step);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    left -= step;
    check_lag();
  }
  backoff.after_pause(false);
}

// While the sink waits, the bus goes on and may drop events the sink has yet
// to take. Taking them would pin them outside the bus's budget, so the sink
// only looks: an in-place receive whose visitor throws leaves the next event
// on the bus, while a receiver the bus left behind gets its lag notice
// without a visit.
void redis_sink::state::check_lag() {
  struct left_on_the_bus {};
  std::optional<EventBus::visit_outcome> outcome;
  try {
    outcome = events.try_receive_in_place([](const event_frame&) { throw left_on_the_bus{}; });
  } catch (const left_on_the_bus&) {
    return;
  }
  const auto* lag = outcome ? std::get_if<bus_lagged>(&*outcome) : nullptr;
  if (lag != nullptr) freeze(lag->missed);
}

asio::awaitable<void> redis_sink::state::receive_batch() {
  static metrics::counter& lagged = metrics::events_dropped_total().with_label("redis_lag");
  std::optional<std::uint64_t> missed;
  std::size_t batch_bytes = 0;
  auto take = [this, &batch_bytes](EventBus::held event) {
    batch_bytes += event->wire().size();
    pending.push_back(std::move(event));
  };
  const auto outcome = co_await events.receive_in_place(take);
  if (auto* lag = std::get_if<bus_lagged>(&outcome)) missed = lag->missed;
  if (std::holds_alternative<bus_closed>(outcome)) {
    // Only while the service goes down; nothing more will come.
    stopping = true;
    co_return;
  }
  while (!missed && pending.size() < max_batch_entries && batch_bytes < max_batch_bytes) {
    const auto more = events.try_receive_in_place(take);
    if (!more) break;
    if (auto* lag = std::get_if<bus_lagged>(&*more)) missed = lag->missed;
    if (std::holds_alternative<bus_closed>(*more)) break;
  }
  if (!missed) co_return;
  if (!frozen) {
    freeze(*missed);
  } else {
    lagged.add(*missed);
  }
}

asio::awaitable<sink_event> redis_sink::state::write_action() {
  if (pending.empty() && !unconfirmed.empty()) {
    // Entries wait for the replicas: write what the bus has, or else ask
    // again, without waiting for the bus. Before this connection wrote
    // anything a WAIT would answer at once and say nothing: the next
    // events written give it its meaning.
    if (unconfirmed_events >= max_unconfirmed_entries || !take_available()) {
      if (stopping) co_return sink_event::stop;
      if (frozen) co_return sink_event::fell_behind;
      if (!connection) co_return sink_event::write_failed;
      if (wrote_on_connection) {
        if (config.fault_point) config.fault_point("write");
        co_return confirm_round();
      }
    }
  }
  if (pending.empty()) co_await receive_batch();
  if (stopping) co_return sink_event::stop;
  if (frozen) co_return sink_event::fell_behind;
  if (!connection) co_return sink_event::write_failed;
  if (config.fault_point) config.fault_point("write");
  co_return write_pending();
}

asio::awaitable<sink_event> redis_sink::state::discard_action() {
  static metrics::counter& lagged = metrics::events_dropped_total().with_label("redis_lag");
  if (pending.empty()) co_await receive_batch();
  lagged.add(pending.size());
  pending.clear();
  co_return stopping ? sink_event::stop : sink_event::fell_behind;
}

sink_event redis_sink::state::write_pending() {
  pipeline_round round;
  queue_entries(round);
  const std::string failure = read_replies(round);
  if (config.fault_point) config.fault_point("settle");
  const sink_event settled = settle(round, failure);
  if (round.marker_taken && connection) {
    // Two services came to an empty marker at once: the one whose marker
    // stands goes on, the other stops after this batch.
    if (auto checked = check_filter_marker(); checked && foreign_filters) {
      drop_connection();
      log_foreign_stream();
      return sink_event::foreign_stream;
    }
  }
  return settled;
}

void redis_sink::state::queue_entries(pipeline_round& round) {
  static metrics::counter& oversize = metrics::events_dropped_total().with_label("redis_oversize");
  static metrics::counter& bad_id = metrics::events_dropped_total().with_label("redis_bad_id");
  redis_connection& conn = *connection;
  round.origins.reserve(pending.size());
  round.outcomes.reserve(pending.size());
  round.ids.reserve(pending.size());
  for (std::size_t i = 0; i < pending.size(); ++i) {
    const event_frame& frame = *pending[i];
    round.origins.push_back({frame.seq(), frame.last_of_frame()});
    round.outcomes.push_back(entry_outcome::unanswered);
    round.ids.emplace_back();
    if (frame.too_large()) {
      round.outcomes[i] = entry_outcome::skipped;
      oversize.inc();
      log_warn(target, "Redis event too large; skipped", {uint_field("len", frame.oversize_len())});
      continue;
    }
    auto id = redis_entry_id(frame.seq(), frame.index());
    if (!id) {
      round.outcomes[i] = entry_outcome::skipped;
      bad_id.inc();
      if (!warned_bad_id) {
        warned_bad_id = true;
        log_warn(target, "Redis cannot take the entry ID of an event; skipped",
                 {int_field("seq", frame.seq()), uint_field("index", frame.index())});
      }
      continue;
    }
    round.ids[i] = std::move(*id);
    // A stream deleted while the sink is connected gives no error: the
    // first XADD makes it anew. One EXISTS a batch, while the sink knows it
    // wrote there, tells.
    if (round.sent.empty() && marker_missing) {
      const std::string key = filter_marker_key(config.redis.stream);
      if (!conn.append({"SET", key, config.filter_set, "NX"})) throw std::bad_alloc();
      round.marker_sent = true;
    }
    if (round.sent.empty() && written_through) {
      if (!conn.append({"EXISTS", config.redis.stream})) throw std::bad_alloc();
      round.exists_sent = true;
    }
    const std::string_view json = frame.wire().substr(ipc::frame_header_size);
    const bool queued =
        config.redis.maxlen == 0
            ? conn.append({"XADD", config.redis.stream, round.ids[i], "event", json})
            : conn.append({"XADD", config.redis.stream, "MAXLEN", "~", maxlen, round.ids[i],
                           "event", json});
    if (!queued) throw std::bad_alloc();
    round.sent.push_back(i);
  }
  if (!round.sent.empty() && wait_due()) {
    const std::string replicas = std::to_string(config.redis.min_replicas);
    const std::string timeout = std::to_string(config.redis.replica_timeout_ms);
    if (!conn.append({"WAIT", replicas, timeout})) throw std::bad_alloc();
    round.wait_sent = true;
  }
}

std::string redis_sink::state::read_replies(pipeline_round& round) {
  static metrics::counter& bad_id = metrics::events_dropped_total().with_label("redis_bad_id");
  static metrics::counter& oversize = metrics::events_dropped_total().with_label("redis_oversize");
  redis_connection& conn = *connection;
  // The last entry the stream holds from the sink, as the replies come in.
  std::optional<stream_id> held = held_through;
  if (round.marker_sent) {
    const redis_reply_ptr reply = conn.read_reply();
    if (!reply) return conn.error();
    // Set: the marker is ours. None: another service wrote one since the
    // connect, compared once the round is read. An error (OOM, READONLY)
    // comes for the entries too, and the marker goes again with them.
    if (reply->type == REDIS_REPLY_STATUS) marker_missing = false;
    if (reply->type == REDIS_REPLY_NIL) round.marker_taken = true;
  }
  if (round.exists_sent) {
    const redis_reply_ptr reply = conn.read_reply();
    if (!reply) return conn.error();
    if (reply->type == REDIS_REPLY_INTEGER && reply->integer == 0 && written_through) {
      stream_lost(std::nullopt);
    }
  }
  // Every reply is read, also after a refusal, so that a later entry Redis
  // took regardless is seen; only a failed connection ends the reading.
  std::string failure;
  bool conn_failed = false;
  for (const std::size_t i : round.sent) {
    const redis_reply_ptr reply = conn.read_reply();
    if (!reply) {
      if (failure.empty()) failure = conn.error();
      conn_failed = true;
      break;
    }
    entry_outcome& outcome = round.outcomes[i];
    switch (classify_xadd_reply(is_error_reply(*reply), reply_text(*reply))) {
      case xadd_reply::added:
        outcome = entry_outcome::added;
        held = id_of(*pending[i]);
        break;
      case xadd_reply::not_above_top:
        if (is_resend(id_of(*pending[i]), held, top_at_connect)) {
          outcome = entry_outcome::duplicate;
          held = id_of(*pending[i]);
        } else {
          outcome = entry_outcome::out_of_order;
        }
        break;
      case xadd_reply::bad_id:
        outcome = entry_outcome::skipped;
        bad_id.inc();
        if (!warned_bad_id) {
          warned_bad_id = true;
          log_warn(target, "Redis cannot take the entry ID of an event; skipped",
                   {display_field("id", round.ids[i]), display_field("err", reply_text(*reply))});
        }
        break;
      case xadd_reply::too_large:
        // Redis hangs up after this reply; the entries after it go again on
        // the next connection, without it.
        outcome = entry_outcome::skipped;
        round.closed_by_redis = true;
        // After a refusal the entry goes again too, and counts then.
        if (!failure.empty()) break;
        oversize.inc();
        log_warn(target, "Redis refused an entry for its size; skipped",
                 {display_field("id", round.ids[i]),
                  uint_field("len", pending[i]->wire().size() - ipc::frame_header_size),
                  display_field("err", reply_text(*reply))});
        break;
      case xadd_reply::refused:
        outcome = entry_outcome::refused;
        if (failure.empty()) failure = "XADD refused: " + std::string(reply_text(*reply));
        break;
    }
  }
  if (round.wait_sent && !conn_failed) {
    const redis_reply_ptr reply = conn.read_reply();
    last_wait = std::chrono::steady_clock::now();
    if (!reply) {
      if (failure.empty()) failure = conn.error();
    } else if (reply->type == REDIS_REPLY_INTEGER) {
      round.acknowledged = reply->integer;
    }
  }
  return failure;
}

sink_event redis_sink::state::settle(const pipeline_round& round, const std::string& failure) {
  static metrics::counter& out_of_order_dropped =
      metrics::events_dropped_total().with_label("redis_out_of_order");
  const batch_settlement settled = settle_batch(round.origins, round.outcomes);
  const std::optional<stream_id> held_before = held_through;
  // Added entries are in the stream wherever they lie; what the others mean
  // counts once they are settled, as an unsettled one goes again.
  std::uint64_t added = 0, duplicates = 0;
  bool answered = false;  // Redis took or judged an entry: a write went through
  for (std::size_t i = 0; i < round.outcomes.size(); ++i) {
    const entry_outcome outcome = round.outcomes[i];
    added += outcome == entry_outcome::added;
    if (i >= settled.settled) continue;
    const stream_id id = id_of(*pending[i]);
    switch (outcome) {
      case entry_outcome::added:
        top = held_through = written_through = id;
        in_out_of_order_run = false;
        answered = true;
        break;
      case entry_outcome::duplicate:
        ++duplicates;
        held_through = written_through = id;
        in_out_of_order_run = false;
        answered = true;
        break;
      case entry_outcome::out_of_order:
        answered = true;
        out_of_order_dropped.inc();
        if (!in_out_of_order_run) {
          in_out_of_order_run = true;
          log_error(target, "Redis entry ID not above the stream's top; skipped",
                    {int_field("seq", pending[i]->seq()), uint_field("index", pending[i]->index()),
                     display_field("top", top ? to_string(*top) : "none")});
        }
        break;
      default:
        break;
    }
  }
  metrics.entries_written.add(added);
  if (added > 0) wrote_on_connection = true;
  metrics.duplicates_skipped.add(duplicates);
  if (answered) backoff.after_pause(true);

  if (config.redis.min_replicas == 0) {
    deliver(settled.settled, settled.complete_through);
  } else if (settled.settled > 0) {
    if (unconfirmed.empty()) confirmed_through = held_before;
    const auto end = pending.begin() + static_cast<std::ptrdiff_t>(settled.settled);
    unconfirmed.push_back({{std::make_move_iterator(pending.begin()), std::make_move_iterator(end)},
                           settled.complete_through});
    unconfirmed_events += settled.settled;
  }
  // Only after the round is held: the WAIT confirms every write before it.
  if (round.acknowledged && wrote_on_connection) replicas_answered(*round.acknowledged);
  pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(settled.settled));
  if (settled.gap) {
    // An entry Redis refused now lies below the stream's top: the same hole
    // as after a lag, closed the same way.
    std::uint64_t lost = 0;
    for (std::size_t i = settled.settled; i < round.outcomes.size(); ++i) {
      lost += round.outcomes[i] != entry_outcome::added &&
              round.outcomes[i] != entry_outcome::duplicate;
    }
    pending.clear();
    freeze(lost);
    return sink_event::fell_behind;
  }
  const bool lost = !pending.empty() || round.closed_by_redis || !failure.empty();
  if (settled.settled == 0) last_error = failure.empty() ? connection->error() : failure;
  if (lost) drop_connection();
  if (settled.settled == 0) return sink_event::write_failed;
  if (answered) return lost ? sink_event::wrote_then_lost : sink_event::wrote;
  return lost ? sink_event::skipped_then_lost : sink_event::skipped;
}

void redis_sink::state::deliver(std::size_t finished,
                                std::optional<std::int64_t> complete_through) {
  watermark->sink_finished(finished);
  if (complete_through) watermark->advance_to(*complete_through);
  // The mark may also have moved past frames that published nothing.
  if (const auto held = watermark->value()) metrics.delivered_seq.set(*held);
}

// A WAIT with its full time-out while the replicas keep up; once they fall
// short, one a time-out apart, so that the sink keeps writing meanwhile.
bool redis_sink::state::wait_due() const {
  if (config.redis.min_replicas == 0) return false;
  if (!replicas_short) return true;
  return std::chrono::steady_clock::now() - last_wait >=
         std::chrono::milliseconds(config.redis.replica_timeout_ms);
}

void redis_sink::state::replicas_answered(long long acknowledged) {
  replicas_acked->set(acknowledged);
  if (acknowledged < static_cast<long long>(config.redis.min_replicas)) {
    if (!replicas_short) {
      replicas_short = true;
      log_warn(target, "Redis replicas fell short of min_replicas; the cursor waits for them",
               {int_field("acknowledged", acknowledged),
                uint_field("min_replicas", config.redis.min_replicas),
                uint_field("waiting", unconfirmed_events)});
    }
    return;
  }
  for (const unconfirmed_round& round : unconfirmed) {
    deliver(round.events.size(), round.complete_through);
  }
  unconfirmed.clear();
  unconfirmed_events = 0;
  if (replicas_short) {
    replicas_short = false;
    log_info(target, "Redis replicas acknowledge the writes again",
             {int_field("acknowledged", acknowledged)});
  }
}

// A WAIT alone, for entries taken already while nothing else is to be
// written. It waits up to the time-out: the pause before the next ask.
sink_event redis_sink::state::confirm_round() {
  const std::string replicas = std::to_string(config.redis.min_replicas);
  const std::string timeout = std::to_string(config.redis.replica_timeout_ms);
  const redis_reply_ptr reply = connection->command({"WAIT", replicas, timeout});
  last_wait = std::chrono::steady_clock::now();
  if (!reply || reply->type != REDIS_REPLY_INTEGER) {
    last_error = !reply ? connection->error() : "WAIT refused: " + std::string(reply_text(*reply));
    drop_connection();
    return sink_event::write_failed;
  }
  if (wrote_on_connection) replicas_answered(reply->integer);
  return unconfirmed.empty() ? sink_event::wrote : sink_event::skipped;
}

// A WAIT confirms only the writes of its own connection. Entries that the
// last one took and no WAIT confirmed go again on the new one, before
// anything newer: where Redis still holds them they are resends, where a
// failover lost them they are written anew.
void redis_sink::state::resend_unconfirmed() {
  if (unconfirmed.empty()) return;
  std::vector<EventBus::held> again;
  again.reserve(unconfirmed_events + pending.size());
  for (unconfirmed_round& round : unconfirmed) {
    for (auto& event : round.events) again.push_back(std::move(event));
  }
  for (auto& event : pending) again.push_back(std::move(event));
  pending = std::move(again);
  unconfirmed.clear();
  unconfirmed_events = 0;
  held_through = confirmed_through;
}

// What the bus holds now, without waiting; false when it held nothing.
bool redis_sink::state::take_available() {
  static metrics::counter& lagged = metrics::events_dropped_total().with_label("redis_lag");
  std::size_t batch_bytes = 0;
  std::optional<std::uint64_t> missed;
  while (pending.size() < max_batch_entries && batch_bytes < max_batch_bytes) {
    const auto more = events.try_receive_in_place([&](EventBus::held event) {
      batch_bytes += event->wire().size();
      pending.push_back(std::move(event));
    });
    if (!more) break;
    if (auto* lag = std::get_if<bus_lagged>(&*more)) {
      missed = lag->missed;
      break;
    }
    if (std::holds_alternative<bus_closed>(*more)) {
      stopping = true;
      break;
    }
  }
  if (missed) {
    if (!frozen) {
      freeze(*missed);
    } else {
      lagged.add(*missed);
    }
  }
  return !pending.empty();
}

asio::awaitable<sink_event> redis_sink::state::perform(sink_action action) {
  switch (action) {
    case sink_action::connect:
      co_return connect_action();
    case sink_action::write:
      co_return co_await write_action();
    case sink_action::pause:
      co_await pause();
      if (stopping) co_return sink_event::stop;
      co_return frozen ? sink_event::fell_behind : sink_event::paused;
    case sink_action::discard:
      co_return co_await discard_action();
    case sink_action::halt:
      break;
  }
  co_return sink_event::stop;
}

// Whatever escaped an action (an allocation that failed on a large batch,
// say) leaves the sink's state as it was before that action: the pending
// entries stay pending and what Redis holds is read again on the next
// connect, so the restart resends them and loses nothing.
void redis_sink::state::restarting(const std::exception_ptr& failure) {
  drop_connection();
  restarts.inc();
  const auto held = watermark->value();
  log_error(target, "Redis sink failed; restarting with backoff",
            {display_field("err", exception_text(failure)),
             display_field("state", state_name(current)), uint_field("pending", pending.size()),
             display_field("resume_after", held ? std::to_string(*held) : "none")});
}

asio::awaitable<void> redis_sink::state::run() {
  sink_step step;
  for (;;) {
    current = step.state;
    if (step.outage_begins && !stopping) {
      log_warn(target, "Redis unreachable, retrying with backoff",
               {display_field("url", config.redis.url), display_field("err", last_error)});
    }
    if (step.outage_ends) {
      log_info(target, "Redis reachable again", {display_field("url", config.redis.url)});
    }
    if (step.action == sink_action::halt) co_return;
    sink_event event = sink_event::failed;
    std::exception_ptr failure;
    try {
      event = co_await perform(step.action);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) restarting(failure);
    if (stopping) event = sink_event::stop;
    step = next_step(current, event);
  }
}

}  // namespace tidemark::translator
