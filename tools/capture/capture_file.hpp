// Capture files: a plain sequence of recorded firehose messages, each stored
// as a 4-byte little-endian length followed by that many payload bytes (the
// binary WebSocket message exactly as received). No header, no trailer. A
// firehose message is never empty, so neither is a record: a run of zero
// bytes (a device such as /dev/zero, a file that was only allocated) is not
// read as an endless stream of empty messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

namespace tidemark::capture {

// The largest message a capture may hold; a longer declared length means the
// file is not a capture (or is corrupt).
inline constexpr std::uint32_t max_message_bytes = 64u << 20;

// All messages of a capture file, in order. Throws std::runtime_error naming
// the file and the offset when it cannot be read, is not a regular file, is
// truncated or holds an empty message.
std::vector<std::vector<std::byte>> read_capture(const std::filesystem::path& path);

// Reads a capture one message at a time, for captures too large to hold twice.
class capture_reader {
 public:
  // Throws std::runtime_error when the file cannot be opened or is not a
  // regular file: a device or a pipe has no end to check lengths against.
  explicit capture_reader(const std::filesystem::path& path);
  // The next message into `message`; false at the end of the file. Throws
  // std::runtime_error naming the file and the offset when the file is
  // truncated or declares an empty message or one above max_message_bytes;
  // a declared length is checked against what is left of the file before
  // anything is allocated for it.
  bool next(std::vector<std::byte>& message);
  // Size of the whole file in bytes.
  std::uint64_t file_size() const { return file_size_; }

 private:
  std::filesystem::path path_;
  std::ifstream in_;
  std::uint64_t offset_ = 0;
  std::uint64_t file_size_ = 0;
};

// Appends messages to a capture file as they arrive.
class capture_writer {
 public:
  // Creates or truncates the file; throws std::runtime_error on failure.
  explicit capture_writer(const std::filesystem::path& path);
  // Throws std::runtime_error when the write fails or the message is empty
  // or above max_message_bytes.
  void append(std::span<const std::byte> message);
  void flush();

 private:
  std::filesystem::path path_;
  std::ofstream out_;
};

}  // namespace tidemark::capture
