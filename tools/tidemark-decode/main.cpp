// tidemark-decode: runs the frame decoder over a capture file (a path or
// standard input) and prints, per frame, a summary line and then each event's
// exact JSON text, or the frame's error class and debug rendering.
//
// The capture is read in large blocks and each frame is decoded where it lies
// in the read buffer; output collects in one buffer that is written in large
// blocks, so the decoder, not the I/O, sets the pace.
#include <CLI/CLI.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tidemark/event_json.hpp"
#include "tidemark/firehose_frame.hpp"
#include "tidemark/json_writer.hpp"
#include "tidemark/little_endian.hpp"
#include "tidemark/os_error.hpp"

namespace {

constexpr std::size_t initial_read_buffer = std::size_t{1} << 18;
// Output is handed to the system once this much has collected.
constexpr std::size_t output_block = std::size_t{1} << 18;

std::int64_t wall_now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Appends a literal without measuring it at run time.
template <std::size_t N>
void append_literal(std::string& out, const char (&text)[N]) {
  out.append(text, N - 1);
}

template <class Int>
void append_number(std::string& out, Int value) {
  char digits[24];
  const auto r = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, static_cast<std::size_t>(r.ptr - digits));
}

void append_optional_number(std::string& out, const std::optional<std::int64_t>& value) {
  if (value) {
    append_number(out, *value);
  } else {
    append_literal(out, "null");
  }
}

// The capture's bytes through one growable buffer that is never zero-filled.
// A frame is decoded in place when it lies wholly in the buffer; the buffer
// grows only as data actually arrives, so a length header claiming more than
// the capture holds fails at the capture's end, not at an allocation.
class capture_reader {
 public:
  explicit capture_reader(int fd) : fd_(fd) {}

  // Makes at least `n` unread bytes available; false when the capture ends
  // first (then available() says how many there were). Read errors are
  // reported through `error`.
  bool fill(std::size_t n, std::optional<int>& error) {
    while (end_ - begin_ < n) {
      if (eof_) return false;
      if (capacity_ - begin_ < n || end_ == capacity_) make_room(n);
      const ssize_t got = ::read(fd_, buffer_.get() + end_, capacity_ - end_);
      if (got < 0) {
        if (errno == EINTR) continue;
        error = errno;
        return false;
      }
      if (got == 0) {
        eof_ = true;
      } else {
        end_ += static_cast<std::size_t>(got);
      }
    }
    return true;
  }

  std::size_t available() const noexcept { return end_ - begin_; }
  const std::byte* data() const noexcept { return buffer_.get() + begin_; }
  void consume(std::size_t n) noexcept { begin_ += n; }

 private:
  // Moves the unread bytes to the front; once they fill the whole buffer and
  // `n` still does not fit, doubles it (never beyond `n`), so the buffer
  // stays within twice what has arrived.
  void make_room(std::size_t n) {
    const std::size_t unread = end_ - begin_;
    std::size_t capacity = std::max(capacity_, initial_read_buffer);
    if (n > capacity && unread == capacity_) capacity = std::min(n, capacity * 2);
    if (capacity != capacity_) {
      std::unique_ptr<std::byte[]> grown(new std::byte[capacity]);
      if (unread != 0) std::memcpy(grown.get(), buffer_.get() + begin_, unread);
      buffer_ = std::move(grown);
      capacity_ = capacity;
    } else if (begin_ != 0 && unread != 0) {
      std::memmove(buffer_.get(), buffer_.get() + begin_, unread);
    }
    begin_ = 0;
    end_ = unread;
  }

  int fd_;
  std::unique_ptr<std::byte[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
};

// Writes all of `out` to standard output; false when it cannot (a closed
// pipe ends the run quietly, as reading less than everything is not an error).
bool write_all(std::string& out) {
  const char* p = out.data();
  std::size_t left = out.size();
  while (left > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  out.clear();
  return true;
}

int fail_with(std::string& out, const std::string& message) {
  write_all(out);  // what was decoded before the failure comes first
  std::cerr << "tidemark-decode: " << message << std::endl;
  return 1;
}

// One frame's output: its summary line and each event's JSON, or its error.
void append_decoded(std::string& out, std::uint64_t index,
                    const tidemark::decode::frame_result& decoded) {
  if (decoded) {
    append_literal(out, "{\"frame\":");
    append_number(out, index);
    append_literal(out, ",\"kind\":");
    tidemark::ipc::append_json_string(out, tidemark::decode::label(decoded->kind));
    append_literal(out, ",\"seq\":");
    append_optional_number(out, decoded->seq);
    append_literal(out, ",\"event_time_us\":");
    append_optional_number(out, decoded->event_time_us);
    append_literal(out, ",\"events\":");
    append_number(out, decoded->events.size());
    append_literal(out, "}\n");
    for (const auto& event : decoded->events) {
      tidemark::ipc::append_event_json(event, out);
      out.push_back('\n');
    }
  } else {
    append_literal(out, "{\"frame\":");
    append_number(out, index);
    append_literal(out, ",\"error\":");
    tidemark::ipc::append_json_string(out, decoded.error().class_label());
    append_literal(out, ",\"debug\":");
    tidemark::ipc::append_json_string(out, decoded.error().debug_string());
    append_literal(out, "}\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"tidemark-decode: decode the frames of a capture file"};
  std::string path = "-";
  std::optional<std::int64_t> now_us;
  app.add_option("capture", path, "capture file, or - for standard input")->capture_default_str();
  app.add_option("--now-us", now_us, "receipt time for every event (default: the wall clock)");
  CLI11_PARSE(app, argc, argv);

  int fd = STDIN_FILENO;
  if (path != "-") {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      std::cerr << "tidemark-decode: cannot open " << path << std::endl;
      return 1;
    }
  }

  capture_reader in(fd);
  std::string out;
  out.reserve(output_block + output_block / 4);
  std::optional<int> read_error;
  for (std::uint64_t index = 0;; ++index) {
    if (!in.fill(4, read_error)) {
      if (read_error)
        return fail_with(out, "read " + path + ": " + tidemark::os_error_text(*read_error));
      if (in.available() == 0) break;
      return fail_with(out,
                       "frame " + std::to_string(index) + ": capture ends inside a length header");
    }
    const auto* header = reinterpret_cast<const unsigned char*>(in.data());
    const std::uint32_t len = tidemark::load_u32_le(header);
    if (!in.fill(std::size_t{4} + len, read_error)) {
      if (read_error)
        return fail_with(out, "read " + path + ": " + tidemark::os_error_text(*read_error));
      return fail_with(out, "frame " + std::to_string(index) + " claims " + std::to_string(len) +
                                " bytes but the capture ends first");
    }
    const std::span<const std::byte> frame(in.data() + 4, len);
    auto decoded = tidemark::decode::decode_frame(frame, now_us ? *now_us : wall_now_us());
    in.consume(std::size_t{4} + len);
    append_decoded(out, index, decoded);
    if (out.size() >= output_block && !write_all(out)) return 0;
  }
  return write_all(out) ? 0 : 1;
}
