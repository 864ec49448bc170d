// Frame checks, header coding, the socket writer and reader, and the buffer
// parser for the length-prefixed IPC stream.
#include "tidemark/ipc_frame.hpp"

#include <cerrno>
#include <limits>

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "tidemark/little_endian.hpp"
#include "tidemark/os_error.hpp"

namespace tidemark::ipc {

namespace {

frame_error os_failure(int err) {
  return {frame_error::kind::os, err, os_error_text(err)};
}

std::string too_large_text(std::size_t len) {
  return "frame " + std::to_string(len) +
         " bytes exceeds MAX_FRAME_BYTES=" + std::to_string(MAX_FRAME_BYTES);
}

// Waits until the descriptor is ready for `events`; for non-blocking sockets.
std::optional<frame_error> wait_ready(int fd, short events) {
  pollfd p{fd, events, 0};
  // Waits without a time limit and starts again after a signal. The revents are not examined:
  // after an error or hangup the caller's repeated read or send meets the condition itself.
  while (::poll(&p, 1, -1) < 0) {
    if (errno != EINTR) return os_failure(errno);
  }
  return std::nullopt;
}

// Reads exactly `size` bytes unless the stream ends first; `got` says how
// many arrived.
std::optional<frame_error> read_fully(int fd, char* data, std::size_t size, std::size_t& got) {
  got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, data + got, size - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0) {
      // The end of the stream is no error here; got stays below size, and read_frame decides what
      // that means.
      return std::nullopt;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto e = wait_ready(fd, POLLIN)) return e;
    } else if (errno != EINTR) {
      return os_failure(errno);
    }
  }
  return std::nullopt;
}

frame_error unexpected_eof() {
  return {frame_error::kind::unexpected_eof, 0, "failed to fill whole buffer"};
}

}  // namespace

std::optional<frame_error> check_frame_payload(std::size_t len) {
  // The 32-bit test comes first: its message names the header's limit.
  if (len > std::numeric_limits<std::uint32_t>::max()) {
    return frame_error{frame_error::kind::invalid_input, 0, "frame exceeds u32"};
  }
  // The limit is inclusive: a payload of exactly MAX_FRAME_BYTES passes.
  if (len > MAX_FRAME_BYTES) {
    return frame_error{frame_error::kind::invalid_input, 0, too_large_text(len)};
  }
  return std::nullopt;
}

// A length of 258 (0x102) is stored as the bytes 02 01 00 00.
std::array<unsigned char, frame_header_size> encode_frame_header(std::uint32_t len) noexcept {
  return store_u32_le(len);
}

std::uint32_t decode_frame_header(const unsigned char* header) noexcept {
  return load_u32_le(header);
}

// A refused size leaves the stream untouched, but a failure after a partial send leaves a piece of
// the frame in it, so no new frame can follow on that descriptor.
std::optional<frame_error> write_frame(int fd, std::string_view payload) {
  if (auto refused = check_frame_payload(payload.size())) return refused;
  auto header = encode_frame_header(static_cast<std::uint32_t>(payload.size()));
  // Header and payload leave in one gathered send; the payload is not copied.
  iovec iov[2] = {{header.data(), header.size()},
                  {const_cast<char*>(payload.data()), payload.size()}};
  std::size_t first = 0;
  std::size_t left = header.size() + payload.size();
  while (left > 0) {
    msghdr msg{};
    msg.msg_iov = iov + first;
    msg.msg_iovlen = 2 - first;
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error; otherwise SIGPIPE could end the
    // process.
    const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (auto e = wait_ready(fd, POLLOUT)) return e;
        continue;
      }
      return os_failure(errno);
    }
    if (n == 0)
      return frame_error{frame_error::kind::write_zero, 0, "failed to write whole buffer"};
    auto sent = static_cast<std::size_t>(n);
    left -= sent;
    // Skips the parts that are fully sent. With a 4-byte header and a 10-byte payload, a send of 6
    // moves first to 1 and leaves sent = 2, so the next send starts at payload byte 2 with 8 left.
    // The >= also steps over an empty payload.
    while (first < 2 && sent >= iov[first].iov_len) {
      sent -= iov[first].iov_len;
      ++first;
    }
    if (first < 2) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + sent;
      iov[first].iov_len -= sent;
    }
  }
  return std::nullopt;
}

// True means payload holds a whole frame; false means the stream ended before the first header
// byte. An end anywhere later is unexpected_eof.
result<bool, frame_error> read_frame(int fd, std::string& payload) {
  unsigned char header[frame_header_size];
  std::size_t got = 0;
  if (auto e = read_fully(fd, reinterpret_cast<char*>(header), sizeof header, got)) return fail(*e);
  if (got == 0) return false;
  if (got < sizeof header) return fail(unexpected_eof());
  const std::uint32_t len = decode_frame_header(header);
  // Tested before the resize, so a corrupt length cannot ask for up to 4 GiB of memory.
  if (len > MAX_FRAME_BYTES) {
    return fail(frame_error{frame_error::kind::invalid_data, 0, too_large_text(len)});
  }
  // The caller's old contents are replaced from here on; if the read then fails, payload must not
  // be used.
  payload.resize(len);
  if (auto e = read_fully(fd, payload.data(), len, got)) return fail(*e);
  if (got < len) return fail(unexpected_eof());
  return true;
}

// An empty optional means more bytes are needed and the caller should retry with a longer buffer;
// an error means the length can never be accepted.
result<std::optional<frame_view>, frame_error> parse_frame(std::string_view bytes) {
  if (bytes.size() < frame_header_size) return std::optional<frame_view>{};
  const std::uint32_t len =
      decode_frame_header(reinterpret_cast<const unsigned char*>(bytes.data()));
  if (len > MAX_FRAME_BYTES) {
    return fail(frame_error{frame_error::kind::invalid_data, 0, too_large_text(len)});
  }
  // The first check keeps this subtraction from wrapping. With 10 bytes and len 8, 6 < 8 means the
  // frame is incomplete.
  if (bytes.size() - frame_header_size < len) return std::optional<frame_view>{};
  // The view points into the caller's buffer and lives only as long as it. The second value covers
  // header and payload, so len 5 gives 9, the distance to the next frame.
  return std::optional<frame_view>{
      frame_view{bytes.substr(frame_header_size, len), frame_header_size + len}};
}

}  // namespace tidemark::ipc
