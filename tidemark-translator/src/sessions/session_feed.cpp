// The session feed's replay, hand-over and live steps.
//
// Why the hand-over is exact: positions strictly increase in publish order.
// The receiver was subscribed before the boundary was read, so every event
// after the boundary reaches it (or it is told it lagged), and every event
// at or before the boundary is settled in the log (held, or inside a
// recorded gap) once the log's settled position reaches the boundary. The
// replay delivers everything from the cursor through the boundary; the live
// part then skips what the receiver holds below `next_`. A lag on the bus
// moves the boundary to the newest position published at that moment and
// replays up to it again, from `next_`.
#include "session_feed.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logging.hpp"
#include "metrics.hpp"
#include "session_notice.hpp"

namespace tidemark::translator {

namespace {

namespace asio = boost::asio;

// Events read from the log in one go: a batch's worth, which the log also
// bounds in bytes.
constexpr std::size_t replay_read_events = session_batch::max_pieces;

// Log reads in a row that may fail, a settle poll apart, before the session
// gives up: a few seconds.
constexpr unsigned max_failed_reads = 1000;

std::optional<event_position> newer(std::optional<event_position> a,
                                    std::optional<event_position> b) noexcept {
  if (!a) return b;
  if (!b) return a;
  return std::max(*a, *b);
}

}  // namespace

bool cursor_in_future(std::int64_t cursor, std::int64_t now_us,
                      std::optional<event_position> newest) noexcept {
  std::int64_t limit = now_us;
  if (newest) limit = std::max(limit, newest->time_us);
  return limit < INT64_MAX && cursor > limit + 1;
}

std::string_view bytes_of(const session_piece& piece) noexcept {
  if (const auto* held = std::get_if<EventBus::held>(&piece)) return (*held)->wire();
  return std::get<std::string>(piece);
}

void session_batch::add(session_piece piece) {
  bytes += bytes_of(piece).size();
  pieces.push_back(std::move(piece));
}

void session_batch::clear() noexcept {
  pieces.clear();
  bytes = 0;
  last = false;
}

session_feed::session_feed(EventBus::receiver rx,
                           std::optional<event_position> published_at_subscribe,
                           const event_history* log,
                           std::shared_ptr<const published_position> published,
                           subscription_filter filter, std::optional<std::int64_t> cursor,
                           std::int64_t now_us)
    : rx_(std::move(rx)),
      published_at_subscribe_(published_at_subscribe),
      log_(log),
      published_(std::move(published)),
      filter_(std::move(filter)),
      cursor_(cursor),
      now_us_(now_us) {
  if (!published_) throw std::invalid_argument("session feed without a published position");
}

void session_feed::interrupt() noexcept {
  interrupted_ = true;
  rx_.interrupt();
  if (timer_) timer_->cancel();
}

void session_feed::add_gap(std::int64_t from, std::int64_t to, gap_reason reason,
                           session_batch& batch) {
  batch.add(gap_notice(from, to, reason));
  metrics::session_socket().gap_notices.with_label(label(reason)).inc();
}

// The checks of the request against what the service holds, and where the
// feed starts.
void session_feed::begin(session_batch& batch) {
  // Everything the service published or logged so far is at or before this.
  const auto known =
      newer(published_at_subscribe_, log_ != nullptr ? log_->settled_through() : std::nullopt);
  if (!cursor_) {
    if (known) next_ = successor(*known);
    phase_ = phase::live;
    live_sent_ = true;
    batch.add(live_notice());
    return;
  }
  if (log_ == nullptr) {
    batch.add(error_notice("no event log configured"));
    batch.last = true;
    return;
  }
  if (cursor_in_future(*cursor_, now_us_, known)) {
    batch.add(error_notice("cursor " + std::to_string(*cursor_) +
                           " is in the future: the newest time_us is " +
                           std::to_string(known ? known->time_us : 0)));
    batch.last = true;
    return;
  }
  next_ = {*cursor_, 0};
  phase_ = phase::replay;
  // Nothing known: nothing to replay, and next_ lies beyond the boundary.
  boundary_ = known.value_or(before_everything);
}

session_feed::step session_feed::replay_step(session_batch& batch) {
  // A live subscriber that joined before anything was published lagged
  // before its first event: what it wants starts at the first event ever
  // published, not at whatever the log holds oldest.
  if (!cursor_ && next_ == before_everything && published_) {
    if (auto first = published_->first()) next_ = *first;
  }
  if (next_ > boundary_) return step::caught_up;
  // Read before the log: once it covers the boundary, a complete read below
  // has seen everything up to the boundary.
  const auto settled = log_->settled_through();
  if (auto oldest = log_->oldest(); oldest && *oldest > next_) {
    // What the bus still has after the boundary is not lost.
    const event_position through = std::min(*oldest, boundary_);
    add_gap(next_.time_us, through.time_us, gap_reason::retention, batch);
    next_ = *oldest <= boundary_ ? *oldest : successor(boundary_);
    return step::progress;
  }
  auto read = log_->read(next_, successor(boundary_), replay_read_events, session_batch::max_bytes);
  if (!read) {
    // A read may fail for a moment (the log reopening after a write error);
    // one that keeps failing ends the session with an error notice.
    if (++failed_reads_ < max_failed_reads) return step::wait;
    log_error(log_target::session_server, "session replay failed",
              {display_field("err", read.error())});
    return step::failed;
  }
  failed_reads_ = 0;
  // Retention may have moved past next_ while the read ran; the next step
  // reports what it took.
  if (auto oldest = log_->oldest(); oldest && *oldest > next_) return step::progress;

  const event_position before = next_;
  auto& gaps = read->gaps;
  std::size_t g = 0;
  const auto add_recorded_gap = [&](const history_gap& gap) {
    if (gap.to < next_ || gap.from > boundary_) return;
    const event_position through = std::min(gap.to, boundary_);
    add_gap(gap.from.time_us, through.time_us, gap.reason, batch);
    next_ = std::max(next_, successor(through));
  };
  static metrics::counter& replayed = metrics::session_socket().events_replayed;
  for (history_entry& entry : read->entries) {
    while (g < gaps.size() && gaps[g].from < entry.position) add_recorded_gap(gaps[g++]);
    if (entry.position < next_ || entry.position > boundary_) continue;
    next_ = successor(entry.position);
    if (!filter_.passes_frame(entry.frame)) continue;
    batch.add(std::move(entry.frame));
    replayed.inc();
  }
  while (g < gaps.size()) add_recorded_gap(gaps[g++]);

  if (read->complete && settled && *settled >= boundary_) {
    next_ = std::max(next_, successor(boundary_));
    return step::caught_up;
  }
  // A read that moved nothing on is waited on rather than repeated at once.
  if (!batch.empty() || (!read->complete && next_ != before)) return step::progress;
  return step::wait;
}

void session_feed::deliver_live(EventBus::held frame, session_batch& batch) {
  const event_position position = frame->position();
  // Replayed already.
  if (position < next_) return;
  if (lag_pending_) {
    lag_pending_ = false;
    add_gap(next_ == before_everything ? 0 : next_.time_us, position.time_us, gap_reason::lag,
            batch);
  }
  next_ = successor(position);
  // No frame can carry it; the IPC socket skips it the same way.
  if (frame->too_large()) return;
  if (!filter_.passes_frame(frame->wire())) return;
  batch.add(std::move(frame));
}

bool session_feed::on_outcome(const EventBus::visit_outcome& outcome,
                              std::optional<EventBus::held>& got, session_batch& batch) {
  if (std::holds_alternative<bus_taken>(outcome)) {
    deliver_live(std::move(*got), batch);
    got.reset();
    return true;
  }
  if (std::holds_alternative<bus_lagged>(outcome)) {
    // Everything the bus dropped was published at or before the newest
    // position now, so the log has it or will settle it.
    const auto newest = log_ != nullptr ? published_->newest() : std::nullopt;
    if (newest) {
      boundary_ = *newest;
      phase_ = phase::replay;
      return false;
    }
    lag_pending_ = true;
    return true;
  }
  batch.last = true;
  return false;
}

asio::awaitable<bool> session_feed::next(session_batch& batch) {
  batch.clear();
  if (interrupted_) co_return false;
  if (phase_ == phase::start) {
    begin(batch);
    if (batch.last) co_return true;
  }
  std::optional<EventBus::held> got;
  const auto take = [&got](EventBus::held frame) noexcept { got.emplace(std::move(frame)); };
  for (;;) {
    if (interrupted_) co_return false;
    if (phase_ == phase::replay) {
      const step s = replay_step(batch);
      if (s == step::failed) {
        batch.add(error_notice("the event log could not be read"));
        batch.last = true;
        co_return true;
      }
      if (s == step::caught_up) {
        phase_ = phase::live;
        if (!live_sent_) {
          live_sent_ = true;
          batch.add(live_notice());
        }
      }
      if (!batch.empty()) co_return true;
      if (s == step::wait) {
        if (!timer_) timer_.emplace(co_await asio::this_coro::executor);
        timer_->expires_after(settle_poll);
        co_await timer_->async_wait(asio::as_tuple(asio::use_awaitable));
      }
      continue;
    }
    // Live: take what is there without waiting, up to a batch.
    bool taking = true;
    while (taking && !batch.full()) {
      auto outcome = rx_.try_receive_in_place(take);
      if (!outcome) break;
      taking = on_outcome(*outcome, got, batch);
    }
    if (!batch.empty() || batch.last) co_return true;
    if (phase_ != phase::live) continue;
    auto outcome = co_await rx_.receive_in_place_or_interrupt(take);
    if (!outcome) co_return false;
    on_outcome(*outcome, got, batch);
    if (batch.last) co_return true;
  }
}

}  // namespace tidemark::translator
