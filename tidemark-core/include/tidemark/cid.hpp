// Content identifiers: the value, its binary reading and its canonical text form.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "tidemark/result.hpp"

namespace tidemark::decode {

inline constexpr std::size_t max_digest_size = 64;

// A CID: version (0 or 1), codec, and the multihash (hash code and a digest of 0 to 64 bytes).
// Version 0 always has codec 0x70, hash code 0x12 and a 32-byte digest.
struct cid {
  std::uint8_t version = 1;
  std::uint64_t codec = 0;
  std::uint64_t hash_code = 0;
  std::uint8_t digest_size = 0;
  std::array<std::byte, max_digest_size> digest_bytes{};

  std::span<const std::byte> digest() const noexcept { return {digest_bytes.data(), digest_size}; }
  friend bool operator==(const cid& a, const cid& b) noexcept;
};

// Why a binary CID could not be read.
enum class cid_error {
  bad_varint,       // overlong, over 64 bits, or not minimally encoded
  varint_eof,       // input ends inside a varint
  short_v0_digest,  // version 0 form with fewer than 32 digest bytes
  v0_in_v1_form,    // explicit version 0
  unknown_version,  // any version but 0 and 1
  bad_multihash,    // anything wrong inside the multihash
};

// The error's text as it appears in logs, e.g. "Unrecognized CID version".
std::string_view text(cid_error error) noexcept;

struct cid_read {
  cid value;
  std::size_t size = 0;  // bytes the CID occupied; bytes after it are not looked at
};
using cid_result = result<cid_read, cid_error>;

// Reads a binary CID from the start of `data`.
cid_result read_cid(std::span<const std::byte> data) noexcept;

namespace detail {
result<std::size_t, cid_error> cid_size_in_general(std::span<const std::byte> data) noexcept;
}

// The length of the binary CID at the start of `data`, with the same checks and errors as
// read_cid but without building the value. Inline for the form of nearly every CID (version 1,
// one-byte codec, hash code and digest length, the digest all there), which needs no varint
// rules: a zero byte there would be a valid one-byte varint too.
inline result<std::size_t, cid_error> cid_size(std::span<const std::byte> data) noexcept {
  if (data.size() >= 4 && data[0] == std::byte{0x01}) {
    const auto codec = static_cast<std::uint8_t>(data[1]);
    const auto hash_code = static_cast<std::uint8_t>(data[2]);
    const auto length = static_cast<std::uint8_t>(data[3]);
    if ((codec | hash_code | length) < 0x80 && length <= max_digest_size &&
        data.size() - 4 >= length) {
      return std::size_t{4} + length;
    }
  }
  return detail::cid_size_in_general(data);
}

// Writes the binary form (what read_cid reads) into `out`; returns its length. `out` must hold
// max_binary_cid_size bytes.
inline constexpr std::size_t max_binary_cid_size = 1 + 10 + 10 + 10 + max_digest_size;
std::size_t encode_cid(const cid& value, std::byte* out) noexcept;

// Canonical text: "b" + base32 of the binary form for version 1; base58btc of the multihash
// for version 0.
std::string cid_to_text(const cid& value);
void append_cid_text(std::string& out, const cid& value);

// The same text from the binary form itself: `binary` must be exactly the bytes read_cid (or
// cid_size) accepted. Its varints are minimal, so they are the bytes encode_cid would write and
// the text needs no value built first.
void append_binary_cid_text(std::string& out, std::span<const std::byte> binary);
std::string binary_cid_text(std::span<const std::byte> binary);

}  // namespace tidemark::decode
