// Fuzz target for binary CIDs: read_cid and cid_size agree on every input; an accepted CID
// reads the same from an exact copy of its own bytes (nothing after it is looked at), fails on
// every shorter prefix, encodes back to exactly those bytes, and its text from the value and from
// the binary form is the same string, which decodes back to the binary form.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "tidemark/cid.hpp"

namespace {

using bytes_t = std::vector<std::byte>;

// Unpadded lower-case base32 back to bytes; none when a character is outside the alphabet or
// the final bits are not zero.
std::optional<bytes_t> from_base32(std::string_view text) {
  constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyz234567";
  bytes_t out;
  std::uint32_t bits = 0;
  int held = 0;
  for (const char c : text) {
    const auto digit = alphabet.find(c);
    if (digit == std::string_view::npos) return std::nullopt;
    bits = (bits << 5) | static_cast<std::uint32_t>(digit);
    held += 5;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<std::byte>((bits >> held) & 0xFF));
    }
  }
  if ((bits & ((1u << held) - 1)) != 0) return std::nullopt;
  return out;
}

// Base58btc back to bytes (each leading '1' is a zero byte); none for a character outside the
// alphabet.
std::optional<bytes_t> from_base58(std::string_view text) {
  constexpr std::string_view alphabet =
      "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  bytes_t number;  // big-endian, without leading zeros
  for (const char c : text) {
    const auto digit = alphabet.find(c);
    if (digit == std::string_view::npos) return std::nullopt;
    std::uint32_t carry = static_cast<std::uint32_t>(digit);
    for (auto it = number.rbegin(); it != number.rend(); ++it) {
      carry += static_cast<std::uint32_t>(*it) * 58;
      *it = static_cast<std::byte>(carry & 0xFF);
      carry >>= 8;
    }
    for (; carry != 0; carry >>= 8) number.insert(number.begin(), static_cast<std::byte>(carry));
  }
  const auto zeros = text.find_first_not_of('1');
  bytes_t out(zeros == std::string_view::npos ? text.size() : zeros, std::byte{0});
  out.insert(out.end(), number.begin(), number.end());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tidemark::decode;
  const std::span<const std::byte> input(reinterpret_cast<const std::byte*>(data), size);
  const auto read = read_cid(input);
  const auto length = cid_size(input);
  TIDEMARK_FUZZ_CHECK(read.has_value() == length.has_value());
  if (!read) {
    TIDEMARK_FUZZ_CHECK(read.error() == length.error());
    TIDEMARK_FUZZ_CHECK(!text(read.error()).empty());
    return 0;
  }
  const cid& value = read->value;
  TIDEMARK_FUZZ_CHECK(read->size == *length && read->size <= size);
  TIDEMARK_FUZZ_CHECK(value.version <= 1 && value.digest_size <= max_digest_size);
  if (value.version == 0) {
    TIDEMARK_FUZZ_CHECK(value.codec == 0x70 && value.hash_code == 0x12 && value.digest_size == 32);
  }

  // An exact-size heap copy of the CID alone: a read past it is an AddressSanitizer report.
  const bytes_t own(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(read->size));
  const auto again = read_cid(own);
  TIDEMARK_FUZZ_CHECK(again && again->size == own.size() && again->value == value);
  for (std::size_t n = 0; n < own.size(); ++n) {
    TIDEMARK_FUZZ_CHECK(!read_cid(std::span(own).first(n)));
    TIDEMARK_FUZZ_CHECK(!cid_size(std::span(own).first(n)));
  }

  // The varints read were minimal, so encoding gives back the very bytes.
  std::byte encoded[max_binary_cid_size];
  const std::size_t encoded_size = encode_cid(value, encoded);
  TIDEMARK_FUZZ_CHECK(bytes_t(encoded, encoded + encoded_size) == own);

  const std::string text = cid_to_text(value);
  TIDEMARK_FUZZ_CHECK(binary_cid_text(own) == text);
  if (value.version == 0) {
    TIDEMARK_FUZZ_CHECK(text.size() == 46 && text.starts_with("Qm"));
    TIDEMARK_FUZZ_CHECK(from_base58(text) == own);
  } else {
    TIDEMARK_FUZZ_CHECK(text.starts_with('b'));
    TIDEMARK_FUZZ_CHECK(from_base32(std::string_view(text).substr(1)) == own);
  }
  return 0;
}
