// Binary CID reading with the multiformats varint rules, and the canonical text forms.
#include "tidemark/cid.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include "tidemark/base_encoding.hpp"

namespace tidemark::decode {
namespace {

// Turns binary CIDs into values and values back into bytes or text. parse_cid locates the fields
// in the input without copying the digest; read_cid then builds a value that holds its own copy,
// while cid_size_in_general needs just the end position. In the other direction append_cid_text
// encodes a value with encode_cid and picks the text base by version. Parse failures travel as
// cid_error values, worded by text().
enum class varint_status { ok, bad, eof };

// Unsigned LEB128 that must be minimal, at most 10 bytes, and fit in 64 bits.
varint_status read_uvarint(std::span<const std::byte> data, std::size_t& pos,
                           std::uint64_t& value) noexcept {
  value = 0;
  for (unsigned i = 0; i < 10; ++i) {
    if (pos >= data.size()) return varint_status::eof;
    const auto b = static_cast<std::uint8_t>(data[pos++]);
    // The tenth byte is shifted by 63, so it has room for a single bit; a larger value, or a
    // continuation bit, is refused.
    if (i == 9 && b > 1) return varint_status::bad;  // beyond 64 bits
    value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) {
      // A last byte of zero adds no bits: 0x80 0x00 would be a longer spelling of 0, while a lone
      // 0x00 is fine.
      if (b == 0 && i > 0) return varint_status::bad;  // not minimal
      return varint_status::ok;
    }
  }
  return varint_status::bad;
}

// Writes the low seven bits first, so 300 becomes 0xAC 0x02. There is no bounds check: the caller
// provides room for up to 10 bytes.
std::size_t write_uvarint(std::uint64_t v, std::byte* out) noexcept {
  std::size_t n = 0;
  while (v >= 0x80) {
    out[n++] = static_cast<std::byte>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  out[n++] = static_cast<std::byte>(v);
  return n;
}

}  // namespace

bool operator==(const cid& a, const cid& b) noexcept {
  // Sizes are compared before the digests, so memcmp covers just the bytes in use and whatever
  // lies behind them has no effect.
  return a.version == b.version && a.codec == b.codec && a.hash_code == b.hash_code &&
         a.digest_size == b.digest_size &&
         std::memcmp(a.digest_bytes.data(), b.digest_bytes.data(), a.digest_size) == 0;
}

std::string_view text(cid_error error) noexcept {
  switch (error) {
    case cid_error::bad_varint:
      return "Failed to decode unsigned varint format";
    case cid_error::varint_eof:
      return "unexpected end of file";
    case cid_error::short_v0_digest:
      return "failed to fill whole buffer";
    case cid_error::v0_in_v1_form:
      return "CIDv0 cannot be specified in CIDv1 format";
    case cid_error::unknown_version:
      return "Unrecognized CID version";
    case cid_error::bad_multihash:
      return "Failed to parse multihash";
  }
  return "Failed to parse multihash";
}

namespace {

// The parts of a binary CID, located without copying.
struct cid_parts {
  std::uint64_t version = 0;
  std::uint64_t codec = 0;
  std::uint64_t hash_code = 0;
  std::size_t digest_at = 0;
  std::size_t digest_size = 0;
};

// Returns nullopt on success. Bytes after the CID are not an error; on failure c may be partly
// filled.
std::optional<cid_error> parse_cid(std::span<const std::byte> data, cid_parts& c) noexcept {
  // Nearly every CID is version 1 with one-byte codec, hash code and digest length; those need
  // none of the varint rules below. A zero byte there would be a valid one-byte varint too.
  if (data.size() >= 4 && data[0] == std::byte{0x01}) {
    const auto codec = static_cast<std::uint8_t>(data[1]);
    const auto hash_code = static_cast<std::uint8_t>(data[2]);
    const auto length = static_cast<std::uint8_t>(data[3]);
    // A byte below 0x80 is a whole varint. For 01 55 12 20 the digest starts at 4 and is 32 bytes
    // long, 36 in all.
    if (codec < 0x80 && hash_code < 0x80 && length < 0x80) {
      if (length > max_digest_size || data.size() - 4 < length) return cid_error::bad_multihash;
      c.version = 1;
      c.codec = codec;
      c.hash_code = hash_code;
      c.digest_at = 4;
      c.digest_size = length;
      return std::nullopt;
    }
  }
  std::size_t pos = 0;
  for (std::uint64_t* v : {&c.version, &c.codec}) {
    switch (read_uvarint(data, pos, *v)) {
      case varint_status::ok:
        break;
      case varint_status::bad:
        return cid_error::bad_varint;
      case varint_status::eof:
        return cid_error::varint_eof;
    }
  }
  // A bare multihash has no version, so its hash code and length were just read into version and
  // codec. They are replaced here, with the codec 0x70 that version 0 implies.
  if (c.version == 0x12 && c.codec == 0x20) {
    if (data.size() - pos < 32) return cid_error::short_v0_digest;
    c.version = 0;
    c.codec = 0x70;
    c.hash_code = 0x12;
    c.digest_at = pos;
    c.digest_size = 32;
    return std::nullopt;
  }
  if (c.version == 0) return cid_error::v0_in_v1_form;
  if (c.version != 1) return cid_error::unknown_version;
  std::uint64_t length = 0;
  // Truncated and malformed varints both become bad_multihash here, unlike those of version and
  // codec above. A successful read leaves pos within data, so the subtraction cannot wrap.
  if (read_uvarint(data, pos, c.hash_code) != varint_status::ok ||
      read_uvarint(data, pos, length) != varint_status::ok || length > max_digest_size ||
      data.size() - pos < length) {
    return cid_error::bad_multihash;
  }
  c.digest_at = pos;
  c.digest_size = static_cast<std::size_t>(length);
  return std::nullopt;
}

}  // namespace

cid_result read_cid(std::span<const std::byte> data) noexcept {
  cid_parts parts;
  if (const auto error = parse_cid(data, parts)) return fail(*error);
  cid_read r;
  r.value.version = static_cast<std::uint8_t>(parts.version);
  r.value.codec = parts.codec;
  r.value.hash_code = parts.hash_code;
  r.value.digest_size = static_cast<std::uint8_t>(parts.digest_size);
  if (parts.digest_size != 0) {
    std::memcpy(r.value.digest_bytes.data(), data.data() + parts.digest_at, parts.digest_size);
  }
  // The end of the CID within data, which may be shorter than data.
  r.size = parts.digest_at + parts.digest_size;
  return r;
}

// Goes through the same checks as read_cid, so both accept the same input and report the same
// errors.
result<std::size_t, cid_error> detail::cid_size_in_general(
    std::span<const std::byte> data) noexcept {
  cid_parts parts;
  if (const auto error = parse_cid(data, parts)) return fail(*error);
  return parts.digest_at + parts.digest_size;
}

// Version 0 omits version and codec, leaving the bare multihash. The caller must provide enough
// room at out.
std::size_t encode_cid(const cid& value, std::byte* out) noexcept {
  std::size_t n = 0;
  if (value.version != 0) n += write_uvarint(value.version, out + n);
  if (value.version != 0) n += write_uvarint(value.codec, out + n);
  n += write_uvarint(value.hash_code, out + n);
  n += write_uvarint(value.digest_size, out + n);
  std::memcpy(out + n, value.digest_bytes.data(), value.digest_size);
  return n + value.digest_size;
}

void append_cid_text(std::string& out, const cid& value) {
  std::byte binary[max_binary_cid_size];
  const std::size_t n = encode_cid(value, binary);
  if (value.version == 0) {
    append_base58btc(out, {binary, n});
  } else {
    // The multibase prefix for lower-case base32; the version 0 form carries none.
    out.push_back('b');
    append_base32_lower(out, {binary, n});
  }
}

void append_binary_cid_text(std::string& out, std::span<const std::byte> binary) {
  // The version 0 form is the bare multihash (0x12 0x20 and 32 digest bytes); every other form
  // read_cid accepts starts with the version varint 1.
  if (binary.size() == 34 && binary[0] == std::byte{0x12} && binary[1] == std::byte{0x20}) {
    append_base58btc(out, binary);
  } else {
    out.push_back('b');
    append_base32_lower(out, binary);
  }
}

std::string binary_cid_text(std::span<const std::byte> binary) {
  std::string out;
  // Base32 takes one character per five bits, rounded up, plus the prefix: 36 bytes give 1 + 58 =
  // 59.
  out.reserve(1 + (binary.size() * 8 + 4) / 5);
  append_binary_cid_text(out, binary);
  return out;
}

std::string cid_to_text(const cid& value) {
  std::string out;
  out.reserve(64);
  append_cid_text(out, value);
  return out;
}

}  // namespace tidemark::decode
