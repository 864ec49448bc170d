// The reconnecting loop around upstream sessions. Its decisions (URL,
// cursor, backoff) are plain functions; this is the thin loop that runs them.
#include "upstream_loop.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "backoff.hpp"
#include "cursor_file.hpp"
#include "cursor_writer.hpp"
#include "logging.hpp"
#include "metrics.hpp"
#include "trusted_roots.hpp"
#include "upstream_session.hpp"
#include "upstream_url.hpp"

namespace tidemark::translator {

namespace asio = boost::asio;

namespace {

// Pauses beyond what the timer can represent are cut to its range (that is
// still centuries).
std::chrono::milliseconds pause_duration(std::uint64_t ms) {
  // Half of the clock's range leaves room for the current time, to which expires_after adds the
  // pause. With a nanosecond clock of 64 bits the cap is about 146 years.
  constexpr auto max_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     asio::steady_timer::clock_type::duration::max())
                                     .count() /
                                 2);
  // The minimum is taken while both values are unsigned, so a huge delay cannot turn negative in
  // the cast.
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, max_ms)));
}

}  // namespace

asio::awaitable<task_result> run_upstream(upstream_loop_settings config, EventBus::sender bus,
                                          upstream_links links) {
  // Takes the watermarks and the published position out of `links`; below this, only its plain
  // values are still read.
  const session_settings settings{event_filter(config.wanted_collections, config.wanted_dids),
                                  config.cursor_flush_secs,
                                  config.upstream_max_message_bytes,
                                  config.upstream_idle_timeout_secs,
                                  std::move(links.watermarks),
                                  std::move(links.published)};
  reconnect_backoff backoff(config.reconnect_min_delay_ms, config.reconnect_max_delay_ms);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // One writer thread and one TLS context serve every session of the loop.
  cursor_writer writer(co_await asio::this_coro::executor, config.cursor_path);
  tls_client_context tls;
  // Declared outside the loop so that stamping carries on from one session to the next instead of
  // starting again at the floor.
  message_clock clock(links.time_floor_us);
  std::optional<std::int64_t> handled_seq = links.log_last_seq;
  // Sessions assign handled_seq through this after each binary message, so the value here stays
  // current even when a session fails before its cursor reaches the file.
  const session_resources loop{writer, tls, clock, handled_seq};

  for (;;) {
    metrics::upstream_connected().set(0);

    // Read afresh before every attempt: the last session may have moved it.
    std::optional<std::int64_t> cursor;
    // A failed read is not fatal: the cursor stays empty, and the handled frame below may still
    // supply one.
    if (const auto read = read_cursor(config.cursor_path)) {
      cursor = *read;
    } else {
      log_warn(log_target::upstream, "cursor read failed, starting from head",
               {display_field("err", read.error())});
    }
    // The file can trail what was handled, since its writes are periodic and held back by the
    // watermarks. With 90 in the file and 120 handled, the attempt resumes from 120; with 150 in
    // the file, 150 stands.
    if (links.resume_after_handled && handled_seq && (!cursor || *cursor < *handled_seq)) {
      cursor = handled_seq;
    }
    const std::string url = attempt_url(config.upstream_url, cursor);
    log_info(log_target::upstream, "connecting to upstream",
             {display_field("url", url),
              display_field("starting_cursor", starting_cursor_text(cursor))});

    const session_outcome outcome = co_await UpstreamSession::run(url, settings, bus, loop);
    // A session that got through its upgrade left the gauge at 1; clearing it here keeps the pause
    // from showing as connected.
    metrics::upstream_connected().set(0);

    const bool clean = static_cast<bool>(outcome);
    if (clean) {
      log_warn(log_target::upstream, "upstream loop ended cleanly (stream closed)");
    } else {
      log_error(log_target::upstream, "upstream loop exited with error",
                {display_field("err", outcome.error())});
    }
    metrics::upstream_reconnects_total().with_label(clean ? "clean_eof" : "error").inc();

    log_info(log_target::upstream, "reconnecting after backoff",
             {uint_field("backoff_ms", backoff.current_ms())});
    timer.expires_after(pause_duration(backoff.current_ms()));
    // The tuple form returns a timer error as a value, ignored here, where a throw would end the
    // loop.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // Advanced only after the wait, so the logged delay and the timer's agree, and this outcome
    // affects the next pause rather than the one just made.
    backoff.after_pause(resets_backoff(outcome));
  }
}

}  // namespace tidemark::translator
