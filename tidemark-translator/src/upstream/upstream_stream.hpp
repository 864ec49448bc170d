// The layer between the upstream WebSocket and its transport (TCP or TLS).
// After the upgrade it lets only pong frames reach the upstream (and pings,
// once the session asks for them to detect a stall), follows the
// frame boundaries of what the upstream sends (so an end of stream inside a
// frame can be told apart from one between messages), and keeps the raw
// upgrade response so its status line can be reported as the peer sent it.
//
// It also reads ahead: every read from the transport asks for as much as the
// read-ahead buffer holds, and the WebSocket client is served from there,
// never past the end of the frame it is reading (nor, during the upgrade,
// past the end of the response head). The client therefore never holds bytes
// of a frame it has not started, and a plain binary message lying whole in
// the buffer can be taken straight from it, without the client, at no copy.
// Once told the largest payload any message may keep, it ends the reading at
// a frame that declares more, rather than letting the client read it through.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>

namespace tidemark::translator {

// Follows one direction of a WebSocket byte stream frame by frame (RFC 6455
// base framing: 2 header bytes, a 16- or 64-bit extended length, a 4-byte
// mask key when the mask bit is set, then the payload). It never looks at
// payload bytes, so following a large frame costs one step per chunk.
class ws_frame_scanner {
 public:
  static constexpr std::uint8_t ping_opcode = 0x9;
  static constexpr std::uint8_t pong_opcode = 0xA;

  // What one call to `feed` did.
  struct step {
    std::size_t consumed = 0;  // bytes taken from the input
    bool frame_ended = false;  // the last byte taken ended a frame
  };

  // Takes bytes up to the end of the current frame (or of `bytes`).
  step feed(std::span<const std::byte> bytes) {
    step out;
    while (out.consumed < bytes.size()) {
      if (header_have_ < header_need_) {
        header_[header_have_++] = static_cast<std::uint8_t>(bytes[out.consumed++]);
        if (header_have_ == 2) header_need_ = header_length(header_[1]);
        if (header_have_ == header_need_) {
          payload_left_ = payload_length();
          if (payload_left_ == 0) {
            restart();
            out.frame_ended = true;
            return out;
          }
        }
        continue;
      }
      const std::size_t take = static_cast<std::size_t>(
          std::min<std::uint64_t>(payload_left_, bytes.size() - out.consumed));
      out.consumed += take;
      payload_left_ -= take;
      if (payload_left_ == 0) {
        restart();
        out.frame_ended = true;
        return out;
      }
    }
    return out;
  }

  // Takes all of `bytes`, across as many frames as they hold.
  void feed_all(std::span<const std::byte> bytes) {
    while (!bytes.empty()) bytes = bytes.subspan(feed(bytes).consumed);
  }

  // True between frames: no byte of a next frame has been seen yet.
  bool at_frame_start() const { return header_have_ == 0; }

  // The opcode of the frame in progress; valid once its first byte was seen.
  std::uint8_t opcode() const { return header_[0] & 0x0F; }

  // The payload length the frame in progress declares, once its header is
  // whole; none between frames and within a header.
  std::optional<std::uint64_t> declared_payload() const {
    if (header_have_ == 0 || header_have_ < header_need_) return std::nullopt;
    return payload_length();
  }

 private:
  static std::size_t header_length(std::uint8_t second_byte) {
    const std::uint8_t len7 = second_byte & 0x7F;
    const std::size_t extended = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
    return 2 + extended + ((second_byte & 0x80) ? 4 : 0);
  }

  std::uint64_t payload_length() const {
    const std::uint8_t len7 = header_[1] & 0x7F;
    if (len7 < 126) return len7;
    const std::size_t extended = len7 == 126 ? 2 : 8;
    std::uint64_t len = 0;
    for (std::size_t i = 0; i < extended; ++i) len = (len << 8) | header_[2 + i];
    return len;
  }

  void restart() {
    header_have_ = 0;
    header_need_ = 2;
  }

  std::array<std::uint8_t, 14> header_{};
  std::size_t header_have_ = 0;
  std::size_t header_need_ = 2;
  std::uint64_t payload_left_ = 0;
};

// Errors the layer itself fails a read with.
enum class upstream_stream_error {
  // A frame declares a payload longer than the layer was told to accept.
  frame_too_long = 1,
};

inline const boost::system::error_category& upstream_stream_category() {
  struct category final : boost::system::error_category {
    const char* name() const noexcept override { return "tidemark.upstream_stream"; }
    std::string message(int ev) const override {
      return ev == static_cast<int>(upstream_stream_error::frame_too_long)
                 ? "WebSocket frame length over the largest message limit"
                 : "unknown upstream stream error";
    }
  };
  static const category instance;
  return instance;
}

inline boost::system::error_code make_error_code(upstream_stream_error e) {
  return {static_cast<int>(e), upstream_stream_category()};
}

// The transport layer under the upstream WebSocket. Before `begin_frames`
// it passes everything written (the upgrade request) and keeps a copy of
// what it hands on of the response; afterwards it writes pong frames only
// (and ping frames after `allow_pings`), and pretends to have written
// anything else (the close frame the client sends in reply to a close
// message or when the upstream breaks the protocol) without sending a byte
// of it. The session sends nothing upstream but pongs, and the pings of its
// stall detection when that is configured.
template <class Next>
class upstream_stream {
 public:
  using executor_type = typename Next::executor_type;
  using error_code = boost::system::error_code;
  using clock = std::chrono::steady_clock;

  // Bytes asked of the transport at a time. A frame larger than this is
  // read by the client in pieces.
  static constexpr std::size_t read_ahead_capacity = 256 * 1024;

  // What the front of the read-ahead holds, seen from between two messages.
  struct ahead_message {
    enum class kind {
      whole,    // a whole plain binary message, now taken: `payload`
      partial,  // the start of one that is not all there yet: fill, then look again
      other,    // anything else (control or text frames, fragments, protocol
                // errors, a held read error): for the client to read
    } what = kind::other;
    // The message's payload, in the read-ahead: valid until the next read
    // or fill.
    std::span<const std::byte> payload;
  };

  template <class... Args>
  explicit upstream_stream(Args&&... args)
      : next_(std::forward<Args>(args)...),
        ahead_(std::make_unique_for_overwrite<std::byte[]>(read_ahead_capacity)) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  // The upgrade response's status line after "HTTP/1.1 ", as received
  // ("101 Switching Protocols"), or none when no complete status line came.
  std::optional<std::string> status_line() const {
    const auto end = handshake_bytes_.find("\r\n");
    if (end == std::string::npos) return std::nullopt;
    const std::string_view line = std::string_view(handshake_bytes_).substr(0, end);
    const auto space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    std::string status(line.substr(space + 1));
    while (!status.empty() && status.back() == ' ') status.pop_back();
    return status;
  }

  // The upgrade succeeded: from here on only pongs are written. Bytes the
  // client was handed past the response's head (none when the client reads
  // only through this layer) are the start of the frame stream; while the
  // client holds such bytes no message may be taken past it.
  void begin_frames() {
    const auto head_end = handshake_bytes_.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      const std::string_view rest = std::string_view(handshake_bytes_).substr(head_end + 4);
      incoming_.feed_all(std::as_bytes(std::span(rest.data(), rest.size())));
      client_holds_frames_ = !rest.empty();
    }
    handshake_bytes_.clear();
    handshake_bytes_.shrink_to_fit();
    framed_ = true;
  }

  // Whether the client has been handed part of a frame that has not ended.
  bool inside_frame() const { return !incoming_.at_frame_start(); }

  // The error of a failed pong write, if one failed. A failed ping is
  // reported to the one who sent it, not here.
  const std::optional<error_code>& pong_error() const { return pong_error_; }

  // From now on ping frames reach the transport too: the session's stall
  // detection sends them. Without this call a ping is held back like any
  // other frame.
  void allow_pings() { pings_allowed_ = true; }

  // From now on the time of every read from the transport that brings bytes
  // is kept, as `now` tells it, starting with the present moment.
  void watch_receipts(std::function<clock::time_point()> now = &clock::now) {
    receipt_clock_ = std::move(now);
    last_receipt_ = receipt_clock_();
  }

  // When bytes last arrived from the transport (after `watch_receipts`).
  // Every message, whichever way it is read, and every part of one arrives
  // through here.
  clock::time_point last_receipt() const { return last_receipt_; }

  // From now on a frame whose header declares a payload over `max_payload`
  // ends the reading: the client is handed bytes up to where that header
  // ended, and its next read fails with frame_too_long. A frame that long
  // could never be kept, and reading it through could take forever.
  void refuse_frames_over(std::uint64_t max_payload) { max_frame_payload_ = max_payload; }

  // The length declared by the frame that ended the reading, if one did.
  std::optional<std::uint64_t> refused_frame_length() const { return refused_length_; }

  // Takes a whole binary message from the front of the read-ahead when one
  // is there in a single final, unmasked frame with a minimal length and at
  // most `max_payload` bytes: exactly the messages the client would read
  // without remark. Call only between messages, with the client idle.
  ahead_message take_binary_message(std::uint64_t max_payload) {
    ahead_message out;
    if (!framed_ || client_holds_frames_ || !incoming_.at_frame_start()) return out;
    const std::byte* data = ahead_.get() + ahead_begin_;
    const std::size_t have = ahead_end_ - ahead_begin_;
    const auto partial = [this, &out] {
      // A read error waiting to be reported is the client's to report.
      if (!held_error_) out.what = ahead_message::kind::partial;
      return out;
    };
    if (have == 0) return partial();
    if (static_cast<std::uint8_t>(data[0]) != 0x82) return out;  // FIN, no RSV bits, binary
    if (have < 2) return partial();
    const auto second = static_cast<std::uint8_t>(data[1]);
    if ((second & 0x80) != 0) return out;  // a masked frame from the server is an error
    const std::uint8_t len7 = second & 0x7F;
    const std::size_t header = len7 == 126 ? 4 : len7 == 127 ? 10 : 2;
    if (have < header) return partial();
    std::uint64_t len = len7;
    if (len7 >= 126) {
      len = 0;
      for (std::size_t i = 2; i < header; ++i)
        len = (len << 8) | static_cast<std::uint8_t>(data[i]);
      // Longer encodings than needed are protocol errors for the client to report.
      if (len7 == 126 ? len < 126 : len <= 0xFFFF || (len >> 63) != 0) return out;
    }
    if (len > max_payload || len > read_ahead_capacity - header) return out;
    if (have - header < len) return partial();
    out.what = ahead_message::kind::whole;
    out.payload = {data + header, static_cast<std::size_t>(len)};
    ahead_begin_ += header + static_cast<std::size_t>(len);
    return out;
  }

  // Whether the client's next read of a message would take nothing from the
  // transport: every frame through the final one of the next data message
  // lies whole in the read-ahead, with only pings and pongs before or
  // between them (the client answers and reads past those within one read).
  // False whenever that is not certain. Call only between messages, with
  // the client idle: a read loop that holds work for the moment before it
  // waits does it first when this is false.
  bool next_message_ahead() const {
    if (!framed_ || client_holds_frames_ || !incoming_.at_frame_start()) return false;
    std::span<const std::byte> rest(ahead_.get() + ahead_begin_, ahead_end_ - ahead_begin_);
    ws_frame_scanner probe;
    while (!rest.empty()) {
      const auto first = static_cast<std::uint8_t>(rest[0]);
      const auto step = probe.feed(rest);
      if (!step.frame_ended) return false;
      rest = rest.subspan(step.consumed);
      const std::uint8_t opcode = first & 0x0F;
      if (opcode == ws_frame_scanner::ping_opcode || opcode == ws_frame_scanner::pong_opcode) {
        continue;
      }
      if (opcode > 0x2) return false;  // a close frame or a reserved opcode: no message
      if ((first & 0x80) != 0) return true;  // the final frame of a message
    }
    return false;
  }

  // Reads more from the transport behind what the read-ahead holds, after
  // moving that to its front. A read error is held and reported by the
  // client's next read, after the bytes still there.
  template <class Token>
  auto async_fill(Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code)>(
        [this](auto handler) {
          const std::size_t have = ahead_end_ - ahead_begin_;
          if (have != 0 && ahead_begin_ != 0)
            std::memmove(ahead_.get(), ahead_.get() + ahead_begin_, have);
          ahead_begin_ = 0;
          ahead_end_ = have;
          auto ex = boost::asio::get_associated_executor(handler, get_executor());
          next_.async_read_some(
              boost::asio::buffer(ahead_.get() + have, read_ahead_capacity - have),
              boost::asio::bind_executor(
                  ex, [this, h = std::move(handler)](const error_code& ec, std::size_t n) mutable {
                    ahead_end_ += n;
                    note_receipt(n);
                    if (ec) held_error_ = ec;
                    std::move(h)(ec);
                  }));
        },
        token);
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& buffers) {
          auto ex = boost::asio::get_associated_executor(handler, get_executor());
          const auto complete = [&ex, &handler](error_code ec, std::size_t n) {
            boost::asio::post(ex,
                              [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
          };
          if (boost::asio::buffer_size(buffers) == 0) return complete({}, 0);
          if (refused_length_) {
            return complete(make_error_code(upstream_stream_error::frame_too_long), 0);
          }
          if (ahead_begin_ != ahead_end_) return complete({}, hand_on(buffers));
          if (held_error_) return complete(std::exchange(held_error_, std::nullopt).value(), 0);
          ahead_begin_ = ahead_end_ = 0;
          next_.async_read_some(
              boost::asio::buffer(ahead_.get(), read_ahead_capacity),
              boost::asio::bind_executor(ex, [this, buffers, h = std::move(handler)](
                                                 const error_code& ec, std::size_t n) mutable {
                ahead_end_ = n;
                note_receipt(n);
                if (n == 0) return std::move(h)(ec, 0);
                if (ec) held_error_ = ec;
                const std::size_t given = hand_on(buffers);
                std::move(h)(error_code{}, given);
              }));
        },
        token, buffers);
  }

  // Byte counting: the layer knows where each outgoing frame starts only by
  // counting the bytes it reports as written, so it relies on its caller
  // (Beast's writes, or asio::async_write) to have one write in flight at a
  // time and to start each next call exactly at the first byte not yet
  // reported. In return one call reports at most the rest of the frame
  // under way: a held-back frame is reported written whole at once, however
  // little the transport would take; a frame that is sent counts only what
  // the transport took, and the next call goes on with it. A caller that
  // re-sent or skipped bytes would put the count out of step, and frames
  // would be told apart by the wrong bytes. The same holds for reads: the
  // client is taken to keep every byte it is handed.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& buffers) {
          auto ex = boost::asio::get_associated_executor(handler, get_executor());
          if (!framed_) {
            next_.async_write_some(buffers, boost::asio::bind_executor(ex, std::move(handler)));
            return;
          }
          const auto [length, send, pong] = next_run(buffers);
          if (!send) {
            advance_outgoing(buffers, length);
            boost::asio::post(ex, [h = std::move(handler), n = length]() mutable {
              std::move(h)(error_code{}, n);
            });
            return;
          }
          next_.async_write_some(
              prefix(length, buffers),
              boost::asio::bind_executor(ex, [this, buffers, pong = pong, h = std::move(handler)](
                                                 const error_code& ec, std::size_t n) mutable {
                if (ec && pong) pong_error_ = ec;
                advance_outgoing(buffers, n);
                std::move(h)(ec, n);
              }));
        },
        token, buffers);
  }

 private:
  // Whatever the upgrade response holds beyond this is not needed: the head
  // is limited well below it and only the bytes right after it matter.
  static constexpr std::size_t max_handshake_bytes = 256 * 1024;

  // The first `n` bytes of `buffers`. A single buffer is cut directly: the
  // prefix view of one buffer is no buffer sequence the layers below take.
  template <class Buffers>
  static auto prefix(std::size_t n, const Buffers& buffers) {
    if constexpr (std::is_convertible_v<Buffers, boost::asio::const_buffer>) {
      return boost::asio::buffer(boost::asio::const_buffer(buffers), n);
    } else {
      return boost::beast::buffers_prefix(n, buffers);
    }
  }

  // Copies bytes from the read-ahead into the client's `buffers`: after the
  // upgrade up to the end of the frame under way, before it up to the end
  // of the response head, so the client never holds bytes past either.
  // Returns how many; at least one when the read-ahead is not empty.
  template <class Buffers>
  std::size_t hand_on(const Buffers& buffers) {
    std::span<const std::byte> bytes(ahead_.get() + ahead_begin_, ahead_end_ - ahead_begin_);
    bytes = bytes.first(std::min(bytes.size(), boost::asio::buffer_size(buffers)));
    std::size_t n = bytes.size();
    if (framed_) {
      n = incoming_.feed(through_declared_length(bytes)).consumed;
    } else {
      n = through_response_head(bytes);
      if (handshake_bytes_.size() < max_handshake_bytes) {
        handshake_bytes_.append(reinterpret_cast<const char*>(bytes.data()),
                                std::min(n, max_handshake_bytes - handshake_bytes_.size()));
      }
    }
    boost::asio::buffer_copy(buffers, boost::asio::buffer(bytes.data(), n));
    ahead_begin_ += n;
    return n;
  }

  // `bytes`, or, when a frame header among them declares a payload over the
  // limit, the part of them up to the end of that header, with the length
  // kept so the next read fails. The header is fed byte by byte to find where
  // it ends: at most 14 bytes, once per frame.
  std::span<const std::byte> through_declared_length(std::span<const std::byte> bytes) {
    if (!max_frame_payload_ || incoming_.declared_payload()) return bytes;
    ws_frame_scanner probe = incoming_;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (probe.feed(bytes.subspan(i, 1)).frame_ended) return bytes;
      if (const auto declared = probe.declared_payload()) {
        if (*declared > *max_frame_payload_) {
          refused_length_ = declared;
          return bytes.first(i + 1);
        }
        return bytes;
      }
    }
    return bytes;
  }

  // The bytes of `bytes` up to and including the blank line that ends the
  // response head, or all of them when it does not end there (or has ended).
  std::size_t through_response_head(std::span<const std::byte> bytes) {
    if (head_seen_) return bytes.size();
    constexpr std::string_view end_of_head = "\r\n\r\n";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      const char c = static_cast<char>(bytes[i]);
      head_matched_ = c == end_of_head[head_matched_] ? head_matched_ + 1 : (c == '\r' ? 1 : 0);
      if (head_matched_ == end_of_head.size()) {
        head_seen_ = true;
        return i + 1;
      }
    }
    return bytes.size();
  }

  void note_receipt(std::size_t n) {
    if (receipt_clock_ && n != 0) last_receipt_ = receipt_clock_();
  }

  // The bytes at the front of `buffers` that belong to the current outgoing
  // frame, whether that frame may be sent, and whether it is a pong.
  struct outgoing_run {
    std::size_t length = 0;
    bool send = false;
    bool pong = false;
  };

  template <class Buffers>
  outgoing_run next_run(const Buffers& buffers) const {
    ws_frame_scanner probe = outgoing_;
    std::optional<std::uint8_t> opcode;
    if (!probe.at_frame_start()) opcode = probe.opcode();
    outgoing_run run;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      const boost::asio::const_buffer piece(*it);
      if (piece.size() == 0) continue;
      const auto* data = static_cast<const std::byte*>(piece.data());
      if (!opcode) opcode = static_cast<std::uint8_t>(data[0]) & 0x0F;
      const auto step = probe.feed({data, piece.size()});
      run.length += step.consumed;
      if (step.frame_ended) break;
    }
    run.pong = opcode == ws_frame_scanner::pong_opcode;
    run.send = run.pong || (pings_allowed_ && opcode == ws_frame_scanner::ping_opcode);
    return run;
  }

  template <class Buffers>
  void advance_outgoing(const Buffers& buffers, std::size_t n) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         n > 0 && it != boost::asio::buffer_sequence_end(buffers); ++it) {
      const boost::asio::const_buffer piece(*it);
      const std::size_t take = std::min(n, piece.size());
      outgoing_.feed_all({static_cast<const std::byte*>(piece.data()), take});
      n -= take;
    }
  }

  Next next_;
  bool framed_ = false;
  std::string handshake_bytes_;
  bool head_seen_ = false;
  std::size_t head_matched_ = 0;  // bytes of the blank line ending the head seen so far
  bool client_holds_frames_ = false;
  ws_frame_scanner incoming_;  // the frames as handed to the client
  ws_frame_scanner outgoing_;
  std::optional<error_code> pong_error_;
  bool pings_allowed_ = false;
  std::function<clock::time_point()> receipt_clock_;  // empty until `watch_receipts`
  clock::time_point last_receipt_{};
  std::unique_ptr<std::byte[]> ahead_;
  std::size_t ahead_begin_ = 0;  // [ahead_begin_, ahead_end_) is read but not yet handed on
  std::size_t ahead_end_ = 0;
  std::optional<error_code> held_error_;  // a transport read error not yet reported
  std::optional<std::uint64_t> max_frame_payload_;  // none: any length is read through
  std::optional<std::uint64_t> refused_length_;     // the over-long length met, if any
};

// Ending a session drops the connection; there is no closing handshake to
// wait for.
template <class Next>
void teardown(boost::beast::role_type, upstream_stream<Next>&, boost::system::error_code& ec) {
  ec = {};
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type, upstream_stream<Next>& stream, Handler&& handler) {
  auto ex = boost::asio::get_associated_executor(handler, stream.get_executor());
  boost::asio::post(ex, [h = std::decay_t<Handler>(std::forward<Handler>(handler))]() mutable {
    std::move(h)(boost::system::error_code{});
  });
}

}  // namespace tidemark::translator
