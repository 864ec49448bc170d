// The layer between the upstream WebSocket and its transport (TCP or TLS).
// After the upgrade it lets only pong frames reach the upstream, follows the
// frame boundaries of what the upstream sends (so an end of stream inside a
// frame can be told apart from one between messages), and keeps the raw
// upgrade response so its status line can be reported as the peer sent it.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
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

// The transport layer under the upstream WebSocket. Before `begin_frames`
// it passes everything (the upgrade request and response) and keeps a copy
// of what it reads; afterwards it writes pong frames only, and pretends to
// have written anything else (the close frame the client sends in reply to
// a close message or when the upstream breaks the protocol) without sending
// a byte of it. The session sends nothing upstream but pongs.
template <class Next>
class upstream_stream {
 public:
  using executor_type = typename Next::executor_type;
  using error_code = boost::system::error_code;

  template <class... Args>
  explicit upstream_stream(Args&&... args) : next_(std::forward<Args>(args)...) {}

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

  // The upgrade succeeded: from here on only pongs are written. The bytes
  // read past the response's head are the start of the frame stream.
  void begin_frames() {
    const auto head_end = handshake_bytes_.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      const std::string_view rest = std::string_view(handshake_bytes_).substr(head_end + 4);
      incoming_.feed_all(std::as_bytes(std::span(rest.data(), rest.size())));
    }
    handshake_bytes_.clear();
    handshake_bytes_.shrink_to_fit();
    framed_ = true;
  }

  // Whether the transport has delivered part of a frame that has not ended.
  bool inside_frame() const { return !incoming_.at_frame_start(); }

  // The error of a failed pong write, if one failed. After the upgrade only
  // pongs are written, so any write error is a pong's.
  const std::optional<error_code>& pong_error() const { return pong_error_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& buffers) {
          auto ex = boost::asio::get_associated_executor(handler, get_executor());
          next_.async_read_some(buffers, boost::asio::bind_executor(
                                             ex, [this, buffers, h = std::move(handler)](
                                                     const error_code& ec, std::size_t n) mutable {
                                               note_read(buffers, n);
                                               std::move(h)(ec, n);
                                             }));
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& buffers) {
          auto ex = boost::asio::get_associated_executor(handler, get_executor());
          if (!framed_) {
            next_.async_write_some(buffers, boost::asio::bind_executor(ex, std::move(handler)));
            return;
          }
          const auto [length, send] = next_run(buffers);
          if (!send) {
            advance_outgoing(buffers, length);
            boost::asio::post(ex, [h = std::move(handler), n = length]() mutable {
              std::move(h)(error_code{}, n);
            });
            return;
          }
          next_.async_write_some(
              prefix(length, buffers),
              boost::asio::bind_executor(ex, [this, buffers, h = std::move(handler)](
                                                 const error_code& ec, std::size_t n) mutable {
                if (ec) pong_error_ = ec;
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

  template <class Buffers>
  void note_read(const Buffers& buffers, std::size_t n) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         n > 0 && it != boost::asio::buffer_sequence_end(buffers); ++it) {
      const boost::asio::const_buffer piece(*it);
      const std::size_t take = std::min(n, piece.size());
      const auto* data = static_cast<const std::byte*>(piece.data());
      if (framed_) {
        incoming_.feed_all({data, take});
      } else if (handshake_bytes_.size() < max_handshake_bytes) {
        handshake_bytes_.append(reinterpret_cast<const char*>(data),
                                std::min(take, max_handshake_bytes - handshake_bytes_.size()));
      }
      n -= take;
    }
  }

  // The bytes at the front of `buffers` that belong to the current outgoing
  // frame, and whether that frame may be sent (a pong).
  template <class Buffers>
  std::pair<std::size_t, bool> next_run(const Buffers& buffers) const {
    ws_frame_scanner probe = outgoing_;
    std::optional<bool> send;
    if (!probe.at_frame_start()) send = probe.opcode() == ws_frame_scanner::pong_opcode;
    std::size_t length = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      const boost::asio::const_buffer piece(*it);
      if (piece.size() == 0) continue;
      const auto* data = static_cast<const std::byte*>(piece.data());
      if (!send)
        send = (static_cast<std::uint8_t>(data[0]) & 0x0F) == ws_frame_scanner::pong_opcode;
      const auto step = probe.feed({data, piece.size()});
      length += step.consumed;
      if (step.frame_ended) break;
    }
    return {length, send.value_or(false)};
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
  ws_frame_scanner incoming_;
  ws_frame_scanner outgoing_;
  std::optional<error_code> pong_error_;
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
