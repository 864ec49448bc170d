// Reading and writing capture files.
#include "capture_file.hpp"

#include <stdexcept>

#include "tidemark/little_endian.hpp"

namespace tidemark::capture {

capture_reader::capture_reader(const std::filesystem::path& path) : path_(path) {
  // Checked before opening: opening a FIFO would wait for a writer.
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  // A path whose status can't be read, or that doesn't exist, falls through to the open below,
  // which reports it.
  if (!ec && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
    throw std::runtime_error("capture file " + path.string() + " is not a regular file");
  }
  in_.open(path, std::ios::binary);
  if (!in_) throw std::runtime_error("cannot open capture file " + path.string());
  file_size_ = std::filesystem::file_size(path, ec);
  // Zero stands for an unknown size; next() then finds each record too long for it and asks for
  // the size again.
  if (ec) file_size_ = 0;
}

bool capture_reader::next(std::vector<std::byte>& message) {
  unsigned char header[4];
  in_.read(reinterpret_cast<char*>(header), 4);
  // Only a read that gets no bytes at end of file is a clean end; one to three leftover bytes are
  // a cut-off header and throw.
  if (in_.gcount() == 0 && in_.eof()) return false;
  if (in_.gcount() != 4) {
    throw std::runtime_error("capture file " + path_.string() + " truncated at offset " +
                             std::to_string(offset_));
  }
  const std::uint32_t len = load_u32_le(header);
  if (len == 0) {
    throw std::runtime_error("capture file " + path_.string() + ": empty message at offset " +
                             std::to_string(offset_) + ", so this is not a capture");
  }
  if (len > max_message_bytes) {
    throw std::runtime_error("capture file " + path_.string() + ": message of " +
                             std::to_string(len) + " bytes at offset " + std::to_string(offset_) +
                             " exceeds the limit");
  }
  // A file still being written may have grown since it was opened.
  if (offset_ + 4 + len > file_size_) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path_, ec);
    if (!ec) file_size_ = size;
  }
  // The sum is 64-bit, so a large length cannot wrap it. A header of 10 00 00 00 at offset 0 gives
  // len 16 and needs 20 bytes, so a 6-byte file throws here, before the resize.
  if (offset_ + 4 + len > file_size_) {
    throw std::runtime_error("capture file " + path_.string() + " truncated at offset " +
                             std::to_string(offset_));
  }
  message.resize(len);
  in_.read(reinterpret_cast<char*>(message.data()), len);
  // The read can still come up short after the size check, for instance if the file shrinks in
  // between.
  if (static_cast<std::uint32_t>(in_.gcount()) != len) {
    throw std::runtime_error("capture file " + path_.string() + " truncated at offset " +
                             std::to_string(offset_));
  }
  // Advances only past a whole record, so the offset in every error is where the failing record's
  // header starts.
  offset_ += 4 + std::uint64_t{len};
  return true;
}

std::vector<std::vector<std::byte>> read_capture(const std::filesystem::path& path) {
  capture_reader reader(path);
  std::vector<std::vector<std::byte>> messages;
  // Moving from message is fine because next() resizes and overwrites it before returning true.
  for (std::vector<std::byte> message; reader.next(message);)
    messages.push_back(std::move(message));
  return messages;
}

capture_writer::capture_writer(const std::filesystem::path& path)
    : path_(path), out_(path, std::ios::binary | std::ios::trunc) {
  if (!out_) throw std::runtime_error("cannot create capture file " + path.string());
}

void capture_writer::append(std::span<const std::byte> message) {
  // Both checks run before any byte is written, so a rejected message leaves the file unchanged.
  if (message.empty()) throw std::runtime_error("an empty message cannot be captured");
  if (message.size() > max_message_bytes) {
    throw std::runtime_error("message of " + std::to_string(message.size()) +
                             " bytes is too large for a capture");
  }
  const auto len = static_cast<std::uint32_t>(message.size());
  const auto header = store_u32_le(len);
  out_.write(reinterpret_cast<const char*>(header.data()), header.size());
  out_.write(reinterpret_cast<const char*>(message.data()),
             static_cast<std::streamsize>(message.size()));
  // Output is buffered, so a failure may only show in a later append() or in flush(); the stream
  // then stays failed and later calls throw too.
  if (!out_) throw std::runtime_error("write to capture file " + path_.string() + " failed");
}

void capture_writer::flush() {
  out_.flush();
  if (!out_) throw std::runtime_error("write to capture file " + path_.string() + " failed");
}

}  // namespace tidemark::capture
