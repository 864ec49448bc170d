// The Redis sink's loop: take events from the bus in batches, send each batch
// as pipelined XADDs, settle the replies, move the watermark, and ride out
// Redis outages with the upstream's doubling backoff.
#include "redis_sink.hpp"

#include <hiredis/hiredis.h>

#include <chrono>
#include <exception>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logging.hpp"
#include "metrics.hpp"
#include "service_error.hpp"
#include "tidemark/ipc_frame.hpp"
#include "upstream_loop.hpp"

namespace tidemark::translator {

namespace asio = boost::asio;

namespace {

constexpr std::string_view target = "tidemark_translator::redis_sink";

// Entries sent in one pipelined batch. Large enough that a busy stream costs
// one round trip per few hundred events, small enough that a batch resent
// after an outage stays cheap.
constexpr std::size_t max_batch_entries = 512;

constexpr std::string_view duplicate_reply =
    "ERR The ID specified in XADD is equal or smaller than the target stream top item";

}  // namespace

std::optional<std::string> redis_entry_id(std::int64_t seq, std::uint32_t index) {
  if (seq < 0 || (seq == 0 && index == 0)) return std::nullopt;
  return std::to_string(seq) + "-" + std::to_string(index);
}

xadd_reply classify_xadd_reply(bool is_error, std::string_view text) {
  if (!is_error) return xadd_reply::added;
  if (text.starts_with(duplicate_reply)) return xadd_reply::duplicate;
  if (text.starts_with("ERR The ID specified in XADD must be greater than") ||
      text.starts_with("ERR Invalid stream ID")) {
    return xadd_reply::bad_id;
  }
  return xadd_reply::refused;
}

batch_settlement settle_batch(std::span<const entry_origin> entries,
                              std::span<const entry_outcome> outcomes) {
  batch_settlement out;
  bool stopped = false;
  for (std::size_t i = 0; i < entries.size() && i < outcomes.size(); ++i) {
    const entry_outcome outcome = outcomes[i];
    const bool done = outcome == entry_outcome::added || outcome == entry_outcome::duplicate ||
                      outcome == entry_outcome::skipped;
    if (stopped) {
      if (outcome == entry_outcome::added) out.gap = true;
      continue;
    }
    if (!done) {
      stopped = true;
      continue;
    }
    out.settled = i + 1;
    if (entries[i].last_of_frame) out.complete_through = entries[i].seq;
  }
  return out;
}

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
        backoff(config.reconnect_min_delay_ms, config.reconnect_max_delay_ms),
        maxlen(std::to_string(config.redis.maxlen)) {}

  asio::awaitable<void> run();
  asio::awaitable<void> connect_with_backoff();
  asio::awaitable<void> receive_batch();
  // One pipelined round over the pending entries: queue every XADD, read
  // every reply, then settle what Redis holds and keep the rest pending.
  struct pipeline_round {
    std::vector<entry_origin> origins;
    std::vector<entry_outcome> outcomes;
    std::vector<std::string> ids;
    std::vector<std::size_t> sent;  // indices of the entries whose replies will come
  };
  void write_pending();
  void queue_entries(pipeline_round& round);
  std::string read_replies(pipeline_round& round);
  void settle(const pipeline_round& round, const std::string& failure);
  void outage(const std::string& err);
  void freeze(std::uint64_t missed);
  void drop_connection();

  settings config;
  EventBus::receiver events;
  std::shared_ptr<delivery_watermark> watermark;
  metrics::redis_sink_metrics& metrics;
  reconnect_backoff backoff;
  const std::string maxlen;

  std::vector<EventBus::held> pending;  // received, not yet settled, in order
  bool in_outage = false;               // logged WARN, waiting for INFO on recovery
  bool ever_connected = false;
  bool frozen = false;
  bool warned_bad_id = false;

  std::atomic<bool> stopping{false};
  std::mutex connection_mutex;  // guards `connection` against interrupt from stop()
  std::optional<redis_connection> connection;
};

redis_sink::redis_sink(settings config, EventBus::receiver events,
                       std::shared_ptr<delivery_watermark> watermark)
    : state_(std::make_unique<state>(std::move(config), std::move(events), std::move(watermark))) {
  if (const auto held = state_->watermark->value()) state_->metrics.delivered_seq.set(*held);
  state* s = state_.get();
  asio::co_spawn(s->io, s->run(), [](std::exception_ptr failure) {
    // Nothing of the sink may end the service: say it stopped and go on.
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
  {
    std::lock_guard lock(state_->connection_mutex);
    if (state_->connection) state_->connection->interrupt();
  }
  state_->io.stop();
  thread_.join();
}

void redis_sink::state::drop_connection() {
  std::lock_guard lock(connection_mutex);
  connection.reset();
  metrics.connected.set(0);
}

void redis_sink::state::outage(const std::string& err) {
  drop_connection();
  if (in_outage || stopping) return;
  in_outage = true;
  log_warn(target, "Redis unreachable, retrying with backoff",
           {display_field("url", config.redis.url), display_field("err", err)});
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
  lagged.add(missed + unsent);
  frozen = true;
  drop_connection();
  const auto held = watermark->value();
  log_error(target,
            "Redis sink fell behind the event bus; the stream has a gap that a restart will fill",
            {uint_field("missed", missed + unsent),
             display_field("resume_after", held ? std::to_string(*held) : "none")});
}

asio::awaitable<void> redis_sink::state::connect_with_backoff() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (stopping) co_return;
    auto opened = redis_connection::open(config.endpoint, config.password, config.timeouts);
    if (opened) {
      {
        std::lock_guard lock(connection_mutex);
        connection.emplace(std::move(*opened));
        // stop() may have come between the connect and the lock.
        if (stopping) co_return;
      }
      metrics.connected.set(1);
      backoff.after_pause(true);
      if (in_outage) {
        log_info(target, "Redis reachable again", {display_field("url", config.redis.url)});
      } else if (!ever_connected) {
        log_info(
            target, "Redis sink connected",
            {display_field("url", config.redis.url), display_field("stream", config.redis.stream)});
      }
      in_outage = false;
      ever_connected = true;
      co_return;
    }
    outage(opened.error());
    timer.expires_after(std::chrono::milliseconds(backoff.current_ms()));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    backoff.after_pause(false);
  }
}

asio::awaitable<void> redis_sink::state::receive_batch() {
  static metrics::counter& lagged = metrics::events_dropped_total().with_label("redis_lag");
  std::optional<std::uint64_t> missed;
  auto take = [this](EventBus::held event) { pending.push_back(std::move(event)); };
  const auto outcome = co_await events.receive_in_place(take);
  if (auto* lag = std::get_if<bus_lagged>(&outcome)) missed = lag->missed;
  if (std::holds_alternative<bus_closed>(outcome)) {
    // Only while the service goes down; nothing more will come.
    stopping = true;
    co_return;
  }
  while (!missed && pending.size() < max_batch_entries) {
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

void redis_sink::state::write_pending() {
  pipeline_round round;
  queue_entries(round);
  const std::string failure = read_replies(round);
  settle(round, failure);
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
    const std::string_view json = frame.wire().substr(ipc::frame_header_size);
    const bool queued =
        config.redis.maxlen == 0
            ? conn.append({"XADD", config.redis.stream, round.ids[i], "event", json})
            : conn.append({"XADD", config.redis.stream, "MAXLEN", "~", maxlen, round.ids[i],
                           "event", json});
    if (!queued) throw std::bad_alloc();
    round.sent.push_back(i);
  }
}

std::string redis_sink::state::read_replies(pipeline_round& round) {
  static metrics::counter& bad_id = metrics::events_dropped_total().with_label("redis_bad_id");
  redis_connection& conn = *connection;
  // Every reply is read, also after a refusal, so that a later entry Redis
  // took regardless is seen; only a failed connection ends the reading.
  std::string failure;
  for (const std::size_t i : round.sent) {
    const redis_reply_ptr reply = conn.read_reply();
    if (!reply) {
      if (failure.empty()) failure = conn.error();
      break;
    }
    entry_outcome& outcome = round.outcomes[i];
    switch (classify_xadd_reply(is_error_reply(*reply), reply_text(*reply))) {
      case xadd_reply::added:
        outcome = entry_outcome::added;
        break;
      case xadd_reply::duplicate:
        outcome = entry_outcome::duplicate;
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
      case xadd_reply::refused:
        outcome = entry_outcome::refused;
        if (failure.empty()) failure = "XADD refused: " + std::string(reply_text(*reply));
        break;
    }
  }
  return failure;
}

void redis_sink::state::settle(const pipeline_round& round, const std::string& failure) {
  std::uint64_t added = 0, duplicates = 0;
  for (const entry_outcome o : round.outcomes) {
    added += o == entry_outcome::added;
    duplicates += o == entry_outcome::duplicate;
  }
  metrics.entries_written.add(added);
  metrics.duplicates_skipped.add(duplicates);

  const batch_settlement settled = settle_batch(round.origins, round.outcomes);
  watermark->sink_finished(settled.settled);
  if (settled.complete_through) {
    watermark->advance_to(*settled.complete_through);
    if (const auto held = watermark->value()) metrics.delivered_seq.set(*held);
  }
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
    return;
  }
  if (!pending.empty()) outage(failure.empty() ? connection->error() : failure);
}

asio::awaitable<void> redis_sink::state::run() {
  static metrics::counter& lagged = metrics::events_dropped_total().with_label("redis_lag");
  asio::steady_timer timer(co_await asio::this_coro::executor);
  co_await connect_with_backoff();
  while (!stopping) {
    if (pending.empty()) co_await receive_batch();
    if (stopping) break;
    if (frozen) {
      lagged.add(pending.size());
      pending.clear();
      continue;
    }
    if (pending.empty()) continue;
    if (!connection) {
      co_await connect_with_backoff();
      continue;
    }
    write_pending();
    if (!connection && !frozen && !stopping) {
      // The batch failed: pause before the next attempt, as after a failed
      // connect.
      timer.expires_after(std::chrono::milliseconds(backoff.current_ms()));
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      backoff.after_pause(false);
    }
  }
}

}  // namespace tidemark::translator
