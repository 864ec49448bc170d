// Fuzz target for the public IPC frame reader: parse_frame over the input, frame after frame,
// agrees with an independent reading of the 4-byte little-endian length (a frame, "not yet"
// or the length refused), points into the input, and sees the same frames as read_frame does
// on a socket that carries the same bytes and then ends: the same payloads, a clean end where
// the bytes ran out between frames, an end inside a frame where they ran out within one.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "tidemark/ipc_frame.hpp"

namespace {

using namespace tidemark::ipc;

// The socket pair the input travels through, written whole and shut down before reading.
class carried_bytes {
 public:
  explicit carried_bytes(std::string_view bytes) {
    TIDEMARK_FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_) == 0);
    std::size_t at = 0;
    while (at < bytes.size()) {
      const ssize_t n = write(fds_[0], bytes.data() + at, bytes.size() - at);
      TIDEMARK_FUZZ_CHECK(n > 0);
      at += static_cast<std::size_t>(n);
    }
    TIDEMARK_FUZZ_CHECK(shutdown(fds_[0], SHUT_WR) == 0);
  }
  ~carried_bytes() {
    close(fds_[0]);
    close(fds_[1]);
  }
  carried_bytes(const carried_bytes&) = delete;
  carried_bytes& operator=(const carried_bytes&) = delete;

  int reader() const { return fds_[1]; }

 private:
  int fds_[2] = {-1, -1};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // A socket buffer holds the whole input, so writing it all before reading cannot block.
  const carried_bytes socket(input);
  std::string_view rest = input;
  for (;;) {
    const auto parsed = parse_frame(rest);
    std::string payload;
    const auto read = read_frame(socket.reader(), payload);

    if (rest.size() < frame_header_size) {
      TIDEMARK_FUZZ_CHECK(parsed && !*parsed);
      if (rest.empty()) {
        TIDEMARK_FUZZ_CHECK(read && !*read);
      } else {
        TIDEMARK_FUZZ_CHECK(!read && read.error().type == frame_error::kind::unexpected_eof);
      }
      return 0;
    }
    std::uint32_t declared = 0;
    for (int i = 3; i >= 0; --i) declared = (declared << 8) | static_cast<std::uint8_t>(rest[i]);
    TIDEMARK_FUZZ_CHECK(decode_frame_header(reinterpret_cast<const unsigned char*>(rest.data())) ==
                        declared);
    const auto header = encode_frame_header(declared);
    TIDEMARK_FUZZ_CHECK(std::string_view(reinterpret_cast<const char*>(header.data()),
                                         header.size()) == rest.substr(0, frame_header_size));

    if (declared > MAX_FRAME_BYTES) {
      TIDEMARK_FUZZ_CHECK(!parsed && parsed.error().type == frame_error::kind::invalid_data);
      TIDEMARK_FUZZ_CHECK(!parsed.error().message.empty());
      TIDEMARK_FUZZ_CHECK(!read && read.error().type == frame_error::kind::invalid_data &&
                          read.error().message == parsed.error().message);
      TIDEMARK_FUZZ_CHECK(check_frame_payload(declared).has_value());
      return 0;
    }
    TIDEMARK_FUZZ_CHECK(!check_frame_payload(declared));
    if (rest.size() - frame_header_size < declared) {
      TIDEMARK_FUZZ_CHECK(parsed && !*parsed);
      TIDEMARK_FUZZ_CHECK(!read && read.error().type == frame_error::kind::unexpected_eof);
      return 0;
    }
    TIDEMARK_FUZZ_CHECK(parsed && *parsed);
    const frame_view& frame = **parsed;
    TIDEMARK_FUZZ_CHECK(frame.frame_size == frame_header_size + declared);
    TIDEMARK_FUZZ_CHECK(frame.payload.data() == rest.data() + frame_header_size &&
                        frame.payload.size() == declared);
    TIDEMARK_FUZZ_CHECK(read && *read && payload == frame.payload);
    // Every shorter prefix of a frame is "not yet".
    for (std::size_t n = 0; n < frame.frame_size; n += 1 + n / 8) {
      const auto prefix = parse_frame(rest.substr(0, n));
      TIDEMARK_FUZZ_CHECK(prefix && !*prefix);
    }
    rest.remove_prefix(frame.frame_size);
  }
}
