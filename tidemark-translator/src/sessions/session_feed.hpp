// What one session subscriber receives, whatever carries it: the events from
// its cursor on, replayed from the log and then taken live from the bus with
// an exact hand-over, filtered by its request, with a notice for anything it
// cannot have. The transport only sends the batches the feed fills.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "event_bus.hpp"
#include "event_history.hpp"
#include "event_position.hpp"
#include "published_position.hpp"
#include "subscription_filter.hpp"

namespace tidemark::translator {

namespace log_target {
// The session socket's lines, its feeds' included.
inline constexpr std::string_view session_server = "tidemark_translator::session_server";
}  // namespace log_target

// The first position after `p`.
constexpr event_position successor(event_position p) noexcept {
  if (p.index == UINT32_MAX) return {p.time_us + 1, 0};
  return {p.time_us, p.index + 1};
}

// Whether a cursor asks for events the service cannot have seen yet: later
// than one microsecond past both the clock and the newest position it knows
// (a client passing back the newest time_us plus one is not refused, and the
// clock bounds what the upstream may send next).
bool cursor_in_future(std::int64_t cursor, std::int64_t now_us,
                      std::optional<event_position> newest) noexcept;

// One piece to send: a live frame shared with the bus, or bytes of the
// feed's own (a frame replayed from the log, a notice).
using session_piece = std::variant<EventBus::held, std::string>;
std::string_view bytes_of(const session_piece& piece) noexcept;

// What the feed hands its transport in one go, bounded in bytes and pieces.
struct session_batch {
  static constexpr std::size_t max_bytes = 256 * 1024;
  static constexpr std::size_t max_pieces = 1024;

  std::vector<session_piece> pieces;
  std::size_t bytes = 0;
  // Close the connection once the pieces are sent (an error notice, or the
  // bus closed).
  bool last = false;

  bool full() const noexcept { return bytes >= max_bytes || pieces.size() >= max_pieces; }
  bool empty() const noexcept { return pieces.empty(); }
  void add(session_piece piece);
  void clear() noexcept;
};

class session_feed {
 public:
  // How often a replay waiting for the log to settle looks again: the log
  // has no wake-up for other threads' executors.
  static constexpr std::chrono::milliseconds settle_poll{5};

  // `rx` was subscribed when the request arrived and `published_at_subscribe`
  // read from `published` right after: every event after that position
  // reaches `rx`, every one at or before it is in the log's care. `log` may
  // be null (no event log); it and `published` must outlive the feed.
  // `now_us` is the wall clock at the request, for the future-cursor check.
  session_feed(EventBus::receiver rx, std::optional<event_position> published_at_subscribe,
               const event_history* log, std::shared_ptr<const published_position> published,
               subscription_filter filter, std::optional<std::int64_t> cursor,
               std::int64_t now_us);

  // Fills `batch` (emptied first) with what to send next, waiting while there
  // is nothing. False, with nothing to send, once interrupted. Runs on one
  // executor, the one interrupt and set_filter are called from.
  boost::asio::awaitable<bool> next(session_batch& batch);

  // The next event on passes `filter` instead.
  void set_filter(subscription_filter filter) noexcept { filter_ = std::move(filter); }

  // Makes the current or next call of `next` give false, for good.
  void interrupt() noexcept;

 private:
  enum class phase { start, replay, live };
  enum class step { progress, wait, caught_up, failed };

  void begin(session_batch& batch);
  step replay_step(session_batch& batch);
  // Applies one outcome of the bus; false to stop taking more for now.
  bool on_outcome(const EventBus::visit_outcome& outcome, std::optional<EventBus::held>& got,
                  session_batch& batch);
  void deliver_live(EventBus::held frame, session_batch& batch);
  void add_gap(std::int64_t from, std::int64_t to, gap_reason reason, session_batch& batch);

  EventBus::receiver rx_;
  std::optional<event_position> published_at_subscribe_;
  const event_history* log_;
  std::shared_ptr<const published_position> published_;
  subscription_filter filter_;
  std::optional<std::int64_t> cursor_;
  std::int64_t now_us_;

  phase phase_ = phase::start;
  // Where a live subscriber that joined before anything was published
  // stands until it learns the first position.
  static constexpr event_position before_everything{INT64_MIN, 0};
  // The first position not yet delivered (or passed over by the filter).
  event_position next_ = before_everything;
  // While replaying: the last position the replay covers; the bus has
  // everything after it.
  event_position boundary_{};
  bool live_sent_ = false;
  // Without a log, the bus lost events; the next event taken gets a gap
  // notice before it.
  bool lag_pending_ = false;
  bool interrupted_ = false;
  unsigned failed_reads_ = 0;  // log reads failed in a row
  std::optional<boost::asio::steady_timer> timer_;
};

}  // namespace tidemark::translator
