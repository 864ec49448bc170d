// A scripted upstream for the WebSocket read layer: a transport that plays
// an upgrade response and then given frame bytes, in reads as short as a
// plan says, and two readers of it that write down what they saw. One reads
// as the upstream session does, through `upstream_stream` (messages lying
// whole in the read-ahead taken in place, the rest through the client); the
// other is the WebSocket client alone, the reference the layer must agree
// with. The split-read grind and the `ws_layer` fuzz target share it; it has
// no GoogleTest in it.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/detail/hybi13.hpp>

#include "upstream_stream.hpp"

namespace tidemark::translator::testing {

// ---------------------------------------------------------------------------
// Frames.

// How a frame header writes its payload length: the shortest form, or the
// 16- or 64-bit form whatever the length (a longer form than needed is a
// protocol error).
enum class length_form { shortest, bits16, bits64 };

// A frame as an upstream sends it: `first` is the byte with FIN, the
// reserved bits and the opcode. With `mask` the payload is masked with that
// key, which a server must never do.
inline std::string server_frame(std::uint8_t first, std::string_view payload,
                                length_form form = length_form::shortest,
                                std::optional<std::array<std::uint8_t, 4>> mask = std::nullopt) {
  std::string out(1, static_cast<char>(first));
  const std::uint8_t mask_bit = mask ? 0x80 : 0x00;
  const std::uint64_t size = payload.size();
  if (form == length_form::shortest && size < 126) {
    out += static_cast<char>(mask_bit | size);
  } else if (form == length_form::bits16 || (form == length_form::shortest && size <= 0xFFFF)) {
    out += static_cast<char>(mask_bit | 126);
    out += static_cast<char>((size >> 8) & 0xFF);
    out += static_cast<char>(size & 0xFF);
  } else {
    out += static_cast<char>(mask_bit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((size >> shift) & 0xFF);
  }
  if (!mask) return out.append(payload);
  for (const std::uint8_t k : *mask) out += static_cast<char>(k);
  for (std::size_t i = 0; i < payload.size(); ++i)
    out += static_cast<char>(static_cast<std::uint8_t>(payload[i]) ^ (*mask)[i % 4]);
  return out;
}

// A frame the client wrote, its payload unmasked.
struct sent_frame {
  std::uint8_t opcode = 0;
  std::string payload;
  bool operator==(const sent_frame&) const = default;
};

// The client's frames in `bytes` (each masked, as a client must); a frame
// cut short at the end is left out.
inline std::vector<sent_frame> client_frames(std::string_view bytes) {
  std::vector<sent_frame> out;
  std::size_t at = 0;
  while (bytes.size() - at >= 2) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[at + i]); };
    const std::uint8_t len7 = byte(1) & 0x7F;
    const std::size_t extended = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
    const std::size_t mask_size = (byte(1) & 0x80) != 0 ? 4 : 0;
    const std::size_t header = 2 + extended + mask_size;
    if (bytes.size() - at < header) break;
    std::uint64_t length = len7;
    if (extended != 0) {
      length = 0;
      for (std::size_t i = 0; i < extended; ++i) length = (length << 8) | byte(2 + i);
    }
    if (bytes.size() - at - header < length) break;
    sent_frame frame{static_cast<std::uint8_t>(byte(0) & 0x0F), {}};
    for (std::size_t i = 0; i < length; ++i) {
      const std::uint8_t key = mask_size != 0 ? byte(2 + extended + i % 4) : 0;
      frame.payload += static_cast<char>(byte(header + i) ^ key);
    }
    out.push_back(std::move(frame));
    at += header + static_cast<std::size_t>(length);
  }
  return out;
}

// ---------------------------------------------------------------------------
// The transport.

// How the transport cuts what it serves into reads. Offsets count from the
// first byte of the upgrade response.
struct read_plan {
  std::vector<std::size_t> cuts;  // no read runs across one of these offsets
  std::size_t max_read = std::numeric_limits<std::size_t>::max();  // 1: byte by byte
  boost::system::error_code end = boost::asio::error::eof;  // every read after the last byte
};

// The upgrade response for a request whose key gives `accept`.
inline std::string upgrade_response(std::string_view accept) {
  std::string out =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: ";
  out.append(accept);
  return out + "\r\n\r\n";
}

// The size of the upgrade response: every accept value has 28 characters.
inline std::size_t upgrade_response_size() {
  return upgrade_response(std::string(28, 'x')).size();
}

// Answers the upgrade request written to it with a 101, then serves `frames`
// as `plan` cuts them, then fails every read with the plan's end. Takes
// every write whole.
class scripted_transport {
 public:
  using executor_type = boost::asio::io_context::executor_type;
  using error_code = boost::system::error_code;

  scripted_transport(boost::asio::io_context& io, std::string frames, read_plan plan)
      : io_(io), frames_(std::move(frames)), plan_(std::move(plan)) {
    std::sort(plan_.cuts.begin(), plan_.cuts.end());
  }

  executor_type get_executor() { return io_.get_executor(); }

  // Everything written, the upgrade request first.
  const std::string& written() const { return written_; }

  // The frames written after the upgrade request.
  std::vector<sent_frame> frames_written() const {
    const auto head_end = written_.find("\r\n\r\n");
    if (head_end == std::string::npos) return {};
    return client_frames(std::string_view(written_).substr(head_end + 4));
  }

  // The bytes served so far, and the reads that asked for them.
  std::size_t served() const { return at_; }
  std::size_t reads() const { return reads_; }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& buffers) {
          const std::size_t n = boost::asio::buffer_size(buffers);
          const std::size_t old = written_.size();
          written_.resize(old + n);
          boost::asio::buffer_copy(boost::asio::buffer(written_.data() + old, n), buffers);
          boost::asio::post(io_, [h = std::move(handler), n]() mutable {
            std::move(h)(error_code{}, n);
          });
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& buffers) {
          ++reads_;
          if (!incoming_) incoming_ = upgrade_response(accept_for_request()) + frames_;
          std::size_t n = std::min({boost::asio::buffer_size(buffers), incoming_->size() - at_,
                                    plan_.max_read});
          const auto cut = std::upper_bound(plan_.cuts.begin(), plan_.cuts.end(), at_);
          if (cut != plan_.cuts.end()) n = std::min(n, *cut - at_);
          boost::asio::buffer_copy(buffers, boost::asio::buffer(incoming_->data() + at_, n));
          at_ += n;
          // A read that asks for nothing gets nothing, without an error.
          const error_code ec =
              n == 0 && boost::asio::buffer_size(buffers) != 0 ? plan_.end : error_code{};
          boost::asio::post(io_, [h = std::move(handler), ec, n]() mutable {
            std::move(h)(ec, n);
          });
        },
        token, buffers);
  }

 private:
  // The accept value for the key of the request written so far; for no key,
  // one the client refuses.
  std::string accept_for_request() const {
    constexpr std::string_view field = "Sec-WebSocket-Key: ";
    const auto start = written_.find(field);
    if (start == std::string::npos) return std::string(28, 'x');
    const auto value = start + field.size();
    const auto end = written_.find("\r\n", value);
    boost::beast::websocket::detail::sec_ws_accept_type accept;
    boost::beast::websocket::detail::make_sec_ws_accept(
        accept, boost::beast::string_view(written_).substr(value, end - value));
    return std::string(accept.data(), accept.size());
  }

  boost::asio::io_context& io_;
  std::string frames_;
  read_plan plan_;
  std::optional<std::string> incoming_;  // the response and the frames, once asked for
  std::size_t at_ = 0;                   // of `incoming_`
  std::size_t reads_ = 0;
  std::string written_;
};

// The client alone ends a session by dropping the connection too. There is
// no socket to close on a time-out either (none is set).
inline void beast_close_socket(scripted_transport&) {}

inline void teardown(boost::beast::role_type, scripted_transport&, boost::system::error_code& ec) {
  ec = {};
}

template <class Handler>
void async_teardown(boost::beast::role_type, scripted_transport& stream, Handler&& handler) {
  boost::asio::post(stream.get_executor(),
                    [h = std::decay_t<Handler>(std::forward<Handler>(handler))]() mutable {
                      std::move(h)(boost::system::error_code{});
                    });
}

// ---------------------------------------------------------------------------
// What a reader saw.

// A message or a control frame, in stream order.
struct ws_event {
  enum class kind { binary, text, ping, pong, close };
  kind what = kind::binary;
  std::string payload;  // a close frame's reason text; empty for a skipped message
  std::uint64_t size = 0;
  bool skipped = false;  // over the message limit: read through, only its size kept
  bool operator==(const ws_event&) const = default;
};

// How the reading ended. The last three are the layer's view, which the
// session uses to tell an end of stream inside a message from one between
// messages; the client alone leaves them as they are.
struct read_ending {
  boost::system::error_code ec;
  bool upgraded = false;
  std::uint16_t close_code = 0;  // the upstream's close frame, when one came
  std::string close_reason;
  bool inside_frame = false;
  bool message_done = true;
  std::optional<std::uint64_t> refused_length;
  bool operator==(const read_ending&) const = default;
};

struct read_record {
  std::vector<ws_event> events;
  read_ending ending;
  std::vector<sent_frame> sent;    // the frames that reached the transport after the upgrade
  std::size_t taken_in_place = 0;  // binary messages taken from the layer's read-ahead
  // Messages the layer said lay whole in the read-ahead, whose read through
  // the client still read the transport. The session holds its events back
  // over such a read, so each would keep them from the subscribers while it
  // waits.
  std::size_t unannounced_waits = 0;
};

inline const char* kind_name(ws_event::kind kind) {
  constexpr const char* names[] = {"binary", "text", "ping", "pong", "close"};
  return names[static_cast<int>(kind)];
}

inline std::ostream& operator<<(std::ostream& out, const ws_event& e) {
  out << kind_name(e.what) << '(' << e.size << (e.skipped ? " bytes, skipped" : " bytes");
  if (!e.payload.empty()) out << ", \"" << e.payload.substr(0, 24) << '"';
  return out << ')';
}

inline std::ostream& operator<<(std::ostream& out, const read_ending& e) {
  out << (e.upgraded ? "" : "not upgraded, ") << e.ec.category().name() << ':' << e.ec.value()
      << " (" << e.ec.message() << ")";
  if (e.close_code != 0) out << ", close " << e.close_code << " \"" << e.close_reason << '"';
  if (e.inside_frame) out << ", inside a frame";
  if (!e.message_done) out << ", inside a message";
  if (e.refused_length) out << ", refused length " << *e.refused_length;
  return out;
}

inline std::ostream& operator<<(std::ostream& out, const sent_frame& f) {
  return out << "opcode " << int{f.opcode} << " \"" << f.payload << '"';
}

// What a record holds, for a failure message.
inline std::string describe(const read_record& r) {
  std::ostringstream out;
  for (const auto& e : r.events) out << e << ' ';
  out << "| sent:";
  for (const auto& f : r.sent) out << ' ' << f;
  out << " | ended: " << r.ending;
  return out.str();
}

// ---------------------------------------------------------------------------
// The readers.

// What the session configures: its message limit, and the frame length over
// which the layer ends the reading.
struct read_settings {
  std::uint64_t max_message_bytes = std::uint64_t{1} << 20;
  std::optional<std::uint64_t> refuse_frames_over = std::uint64_t{1} << 30;
};

namespace ws_script_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using error_code = boost::system::error_code;

constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

inline ws_event::kind control_kind(websocket::frame_type kind) {
  if (kind == websocket::frame_type::ping) return ws_event::kind::ping;
  if (kind == websocket::frame_type::pong) return ws_event::kind::pong;
  return ws_event::kind::close;
}

template <class Ws>
asio::awaitable<bool> upgrade(Ws& ws, read_record& out) {
  ws.read_message_max(0);
  ws.control_callback([&out](websocket::frame_type kind, beast::string_view payload) {
    out.events.push_back({control_kind(kind), std::string(payload), payload.size(), false});
  });
  auto [ec] = co_await ws.async_handshake("upstream.test", "/", as_result);
  out.ending.ec = ec;
  out.ending.upgraded = !ec;
  co_return !ec;
}

template <class Ws>
void note_end(Ws& ws, const error_code& ec, read_record& out) {
  out.ending.ec = ec;
  out.ending.close_code = ws.reason().code;
  out.ending.close_reason.assign(ws.reason().reason.data(), ws.reason().reason.size());
  out.ending.message_done = ws.is_message_done();
}

inline ws_event data_event(bool binary, std::string payload) {
  const std::uint64_t size = payload.size();
  return {binary ? ws_event::kind::binary : ws_event::kind::text, std::move(payload), size, false};
}

// The session's read loop, with what it does with a message replaced by
// writing it down: whole plain binary messages from the read-ahead, the rest
// through the client, a message over the limit read through in chunks.
template <class Ws>
asio::awaitable<void> read_as_the_session(Ws& ws, read_settings settings, read_record& out) {
  if (!co_await upgrade(ws, out)) co_return;
  auto& layer = ws.next_layer();
  using ahead_kind = typename std::decay_t<decltype(layer)>::ahead_message::kind;
  layer.begin_frames();
  if (settings.refuse_frames_over) layer.refuse_frames_over(*settings.refuse_frames_over);
  const std::uint64_t max_bytes = settings.max_message_bytes;
  beast::flat_buffer buffer;
  std::vector<std::byte> scratch;
  for (;;) {
    const auto ahead = layer.take_binary_message(max_bytes);
    if (ahead.what == ahead_kind::whole) {
      out.events.push_back(data_event(
          true,
          std::string(reinterpret_cast<const char*>(ahead.payload.data()), ahead.payload.size())));
      ++out.taken_in_place;
      continue;
    }
    if (ahead.what == ahead_kind::partial) {
      co_await layer.async_fill(as_result);
      continue;
    }
    // The session publishes before a read that may wait, and only then.
    const bool said_ahead = layer.next_message_ahead();
    const std::size_t reads_before = layer.next_layer().reads();
    std::uint64_t size = 0;
    bool skipped = false;
    error_code ec;
    do {
      std::size_t n = 0;
      if (!skipped) {
        const std::uint64_t room = max_bytes - buffer.size();
        const std::size_t limit = room < std::numeric_limits<std::size_t>::max()
                                      ? static_cast<std::size_t>(room) + 1
                                      : 0;
        std::tie(ec, n) = co_await ws.async_read_some(buffer, limit, as_result);
      } else {
        if (scratch.empty()) scratch.resize(64 * 1024);
        std::tie(ec, n) = co_await ws.async_read_some(asio::buffer(scratch), as_result);
      }
      size += n;
      if (ec) break;
      if (!skipped && buffer.size() > max_bytes) {
        skipped = true;
        buffer.clear();
      }
    } while (!ws.is_message_done());
    if (said_ahead && layer.next_layer().reads() != reads_before) ++out.unannounced_waits;
    if (ec) {
      note_end(ws, ec, out);
      out.ending.inside_frame = layer.inside_frame();
      out.ending.refused_length = layer.refused_frame_length();
      co_return;
    }
    if (skipped) {
      out.events.push_back({ws.got_binary() ? ws_event::kind::binary : ws_event::kind::text,
                            {}, size, true});
    } else {
      out.events.push_back(data_event(
          ws.got_binary(), std::string(static_cast<const char*>(buffer.data().data()),
                                       buffer.size())));
    }
    buffer.consume(buffer.size());
  }
}

// The client alone, reading whole messages. A read of a whole message would
// make room for all a frame header declares, however little follows it; the
// reads are bounded, so the buffer holds only what came.
template <class Ws>
asio::awaitable<void> read_with_the_client(Ws& ws, read_record& out) {
  if (!co_await upgrade(ws, out)) co_return;
  beast::flat_buffer buffer;
  for (;;) {
    error_code ec;
    do {
      std::size_t n = 0;
      std::tie(ec, n) = co_await ws.async_read_some(buffer, 64 * 1024, as_result);
    } while (!ec && !ws.is_message_done());
    if (ec) {
      note_end(ws, ec, out);
      co_return;
    }
    out.events.push_back(data_event(
        ws.got_binary(),
        std::string(static_cast<const char*>(buffer.data().data()), buffer.size())));
    buffer.consume(buffer.size());
  }
}

inline void rethrow(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

}  // namespace ws_script_detail

// Reads `frames`, served as `plan` says, the way the session does.
inline read_record read_through_layer(std::string_view frames, const read_plan& plan,
                                      const read_settings& settings = {}) {
  boost::asio::io_context io;
  boost::beast::websocket::stream<upstream_stream<scripted_transport>, false> ws(
      io, std::string(frames), plan);
  read_record out;
  boost::asio::co_spawn(io, ws_script_detail::read_as_the_session(ws, settings, out),
                        ws_script_detail::rethrow);
  io.run();
  out.sent = ws.next_layer().next_layer().frames_written();
  return out;
}

// Reads `frames`, served as `plan` says, with the WebSocket client alone.
inline read_record read_with_client_alone(std::string_view frames, const read_plan& plan) {
  boost::asio::io_context io;
  boost::beast::websocket::stream<scripted_transport, false> ws(io, std::string(frames), plan);
  read_record out;
  boost::asio::co_spawn(io, ws_script_detail::read_with_the_client(ws, out),
                        ws_script_detail::rethrow);
  io.run();
  out.sent = ws.next_layer().frames_written();
  return out;
}

}  // namespace tidemark::translator::testing
