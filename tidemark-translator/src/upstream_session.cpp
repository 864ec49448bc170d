// The upstream session: the WebSocket client (Beast, with OpenSSL for wss),
// its read loop, and the per-message handling that turns binary messages into
// counted, filtered events on the bus. All Beast and TLS code lives here.
#include "upstream_session.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <string_view>
#include <system_error>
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

#include "idle_watch.hpp"
#include "logging.hpp"
#include "metrics.hpp"
#include "tidemark/firehose_frame.hpp"
#include "upstream_stream.hpp"
#include "upstream_url.hpp"

namespace tidemark::translator {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using error_code = boost::system::error_code;

std::int64_t wall_clock_us() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count();
  return us < 0 ? 0 : static_cast<std::int64_t>(us);
}

std::int64_t lag_seconds(std::int64_t now_us, std::int64_t event_time_us) {
  std::int64_t diff;
  if (__builtin_sub_overflow(now_us, event_time_us, &diff)) {
    diff = now_us < event_time_us ? std::numeric_limits<std::int64_t>::min()
                                  : std::numeric_limits<std::int64_t>::max();
  }
  return diff / 1'000'000;
}

namespace {

// The series of a labelled counter for each value of an enumeration, looked
// up on first use and kept: every message would otherwise search the
// family's series under its lock. A series appears in the export only once
// used, as with a direct lookup.
template <typename Kind, std::size_t Count>
class series_by_kind {
 public:
  using lookup = metrics::counter& (*)(Kind);
  explicit series_by_kind(lookup find) : find_(find) {}
  metrics::counter& operator[](Kind kind) {
    auto& slot = series_.at(static_cast<std::size_t>(kind));
    metrics::counter* series = slot.load(std::memory_order_acquire);
    if (series == nullptr) {
      // Two threads may both look it up; they find the same series.
      series = &find_(kind);
      slot.store(series, std::memory_order_release);
    }
    return *series;
  }

 private:
  lookup find_;
  std::array<std::atomic<metrics::counter*>, Count> series_{};
};

series_by_kind<decode::FrameKind, 7> frames_received(
    [](decode::FrameKind kind) -> metrics::counter& {
      return metrics::events_received_total().with_label(decode::label(kind));
    });
series_by_kind<ipc::EventKind, 3> events_emitted([](ipc::EventKind kind) -> metrics::counter& {
  return metrics::events_emitted_total().with_label(ipc::label(kind));
});

}  // namespace

binary_outcome handle_binary_message(std::span<const std::byte> payload, std::int64_t now_us,
                                     const event_filter& wanted, CursorStore& cursor,
                                     bool anyone_listens, std::vector<event_frame>& outgoing) {
  metrics::upstream_bytes_received_total().add(payload.size());

  auto decoded = decode::decode_frame(payload, now_us);
  if (!decoded) {
    const decode::DecodeError& error = decoded.error();
    if (const auto* upstream = error.get_if<decode::UpstreamError>()) {
      log_warn(log_target::upstream, "upstream #error frame — aborting connection",
               {text_field("error", upstream->error), text_field("message", upstream->message)});
      metrics::parse_errors_total().with_label("upstream_error").inc();
      return binary_outcome::upstream_error;
    }
    metrics::parse_errors_total().with_label(error.class_label()).inc();
    if (log_enabled(log_level::debug, log_target::upstream)) {
      log_debug(log_target::upstream, "parse error", {display_field("err", error.debug_string())});
    }
    return binary_outcome::go_on;
  }

  decode::FirehoseFrame& frame = *decoded;
  frames_received[frame.kind].inc();
  if (frame.kind == decode::FrameKind::CommitTooBig) {
    log_warn(log_target::upstream, "upstream sent tooBig commit; dropping");
    metrics::events_dropped_total().with_label("too_big").inc();
  }
  if (frame.seq) {
    cursor.observe(*frame.seq);
    metrics::cursor_seq().set(*frame.seq);
  }
  if (frame.event_time_us) {
    metrics::upstream_lag_seconds().set(lag_seconds(now_us, *frame.event_time_us));
  }
  // Each event is serialised once, here, for every subscriber; with none
  // there is no one to serialise for.
  const std::size_t first_of_frame = outgoing.size();
  std::uint32_t index = 0;
  for (const ipc::StreamEvent& event : frame.events) {
    const std::uint32_t event_index = index++;
    if (!wanted.passes(event)) {
      static metrics::counter& filtered =
          metrics::events_dropped_total().with_label("translator_filter");
      filtered.inc();
      continue;
    }
    events_emitted[event.kind].inc();
    if (!anyone_listens) continue;
    auto built = event_frame::of(event);
    if (!built) {
      log_error(log_target::ipc_server, "event serialize failed",
                {display_field("err", built.error())});
      continue;
    }
    built->set_origin(frame.seq.value_or(-1), event_index);
    outgoing.push_back(std::move(*built));
  }
  if (outgoing.size() > first_of_frame) outgoing.back().mark_last_of_frame();
  return binary_outcome::go_on;
}

binary_outcome handle_binary_message(std::span<const std::byte> payload, std::int64_t now_us,
                                     const event_filter& wanted, CursorStore& cursor,
                                     EventBus::sender& bus) {
  std::vector<event_frame> outgoing;
  const auto outcome =
      handle_binary_message(payload, now_us, wanted, cursor, bus.receiver_count() != 0, outgoing);
  // Should the last subscriber have left meanwhile, the frames are dropped.
  if (!outgoing.empty()) (void)bus.publish_all(outgoing);
  return outcome;
}

namespace {

// No compression extension is offered: the deflate code is not even built.
template <class Next>
using ws_stream = websocket::stream<upstream_stream<Next>, false>;
using plain_ws = ws_stream<beast::tcp_stream>;
using tls_ws = ws_stream<asio::ssl::stream<beast::tcp_stream>>;

constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

// Whether the store holds at least one certificate.
bool store_has_certificate(X509_STORE* store) {
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509) return true;
  }
  return false;
}

// Whether any file in the colon-separated directories holds a PEM
// certificate. Directories are looked up lazily by OpenSSL, so this is the
// only way to know in advance that they can provide a root.
bool directories_have_certificate(const std::string& dirs) {
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::filesystem::path dir = dirs.substr(start, end - start);
    start = end + 1;
    if (dir.empty()) continue;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), last; !ec && it != last;
         it.increment(ec)) {
      if (!it->is_regular_file(ec)) continue;
      std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(it->path().c_str(), "r"),
                                                    &BIO_free);
      if (!bio) continue;
      std::unique_ptr<X509, decltype(&X509_free)> cert(
          PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
      if (cert) return true;
    }
  }
  return false;
}

// Trust the system's roots: the distribution's bundle and directory, or the
// file and directory named by SSL_CERT_FILE and SSL_CERT_DIR.
std::optional<std::string> load_trusted_roots(asio::ssl::context& context) {
  SSL_CTX* native = context.native_handle();
  SSL_CTX_set_default_verify_paths(native);
  // A missing bundle leaves errors behind that would be blamed on the handshake.
  ERR_clear_error();
  if (store_has_certificate(SSL_CTX_get_cert_store(native))) return std::nullopt;

  const char* file_env = std::getenv(X509_get_default_cert_file_env());
  const char* dir_env = std::getenv(X509_get_default_cert_dir_env());
  const std::string file = file_env ? file_env : X509_get_default_cert_file();
  const std::string dirs = dir_env ? dir_env : X509_get_default_cert_dir();
  if (directories_have_certificate(dirs)) return std::nullopt;
  return "no trusted root certificates could be loaded (looked in " + file + " and " + dirs + ")";
}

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
std::optional<std::string> unrequested_selection(const websocket::response_type& response) {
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
      return "upgrade response selects " + std::string(what) + " (" +
             std::string(it->name_string()) + ": " + std::string(value) + ")";
    }
  }
  return std::nullopt;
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

bool is_end_of_stream(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

struct session_inputs {
  const std::filesystem::path& cursor_path;
  const event_filter& wanted;
  EventBus::sender& bus;
  std::uint64_t cursor_flush_secs;
  std::uint64_t max_message_bytes;
  std::uint64_t idle_timeout_secs;                      // 0: no stall detection
  std::shared_ptr<const delivery_watermark> watermark;  // none: no sink to wait for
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
void note_skipped_message(bool binary, std::uint64_t size, std::uint64_t max_bytes) {
  if (binary) metrics::upstream_bytes_received_total().add(size);
  log_warn(log_target::upstream, "upstream message too large; skipping",
           {uint_field("len", size), uint_field("limit", max_bytes)});
  metrics::events_dropped_total().with_label("upstream_oversize").inc();
}

// How a read error ends the session; none for a clean end.
template <class Ws>
session_outcome read_error_outcome(const Ws& ws, const error_code& ec) {
  const auto& layer = ws.next_layer();
  if (ec == websocket::error::closed) {
    log_warn(log_target::upstream, "upstream sent close frame",
             {display_field("cf", close_frame_text(ws.reason()))});
    return std::nullopt;
  }
  if (const auto& pong_error = layer.pong_error()) {
    log_warn(log_target::upstream, "pong send failed",
             {display_field("err", pong_error->message())});
    return std::nullopt;
  }
  if (!is_end_of_stream(ec)) return ec.message();
  // Only an end between messages is the upstream finishing its stream; one
  // inside a frame or a fragmented message is a broken connection.
  if (layer.inside_frame()) return "end of stream inside a WebSocket frame";
  if (!ws.is_message_done()) return "end of stream inside a fragmented WebSocket message";
  return std::nullopt;
}

template <class Ws, class Publish>
asio::awaitable<session_outcome> read_messages(Ws& ws, const session_inputs& in,
                                               CursorStore& cursor,
                                               std::vector<event_frame>& pending,
                                               const Publish& publish_pending);

template <class Ws, class Publish>
asio::awaitable<session_outcome> read_watching_for_silence(Ws& ws, const session_inputs& in,
                                                           CursorStore& cursor,
                                                           std::vector<event_frame>& pending,
                                                           const Publish& publish_pending);

// The read loop, then the release of a ping still being written (a peer that
// reads nothing can hold one up), so the stall detection can end too.
template <class Ws, class Publish>
asio::awaitable<session_outcome> read_then_release(Ws& ws, const session_inputs& in,
                                                   CursorStore& cursor,
                                                   std::vector<event_frame>& pending,
                                                   const Publish& publish_pending) {
  session_outcome outcome = co_await read_messages(ws, in, cursor, pending, publish_pending);
  beast::get_lowest_layer(ws).cancel();
  co_return outcome;
}

// Drops the connection at `deadline`, failing whatever still waits on it.
template <class Ws>
asio::awaitable<void> drop_connection_at(Ws& ws, idle_watch::clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto [ec] = co_await timer.async_wait(as_result);
  if (!ec) beast::get_lowest_layer(ws).close();
}

template <class Ws>
asio::awaitable<void> send_ping(Ws& ws) {
  // A failed ping needs no reaction of its own: the read fails too, or
  // the silence runs out.
  (void)co_await ws.async_ping({}, as_result);
}

// Watches the arrivals of an upgraded session: pings the upstream once per
// silence of half the timeout, and ends the session with an error after a
// silence of the whole timeout, dropping the connection so the read loop
// ends too. Returns nothing when the read loop ended first.
template <class Ws>
asio::awaitable<session_outcome> watch_for_silence(Ws& ws, idle_watch watch) {
  using namespace asio::experimental::awaitable_operators;
  auto& layer = ws.next_layer();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return std::nullopt;
    const auto now = idle_watch::clock::now();
    const auto step = watch.next(now, layer.last_receipt());
    switch (step.what) {
      case idle_watch::action::give_up: {
        const auto idle_secs =
            std::chrono::duration_cast<std::chrono::seconds>(now - layer.last_receipt()).count();
        log_warn(log_target::upstream, "upstream idle; reconnecting",
                 {uint_field("idle_secs", static_cast<std::uint64_t>(idle_secs))});
        beast::get_lowest_layer(ws).close();
        co_return "no message from the upstream for " +
            std::to_string(
                std::chrono::duration_cast<std::chrono::seconds>(watch.timeout()).count()) +
            " s";
      }
      case idle_watch::action::ping:
        // The ping's write cannot hold up the give-up: a connection that
        // will not take it is dropped when the silence runs out.
        co_await (send_ping(ws) || drop_connection_at(ws, step.until));
        break;
      case idle_watch::action::wait: {
        timer.expires_at(step.until);
        auto [ec] = co_await timer.async_wait(as_result);
        if (ec) co_return std::nullopt;
        break;
      }
    }
  }
}

// The upgrade and the read loop, the same for ws and wss.
template <class Ws>
asio::awaitable<session_outcome> upgrade_and_read(Ws& ws, const ws_endpoint& endpoint,
                                                  const session_inputs& in) {
  auto& layer = ws.next_layer();
  // A plain handshake: no subprotocol, no extension and no header beyond the
  // upgrade's own.
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& request) { request.erase(beast::http::field::user_agent); }));
  // The session enforces its own message limit below: the client's would
  // fail the connection, and the same message would come again after the
  // reconnect.
  ws.read_message_max(0);
  websocket::response_type response;
  auto [upgrade_ec] =
      co_await ws.async_handshake(response, endpoint.host_header, endpoint.target, as_result);
  if (in.idle_timeout_secs != 0 && is_timeout(upgrade_ec)) {
    co_return connect_timeout_text(in.idle_timeout_secs, "WebSocket upgrade");
  }
  if (upgrade_ec) co_return handshake_error_text(upgrade_ec, layer.status_line());
  if (auto refused = unrequested_selection(response)) co_return std::move(*refused);

  const std::string status = layer.status_line().value_or(std::to_string(response.result_int()));
  layer.begin_frames();
  // Connected: from here on the stall detection watches the session.
  if (in.idle_timeout_secs != 0) beast::get_lowest_layer(ws).expires_never();
  log_info(log_target::upstream, "upstream upgraded", {display_field("status", status)});
  metrics::upstream_connected().set(1);
  // The periodic writes wait for the disk on a thread of their own, never
  // holding up the reading and the subscribers.
  CursorStore cursor(in.cursor_path, in.cursor_flush_secs, {},
                     CursorStore::periodic_writes::on_own_thread, {}, in.watermark);

  // Control frames are handled inside the client's read, which goes on to
  // the next message: what the loop does after a message is done here for
  // pings and pongs.
  ws.control_callback([&cursor](websocket::frame_type kind, beast::string_view) {
    metrics::note_upstream_message(control_message_type(kind));
    if (kind != websocket::frame_type::close) cursor.flush_if_due();
  });

  // The events of every message handled since the session last had to wait
  // for the upstream go onto the bus together, just before it waits again:
  // a subscriber then wakes once per burst of messages, not once per event.
  std::vector<event_frame> pending;
  const auto publish_pending = [&pending, &bus = in.bus] {
    // Should the last subscriber have left meanwhile, the frames are dropped.
    if (!pending.empty()) (void)bus.publish_all(pending);
    pending.clear();
  };
  layer.on_transport_read(publish_pending);
  // Two statements, not one conditional expression: g++ 12 mishandles the
  // result of a co_await inside one.
  session_outcome outcome;
  if (in.idle_timeout_secs == 0) {
    outcome = co_await read_messages(ws, in, cursor, pending, publish_pending);
  } else {
    outcome = co_await read_watching_for_silence(ws, in, cursor, pending, publish_pending);
  }
  layer.on_transport_read({});
  publish_pending();
  co_return outcome;
}

// The read loop raced against the stall detection, whichever ends first.
template <class Ws, class Publish>
asio::awaitable<session_outcome> read_watching_for_silence(Ws& ws, const session_inputs& in,
                                                           CursorStore& cursor,
                                                           std::vector<event_frame>& pending,
                                                           const Publish& publish_pending) {
  using namespace asio::experimental::awaitable_operators;
  auto& layer = ws.next_layer();
  layer.allow_pings();
  layer.watch_receipts();
  auto ended =
      co_await (read_then_release(ws, in, cursor, pending, publish_pending) ||
                watch_for_silence(ws, idle_watch(std::chrono::seconds(in.idle_timeout_secs))));
  co_return std::visit([](session_outcome& outcome) { return std::move(outcome); }, ended);
}

// The read loop of an upgraded session, until it ends. Plain binary messages
// lying whole in the read-ahead are handled in place; everything else is read
// through the client.
template <class Ws, class Publish>
asio::awaitable<session_outcome> read_messages(Ws& ws, const session_inputs& in,
                                               CursorStore& cursor,
                                               std::vector<event_frame>& pending,
                                               const Publish& publish_pending) {
  auto& layer = ws.next_layer();
  using ahead_kind = typename std::decay_t<decltype(layer)>::ahead_message::kind;
  // Bounds what a long burst holds back from the subscribers.
  constexpr std::size_t max_pending = 1024;
  const auto handle = [&](std::span<const std::byte> payload) {
    const auto outcome = handle_binary_message(payload, wall_clock_us(), in.wanted, cursor,
                                               in.bus.receiver_count() != 0, pending);
    if (pending.size() >= max_pending) publish_pending();
    return outcome;
  };

  beast::flat_buffer buffer;
  std::vector<std::byte> scratch;
  for (;;) {
    const auto ahead = layer.take_binary_message(in.max_message_bytes);
    if (ahead.what == ahead_kind::whole) {
      metrics::note_upstream_message(metrics::ws_message_type::binary);
      if (handle(ahead.payload) == binary_outcome::upstream_error) {
        cursor.final_flush();
        co_return std::nullopt;
      }
      cursor.flush_if_due();
      continue;
    }
    if (ahead.what == ahead_kind::partial) {
      // A failed read is held by the layer and reported through the client.
      co_await layer.async_fill(as_result);
      continue;
    }

    const message_read read = co_await read_message(ws, buffer, in.max_message_bytes, scratch);
    if (read.ec) {
      session_outcome outcome = read_error_outcome(ws, read.ec);
      if (!outcome) cursor.final_flush();
      co_return outcome;
    }

    metrics::note_upstream_message(ws.got_binary() ? metrics::ws_message_type::binary
                                                   : metrics::ws_message_type::text);
    if (read.skipped) {
      note_skipped_message(ws.got_binary(), read.size, in.max_message_bytes);
    } else if (ws.got_text()) {
      log_warn(log_target::upstream, "unexpected text frame", {uint_field("len", read.size)});
    } else {
      const auto* data = static_cast<const std::byte*>(buffer.data().data());
      if (handle(std::span(data, buffer.size())) == binary_outcome::upstream_error) {
        cursor.final_flush();
        co_return std::nullopt;
      }
    }
    buffer.consume(buffer.size());
    // Keep one large frame from pinning its memory for the whole session.
    if (buffer.capacity() > (std::size_t{1} << 20)) buffer.shrink_to_fit();
    cursor.flush_if_due();
  }
}

}  // namespace

asio::awaitable<session_outcome> UpstreamSession::run(
    std::string url, std::filesystem::path cursor_path, event_filter wanted, EventBus::sender bus,
    std::uint64_t cursor_flush_secs, std::uint64_t max_message_bytes,
    std::uint64_t idle_timeout_secs, std::shared_ptr<const delivery_watermark> watermark) {
  auto parsed = parse_ws_url(url);
  if (!parsed) co_return std::move(parsed).error();
  const ws_endpoint endpoint = std::move(*parsed);
  const session_inputs in{
      cursor_path,         wanted, bus, cursor_flush_secs, max_message_bytes, idle_timeout_secs,
      std::move(watermark)};
  const bool timed = idle_timeout_secs != 0;
  const auto deadline =
      asio::steady_timer::clock_type::now() + std::chrono::seconds(idle_timeout_secs);

  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(executor);
  auto [resolve_ec, addresses] =
      co_await resolver.async_resolve(endpoint.host, std::to_string(endpoint.port), as_result);
  if (resolve_ec) co_return resolve_ec.message();
  // The system resolver cannot be interrupted; a lookup that used up the
  // time is caught here.
  if (timed && asio::steady_timer::clock_type::now() >= deadline) {
    co_return connect_timeout_text(idle_timeout_secs, "name resolution");
  }

  if (!endpoint.tls) {
    plain_ws ws(executor);
    if (timed) beast::get_lowest_layer(ws).expires_at(deadline);
    auto [connect_ec, _] = co_await beast::get_lowest_layer(ws).async_connect(addresses, as_result);
    if (timed && is_timeout(connect_ec))
      co_return connect_timeout_text(idle_timeout_secs, "TCP connect");
    if (connect_ec) co_return connect_ec.message();
    co_return co_await upgrade_and_read(ws, endpoint, in);
  }

  asio::ssl::context context(asio::ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
  context.set_verify_mode(asio::ssl::verify_peer);
  if (auto error = load_trusted_roots(context)) co_return std::move(*error);

  tls_ws ws(executor, context);
  if (timed) beast::get_lowest_layer(ws).expires_at(deadline);
  auto [connect_ec, _] = co_await beast::get_lowest_layer(ws).async_connect(addresses, as_result);
  if (timed && is_timeout(connect_ec))
    co_return connect_timeout_text(idle_timeout_secs, "TCP connect");
  if (connect_ec) co_return connect_ec.message();

  auto& tls = ws.next_layer().next_layer();
  SSL* ssl = tls.native_handle();
  // Server name indication carries host names only, never addresses.
  if (!endpoint.host_is_address) SSL_set_tlsext_host_name(ssl, endpoint.host.c_str());
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const int host_set = endpoint.host_is_address
                           ? X509_VERIFY_PARAM_set1_ip_asc(param, endpoint.host.c_str())
                           : X509_VERIFY_PARAM_set1_host(param, endpoint.host.c_str(), 0);
  if (host_set != 1) co_return "cannot verify TLS certificates for host " + endpoint.host;

  auto [tls_ec] = co_await tls.async_handshake(asio::ssl::stream_base::client, as_result);
  if (timed && is_timeout(tls_ec))
    co_return connect_timeout_text(idle_timeout_secs, "TLS handshake");
  if (tls_ec) co_return tls_error_text(tls_ec, ssl);
  co_return co_await upgrade_and_read(ws, endpoint, in);
}

}  // namespace tidemark::translator
