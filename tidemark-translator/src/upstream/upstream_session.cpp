// The upstream session: the WebSocket client (Beast, with OpenSSL for wss),
// its read loop and its stall detection. What happens with each binary
// message is the message handler's; what the session counts goes to its
// metrics sink.
#include "upstream_session.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include "cursor_store.hpp"
#include "cursor_writer.hpp"
#include "event_frame.hpp"
#include "idle_watch.hpp"
#include "logging.hpp"
#include "message_handler.hpp"
#include "trusted_roots.hpp"
#include "upstream_settings.hpp"
#include "upstream_stream.hpp"
#include "upstream_url.hpp"

namespace tidemark::translator {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using error_code = boost::system::error_code;
using tcp_addresses = asio::ip::tcp::resolver::results_type;

// No compression extension is offered: the deflate code is not even built.
template <class Next>
using ws_stream = websocket::stream<upstream_stream<Next>, false>;
using plain_ws = ws_stream<beast::tcp_stream>;
using tls_ws = ws_stream<asio::ssl::stream<beast::tcp_stream>>;

constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

std::string tls_error_text(const error_code& ec, SSL* ssl) {
  std::string text = ec.message();
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    text += ": ";
    text += X509_verify_cert_error_string(verify);
  }
  return text;
}

// Why the upgrade failed. A status is quoted only when the peer sent one: a
// response the client could not parse is reported as malformed, with no
// status of its own.
std::string handshake_error_text(const error_code& ec, const std::optional<std::string>& status) {
  if (ec == websocket::condition::handshake_failed) {
    std::string text = ec.message();
    if (status) text += " (HTTP " + *status + ")";
    return text;
  }
  if (ec.category() == beast::http::make_error_code(beast::http::error::end_of_stream).category()) {
    if (ec == beast::http::error::end_of_stream) {
      return "connection closed before the upgrade response (" + ec.message() + ")";
    }
    return "malformed upgrade response: " + ec.message();
  }
  return ec.message();
}

// A 101 that selects an extension or a subprotocol breaks the handshake:
// none was offered, so the frames could not be read as the peer means them.
tidemark::result<void, std::string> refuse_unrequested_selection(
    const websocket::response_type& response) {
  struct header {
    beast::http::field field;
    const char* what;
  };
  constexpr header selections[] = {
      {beast::http::field::sec_websocket_extensions, "an extension that was not offered"},
      {beast::http::field::sec_websocket_protocol, "a subprotocol that was not requested"},
  };
  for (const auto& [field, what] : selections) {
    auto [first, last] = response.equal_range(field);
    for (auto it = first; it != last; ++it) {
      const std::string_view value = it->value();
      if (value.find_first_not_of(" \t") == std::string_view::npos) continue;
      return fail("upgrade response selects " + std::string(what) + " (" +
                  std::string(it->name_string()) + ": " + std::string(value) + ")");
    }
  }
  return {};
}

std::string close_frame_text(const websocket::close_reason& reason) {
  if (reason.code == websocket::close_code::none) return "none";
  std::string text = std::to_string(reason.code);
  if (!reason.reason.empty()) {
    text += ' ';
    text.append(reason.reason.data(), reason.reason.size());
  }
  return text;
}

metrics::ws_message_type control_message_type(websocket::frame_type kind) {
  if (kind == websocket::frame_type::ping) return metrics::ws_message_type::ping;
  if (kind == websocket::frame_type::pong) return metrics::ws_message_type::pong;
  return metrics::ws_message_type::close;
}

// What every step of one session works with; it lives in `run`'s frame.
struct session_inputs {
  const session_settings& settings;
  EventBus::sender& bus;
  const session_resources& loop;
  session_metrics& counts;
  const session_clock& now;
};

// Connecting, the TLS handshake and the upgrade share one deadline when the
// session has an idle timeout. The transport fails whatever waits past it
// with `beast::error::timeout`; this names the step it cut short.
std::string connect_timeout_text(std::uint64_t timeout_secs, std::string_view step) {
  return "no connection to the upstream within " + std::to_string(timeout_secs) +
         " s (timed out in the " + std::string(step) + ")";
}

bool is_timeout(const error_code& ec) {
  return ec == beast::error::timeout;
}

// ---------------------------------------------------------------------------
// Reading the messages of an upgraded session.

// The read loop's state beside the WebSocket: the cursor, the handler of
// binary messages, and the events of every message handled since the
// session last had to wait for the upstream. Those go onto the bus together,
// just before it may wait again: a subscriber then wakes once per burst of
// messages, not once per event.
struct read_context {
  read_context(const session_inputs& inputs, CursorStore& cursor_store)
      : in(inputs),
        cursor(cursor_store),
        handler(inputs.settings.wanted, cursor_store, inputs.counts,
                inputs.settings.watermarks) {}

  // Bounds what a long burst holds back from the subscribers.
  static constexpr std::size_t max_pending = 1024;

  // One binary message, whichever way it was read: counted, handled, and its
  // events kept for the next publish.
  binary_outcome on_binary(std::span<const std::byte> payload) {
    in.counts.message_received(metrics::ws_message_type::binary);
    const auto outcome = handler.handle(payload, in.loop.clock.stamp(wall_clock_us()),
                                        in.bus.receiver_count() != 0, pending);
    if (const auto seq = cursor.latest_seq()) in.loop.handled_seq = seq;
    if (pending.size() >= max_pending) publish_pending();
    return outcome;
  }

  // Just before the session may wait for the upstream: the events held go
  // out, and the cursor is written if it is due.
  void before_wait() {
    publish_pending();
    cursor.flush_if_due();
  }

  void publish_pending() {
    // Should the last subscriber have left meanwhile, the frames are dropped.
    if (!pending.empty()) {
      const std::size_t count = pending.size();
      if (in.settings.published) {
        in.settings.published->about_to_publish(pending.front().position(),
                                                 pending.back().position());
      }
      // Only events a receiver will see count toward what a sink must be
      // done with before a later frame that publishes nothing is held.
      if (in.bus.publish_all(pending) != 0) {
        for (const auto& watermark : in.settings.watermarks) watermark->published(count);
      }
    }
    pending.clear();
  }

  const session_inputs& in;
  CursorStore& cursor;
  message_handler handler;
  std::vector<event_frame> pending;
};

// Bytes read at a time while a message over the limit is thrown away.
constexpr std::size_t skip_chunk_bytes = 64 * 1024;

// One data message: read whole into `buffer`, or, once it grows past
// `max_bytes`, read through in small chunks and thrown away, so a message
// too large to keep never costs more memory than the limit.
struct message_read {
  error_code ec;
  std::uint64_t size = 0;  // payload bytes read, the whole message unless `ec`
  bool skipped = false;
};

template <class Ws>
asio::awaitable<message_read> read_message(Ws& ws, beast::flat_buffer& buffer,
                                           std::uint64_t max_bytes,
                                           std::vector<std::byte>& scratch) {
  message_read out;
  do {
    error_code ec;
    std::size_t n = 0;
    if (!out.skipped) {
      // One byte past the limit is enough to know the message is too large.
      // A read limit of 0 means none.
      const std::uint64_t room = max_bytes - buffer.size();
      const std::size_t limit =
          room < std::numeric_limits<std::size_t>::max() ? static_cast<std::size_t>(room) + 1 : 0;
      std::tie(ec, n) = co_await ws.async_read_some(buffer, limit, as_result);
    } else {
      if (scratch.empty()) scratch.resize(skip_chunk_bytes);
      std::tie(ec, n) = co_await ws.async_read_some(asio::buffer(scratch), as_result);
    }
    out.size += n;
    if (ec) {
      out.ec = ec;
      co_return out;
    }
    if (!out.skipped && buffer.size() > max_bytes) {
      out.skipped = true;
      buffer.clear();
      buffer.shrink_to_fit();
    }
  } while (!ws.is_message_done());
  co_return out;
}

// A message over the limit was thrown away. Its bytes still came from the
// upstream: a binary one counts toward the received bytes like any other.
void note_skipped_message(session_metrics& counts, bool binary, std::uint64_t size,
                          std::uint64_t max_bytes) {
  if (binary) counts.bytes_received(size);
  log_warn_limited(log_target::upstream, "upstream message too large; skipping",
                   {uint_field("len", size), uint_field("limit", max_bytes)});
  counts.event_dropped(drop_reason::upstream_oversize);
}

// How a read error ends the session, with the line it earns.
template <class Ws>
session_outcome report_read_end(const Ws& ws, const error_code& ec) {
  const auto& layer = ws.next_layer();
  read_end end = classify_read_end(
      {ec, layer.pong_error().has_value(), layer.inside_frame(), ws.is_message_done()});
  if (end.reason == read_end_reason::close_frame) {
    log_warn(log_target::upstream, "upstream sent close frame",
             {display_field("cf", close_frame_text(ws.reason()))});
  } else if (end.reason == read_end_reason::pong_failed) {
    log_warn(log_target::upstream, "pong send failed",
             {display_field("err", layer.pong_error()->message())});
  } else if (ec == make_error_code(upstream_stream_error::frame_too_long)) {
    return fail("WebSocket frame length " + std::to_string(*layer.refused_frame_length()) +
                " is over the largest message limit (" +
                std::to_string(max_upstream_message_bytes) + " bytes)");
  }
  return std::move(end.outcome);
}

// Reads one message through the client and handles it. Returns how the
// session ends, or nothing to read on.
template <class Ws>
asio::awaitable<std::optional<session_outcome>> read_through_client(
    Ws& ws, read_context& ctx, beast::flat_buffer& buffer, std::vector<std::byte>& scratch) {
  const std::uint64_t max_bytes = ctx.in.settings.max_message_bytes;
  const message_read read = co_await read_message(ws, buffer, max_bytes, scratch);
  if (read.ec) co_return report_read_end(ws, read.ec);

  if (read.skipped) {
    ctx.in.counts.message_received(ws.got_binary() ? metrics::ws_message_type::binary
                                                   : metrics::ws_message_type::text);
    note_skipped_message(ctx.in.counts, ws.got_binary(), read.size, max_bytes);
  } else if (ws.got_text()) {
    ctx.in.counts.message_received(metrics::ws_message_type::text);
    log_warn_limited(log_target::upstream, "unexpected text frame", {uint_field("len", read.size)});
  } else {
    const auto* data = static_cast<const std::byte*>(buffer.data().data());
    if (ctx.on_binary(std::span(data, buffer.size())) == binary_outcome::upstream_error) {
      co_return session_outcome(clean_end::error_frame);
    }
  }
  buffer.consume(buffer.size());
  // Keep one large frame from pinning its memory for the whole session.
  if (buffer.capacity() > (std::size_t{1} << 20)) buffer.shrink_to_fit();
  co_return std::nullopt;
}

// The read loop of an upgraded session, until it ends. Plain binary messages
// lying whole in the read-ahead are handled in place; everything else is read
// through the client. This loop alone knows when the session may wait for
// the upstream, and does what is due then just before.
template <class Ws>
asio::awaitable<session_outcome> read_messages(Ws& ws, read_context& ctx) {
  auto& layer = ws.next_layer();
  using ahead_kind = typename std::decay_t<decltype(layer)>::ahead_message::kind;
  beast::flat_buffer buffer;
  std::vector<std::byte> scratch;
  for (;;) {
    const auto ahead = layer.take_binary_message(ctx.in.settings.max_message_bytes);
    if (ahead.what == ahead_kind::whole) {
      if (ctx.on_binary(ahead.payload) == binary_outcome::upstream_error) {
        co_return session_outcome(clean_end::error_frame);
      }
      continue;
    }
    if (ahead.what == ahead_kind::partial) {
      ctx.before_wait();
      // A failed read is held by the layer and reported through the client.
      co_await layer.async_fill(as_result);
      continue;
    }
    // The client's read waits for the transport unless the message, and the
    // pings and pongs it answers on the way, lie whole in the read-ahead.
    if (!layer.next_message_ahead()) ctx.before_wait();
    std::optional<session_outcome> ended = co_await read_through_client(ws, ctx, buffer, scratch);
    if (ended) co_return std::move(*ended);
  }
}

// ---------------------------------------------------------------------------
// Stall detection.

// The read loop, then the release of a ping still being written (a peer that
// reads nothing can hold one up), so the stall detection can end too.
template <class Ws>
asio::awaitable<session_outcome> read_then_release(Ws& ws, read_context& ctx) {
  session_outcome outcome = co_await read_messages(ws, ctx);
  beast::get_lowest_layer(ws).cancel();
  co_return outcome;
}

// Drops the connection after `delay`, failing whatever still waits on it.
template <class Ws>
asio::awaitable<void> drop_connection_after(Ws& ws, idle_watch::clock::duration delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  auto [ec] = co_await timer.async_wait(as_result);
  if (!ec) beast::get_lowest_layer(ws).close();
}

template <class Ws>
asio::awaitable<void> send_ping(Ws& ws) {
  // A failed ping needs no reaction of its own: the read fails too, or
  // the silence runs out.
  (void)co_await ws.async_ping({}, as_result);
}

// The error ending a session whose upstream was silent for `timeout`, after
// logging how long it has been silent.
session_outcome give_up_on_silence(idle_watch::clock::duration silent,
                                   idle_watch::clock::duration timeout) {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  log_warn(log_target::upstream, "upstream idle; reconnecting",
           {uint_field("idle_secs",
                       static_cast<std::uint64_t>(duration_cast<seconds>(silent).count()))});
  return fail("no message from the upstream for " +
              std::to_string(duration_cast<seconds>(timeout).count()) + " s");
}

// Watches the arrivals of an upgraded session: pings the upstream once per
// silence of half the timeout, and ends the session with an error after a
// silence of the whole timeout, dropping the connection so the read loop
// ends too. Ends cleanly when the read loop ended first. The time is the
// session's clock; the timers wait out the differences it gives.
template <class Ws>
asio::awaitable<session_outcome> watch_for_silence(Ws& ws, idle_watch watch,
                                                   const session_clock& clock) {
  using namespace asio::experimental::awaitable_operators;
  auto& layer = ws.next_layer();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      co_return session_outcome(clean_end::stream_finished);
    }
    const auto now = clock();
    const auto step = watch.next(now, layer.last_receipt());
    switch (step.what) {
      case idle_watch::action::give_up:
        beast::get_lowest_layer(ws).close();
        co_return give_up_on_silence(now - layer.last_receipt(), watch.timeout());
      case idle_watch::action::ping:
        // The ping's write cannot hold up the give-up: a connection that
        // will not take it is dropped when the silence runs out.
        co_await (send_ping(ws) || drop_connection_after(ws, step.until - now));
        break;
      case idle_watch::action::wait: {
        timer.expires_after(step.until - now);
        auto [ec] = co_await timer.async_wait(as_result);
        if (ec) co_return session_outcome(clean_end::stream_finished);
        break;
      }
    }
  }
}

// The read loop raced against the stall detection, whichever ends first.
template <class Ws>
asio::awaitable<session_outcome> read_watching_for_silence(Ws& ws, read_context& ctx) {
  using namespace asio::experimental::awaitable_operators;
  auto& layer = ws.next_layer();
  layer.allow_pings();
  layer.watch_receipts(ctx.in.now);
  const idle_watch watch(std::chrono::seconds(ctx.in.settings.idle_timeout_secs));
  auto ended = co_await (read_then_release(ws, ctx) || watch_for_silence(ws, watch, ctx.in.now));
  co_return std::visit([](session_outcome& outcome) { return std::move(outcome); }, ended);
}

// ---------------------------------------------------------------------------
// Connecting and upgrading.

// The upgrade response's status line as received, or why the upgrade failed.
using upgrade_result = tidemark::result<std::string, std::string>;

template <class Ws>
asio::awaitable<upgrade_result> upgrade(Ws& ws, const ws_endpoint& endpoint,
                                        std::uint64_t idle_timeout_secs) {
  // A plain handshake: no subprotocol, no extension and no header beyond the
  // upgrade's own.
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& request) { request.erase(beast::http::field::user_agent); }));
  // The session enforces its own message limit: the client's would fail the
  // connection, and the same message would come again after the reconnect.
  ws.read_message_max(0);
  websocket::response_type response;
  auto [ec] =
      co_await ws.async_handshake(response, endpoint.host_header, endpoint.target, as_result);
  if (idle_timeout_secs != 0 && is_timeout(ec)) {
    co_return upgrade_result(fail(connect_timeout_text(idle_timeout_secs, "WebSocket upgrade")));
  }
  const auto status = ws.next_layer().status_line();
  if (ec) co_return upgrade_result(fail(handshake_error_text(ec, status)));
  auto selection = refuse_unrequested_selection(response);
  if (!selection) co_return upgrade_result(fail(std::move(selection).error()));
  co_return upgrade_result(status.value_or(std::to_string(response.result_int())));
}

// Reads an upgraded session until it ends, keeping its cursor.
template <class Ws>
asio::awaitable<session_outcome> read_upgraded(Ws& ws, const session_inputs& in) {
  // The writes wait for the disk on the writer's thread, never holding up
  // the reading and the subscribers.
  CursorStore cursor(in.loop.cursor, in.settings.cursor_flush_secs, in.now,
                     {in.settings.watermarks.begin(), in.settings.watermarks.end()});
  read_context ctx(in, cursor);
  // Control frames are answered inside the client's read, which goes on to
  // the next message; they are only counted.
  ws.control_callback([&counts = in.counts](websocket::frame_type kind, beast::string_view) {
    counts.message_received(control_message_type(kind));
  });
  // Two statements, not one conditional expression: g++ 12 mishandles the
  // result of a co_await inside one.
  session_outcome outcome(clean_end::stream_finished);
  if (in.settings.idle_timeout_secs == 0) {
    outcome = co_await read_messages(ws, ctx);
  } else {
    outcome = co_await read_watching_for_silence(ws, ctx);
  }
  ctx.publish_pending();
  // Only the clean ends write the cursor one last time. The next attempt
  // reads the file, so the session ends once the writer is done; the
  // subscribers are served meanwhile.
  if (outcome) {
    co_await cursor.async_final_flush(asio::use_awaitable);
  } else {
    co_await cursor.async_flushed(asio::use_awaitable);
  }
  co_return outcome;
}

// The upgrade and the read loop, the same for ws and wss.
template <class Ws>
asio::awaitable<session_outcome> upgrade_and_read(Ws& ws, const ws_endpoint& endpoint,
                                                  const session_inputs& in) {
  const upgrade_result status = co_await upgrade(ws, endpoint, in.settings.idle_timeout_secs);
  if (!status) co_return session_outcome(fail(status.error()));
  ws.next_layer().begin_frames();
  // A frame longer than any configurable message limit could only be read
  // through and thrown away, for as long as the upstream cares to send it.
  ws.next_layer().refuse_frames_over(max_upstream_message_bytes);
  // Connected: from here on the stall detection watches the session.
  if (in.settings.idle_timeout_secs != 0) beast::get_lowest_layer(ws).expires_never();
  log_info(log_target::upstream, "upstream upgraded", {display_field("status", *status)});
  in.counts.upgraded();
  co_return co_await read_upgraded(ws, in);
}

// The TCP connection under `ws`, within the session's deadline when it has one.
template <class Ws>
asio::awaitable<session_outcome> connect_tcp(Ws& ws, const tcp_addresses& addresses,
                                             std::uint64_t idle_timeout_secs,
                                             asio::steady_timer::time_point deadline) {
  if (idle_timeout_secs != 0) beast::get_lowest_layer(ws).expires_at(deadline);
  auto [ec, _] = co_await beast::get_lowest_layer(ws).async_connect(addresses, as_result);
  if (idle_timeout_secs != 0 && is_timeout(ec)) {
    co_return session_outcome(fail(connect_timeout_text(idle_timeout_secs, "TCP connect")));
  }
  if (ec) co_return session_outcome(fail(ec.message()));
  co_return session_outcome(clean_end::stream_finished);
}

asio::awaitable<session_outcome> run_plain(const ws_endpoint& endpoint,
                                           const tcp_addresses& addresses, const session_inputs& in,
                                           asio::steady_timer::time_point deadline) {
  plain_ws ws(co_await asio::this_coro::executor);
  const session_outcome connected =
      co_await connect_tcp(ws, addresses, in.settings.idle_timeout_secs, deadline);
  if (!connected) co_return connected;
  co_return co_await upgrade_and_read(ws, endpoint, in);
}

// Server name indication and the name the certificate must carry.
tidemark::result<void, std::string> name_the_host(SSL* ssl, const ws_endpoint& endpoint) {
  // Server name indication carries host names only, never addresses.
  if (!endpoint.host_is_address) SSL_set_tlsext_host_name(ssl, endpoint.host.c_str());
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const int host_set = endpoint.host_is_address
                           ? X509_VERIFY_PARAM_set1_ip_asc(param, endpoint.host.c_str())
                           : X509_VERIFY_PARAM_set1_host(param, endpoint.host.c_str(), 0);
  if (host_set != 1) return fail("cannot verify TLS certificates for host " + endpoint.host);
  return {};
}

asio::awaitable<session_outcome> run_tls(const ws_endpoint& endpoint,
                                         const tcp_addresses& addresses, const session_inputs& in,
                                         asio::steady_timer::time_point deadline) {
  const std::uint64_t timeout_secs = in.settings.idle_timeout_secs;
  auto context = in.loop.tls.get();
  if (!context) co_return session_outcome(fail(std::move(context).error()));

  tls_ws ws(co_await asio::this_coro::executor, **context);
  const session_outcome connected = co_await connect_tcp(ws, addresses, timeout_secs, deadline);
  if (!connected) co_return connected;

  auto& tls = ws.next_layer().next_layer();
  SSL* ssl = tls.native_handle();
  auto named = name_the_host(ssl, endpoint);
  if (!named) co_return session_outcome(fail(std::move(named).error()));
  auto [tls_ec] = co_await tls.async_handshake(asio::ssl::stream_base::client, as_result);
  if (timeout_secs != 0 && is_timeout(tls_ec)) {
    co_return session_outcome(fail(connect_timeout_text(timeout_secs, "TLS handshake")));
  }
  if (tls_ec) co_return session_outcome(fail(tls_error_text(tls_ec, ssl)));
  co_return co_await upgrade_and_read(ws, endpoint, in);
}

}  // namespace

boost::asio::awaitable<session_outcome> UpstreamSession::run(std::string url,
                                                             session_settings settings,
                                                             EventBus::sender bus,
                                                             session_resources loop,
                                                             session_metrics& counts,
                                                             session_clock now) {
  auto parsed = parse_ws_url(url);
  if (!parsed) co_return session_outcome(fail(std::move(parsed).error()));
  const ws_endpoint endpoint = std::move(*parsed);
  if (!now) now = &std::chrono::steady_clock::now;
  const session_inputs in{settings, bus, loop, counts, now};
  const std::uint64_t timeout_secs = settings.idle_timeout_secs;
  const auto deadline = asio::steady_timer::clock_type::now() + std::chrono::seconds(timeout_secs);

  asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [resolve_ec, addresses] =
      co_await resolver.async_resolve(endpoint.host, std::to_string(endpoint.port), as_result);
  if (resolve_ec) co_return session_outcome(fail(resolve_ec.message()));
  // The system resolver cannot be interrupted; a lookup that used up the
  // time is caught here.
  if (timeout_secs != 0 && asio::steady_timer::clock_type::now() >= deadline) {
    co_return session_outcome(fail(connect_timeout_text(timeout_secs, "name resolution")));
  }
  if (!endpoint.tls) co_return co_await run_plain(endpoint, addresses, in, deadline);
  co_return co_await run_tls(endpoint, addresses, in, deadline);
}

}  // namespace tidemark::translator
