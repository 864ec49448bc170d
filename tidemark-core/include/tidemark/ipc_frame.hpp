// The IPC frame format: a 4-byte little-endian payload length followed by the
// payload (one event's JSON text), frames back to back. Writer and reader for
// stream sockets, and a parser over bytes already in memory.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tidemark/lifetime.hpp"
#include "tidemark/result.hpp"

namespace tidemark::ipc {

// The largest payload a frame may carry; longer payloads are refused.
inline constexpr std::size_t MAX_FRAME_BYTES = 4194304;
inline constexpr std::size_t frame_header_size = 4;

// Why a frame could not be written or read.
struct frame_error {
  enum class kind {
    invalid_input,   // payload too large to frame; nothing was written
    invalid_data,    // a received header declares a payload above MAX_FRAME_BYTES
    write_zero,      // the stream took zero bytes of a write
    unexpected_eof,  // the stream ended inside a frame
    os,              // the system call failed; `os_errno` says why
  };
  kind type = kind::os;
  int os_errno = 0;
  std::string message;
};

// Refuses a payload of `len` bytes before anything is written: "frame exceeds
// u32" beyond 32 bits, else "frame {len} bytes exceeds MAX_FRAME_BYTES=4194304".
std::optional<frame_error> check_frame_payload(std::size_t len);

// The 4 header bytes for a payload of `len` bytes, least significant first.
std::array<unsigned char, frame_header_size> encode_frame_header(std::uint32_t len) noexcept;

// The payload length a header declares.
std::uint32_t decode_frame_header(const unsigned char* header) noexcept;

// Writes one frame to a connected stream socket, blocking or not (a
// non-blocking socket is waited on until writable). Checks the payload first,
// so a refused payload leaves the stream untouched. Sends never raise
// SIGPIPE: a vanished peer is an EPIPE or ECONNRESET error. Empty on success.
// After an error part of a frame may have been sent: close the stream.
[[nodiscard]] std::optional<frame_error> write_frame(int fd, std::string_view payload);

// Reads one frame from a blocking stream into `payload`. True when a frame
// was read, false when the stream ended cleanly before a new frame; an error
// for an end inside a frame, a declared length above MAX_FRAME_BYTES (checked
// before anything is allocated), or a failed read.
result<bool, frame_error> read_frame(int fd, std::string& payload);

// One complete frame at the front of a byte buffer.
struct frame_view {
  std::string_view payload;  // points into the parsed buffer
  std::size_t frame_size;    // header and payload: the bytes to consume
};

// The first frame in `bytes`, nothing when it is not complete yet, or an
// error when its header declares a payload above MAX_FRAME_BYTES. The
// payload points into `bytes`, which must outlive the view.
result<std::optional<frame_view>, frame_error> parse_frame(
    std::string_view bytes TIDEMARK_LIFETIMEBOUND);
// The payload would point into a string freed at the end of the call.
template <temporary_of<std::string> Owner>
result<std::optional<frame_view>, frame_error> parse_frame(Owner&& bytes) = delete;

}  // namespace tidemark::ipc
