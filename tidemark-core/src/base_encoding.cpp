// Base64, base32 and base58btc encoders. Output is appended in place; base58 needs a bignum
// division and is only used for the rare version 0 CIDs.
#include "tidemark/base_encoding.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tidemark {

// Sizes the output once, then writes through a raw pointer, so `data` must not view `out`'s own
// buffer: the resize may move it. Empty input appends nothing.
void append_base64(std::string& out, std::span<const std::byte> data) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::size_t n = data.size();
  const std::size_t start = out.size();
  // Every started group of three bytes takes four characters, padding included: 4 bytes give (4 +
  // 2) / 3 * 4 = 8.
  out.resize(start + (n + 2) / 3 * 4);
  char* o = out.data() + start;
  std::size_t i = 0;
  auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(data[k]); };
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    *o++ = alphabet[(v >> 18) & 63];
    *o++ = alphabet[(v >> 12) & 63];
    *o++ = alphabet[(v >> 6) & 63];
    *o++ = alphabet[v & 63];
  }
  if (n - i == 1) {
    // The missing low bytes count as zero bits: a lone 0xFF gives indices 63 and 48, so "/w==".
    const std::uint32_t v = b(i) << 16;
    *o++ = alphabet[(v >> 18) & 63];
    *o++ = alphabet[(v >> 12) & 63];
    *o++ = '=';
    *o++ = '=';
  } else if (n - i == 2) {
    const std::uint32_t v = (b(i) << 16) | (b(i + 1) << 8);
    *o++ = alphabet[(v >> 18) & 63];
    *o++ = alphabet[(v >> 12) & 63];
    *o++ = alphabet[(v >> 6) & 63];
    *o++ = '=';
  }
}

namespace {

constexpr char base32_alphabet[] = "abcdefghijklmnopqrstuvwxyz234567";

// The two base32 characters of every 10-bit value, so five bytes take four look-ups.
constexpr std::array<char, 2048> make_base32_pairs() {
  std::array<char, 2048> t{};
  for (std::size_t v = 0; v < 1024; ++v) {
    t[2 * v] = base32_alphabet[v >> 5];
    t[2 * v + 1] = base32_alphabet[v & 31];
  }
  return t;
}
constexpr std::array<char, 2048> base32_pairs = make_base32_pairs();

}  // namespace

void append_base32_lower(std::string& out, std::span<const std::byte> data) {
  const std::size_t n = data.size();
  const std::size_t start = out.size();
  // Rounds the bit count up to whole characters, with no padding: 1 byte gives 12 / 5 = 2. The
  // loops below must write exactly this many.
  out.resize(start + (n * 8 + 4) / 5);
  char* o = out.data() + start;
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t i = 0;
  // Five bytes give eight characters.
  for (; i + 5 <= n; i += 5) {
    const std::uint64_t v = std::uint64_t{in[i]} << 32 | std::uint64_t{in[i + 1]} << 24 |
                            std::uint64_t{in[i + 2]} << 16 | std::uint64_t{in[i + 3]} << 8 |
                            std::uint64_t{in[i + 4]};
    // The 40 bits are split into four 10-bit indices, highest first, each copying one
    // two-character pair.
    std::memcpy(o, &base32_pairs[2 * ((v >> 30) & 1023)], 2);
    std::memcpy(o + 2, &base32_pairs[2 * ((v >> 20) & 1023)], 2);
    std::memcpy(o + 4, &base32_pairs[2 * ((v >> 10) & 1023)], 2);
    std::memcpy(o + 6, &base32_pairs[2 * (v & 1023)], 2);
    o += 8;
  }
  std::uint64_t buffer = 0;
  int bits = 0;
  for (; i < n; ++i) {
    // Bits already written stay in the buffer and are masked off by `& 31`; at most four bytes
    // arrive here, so nothing overflows.
    buffer = (buffer << 8) | in[i];
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      *o++ = base32_alphabet[(buffer >> bits) & 31];
    }
  }
  // Left-aligns the remaining bits with zeros below: 0xFF writes '7', then its last three bits
  // become 28, '4'.
  if (bits > 0) *o++ = base32_alphabet[(buffer << (5 - bits)) & 31];
}

// Leading zero bytes add nothing to the number, so they are counted apart and written as one '1'
// each.
void append_base58btc(std::string& out, std::span<const std::byte> data) {
  static constexpr char alphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  std::size_t zeros = 0;
  while (zeros < data.size() && data[zeros] == std::byte{0}) ++zeros;
  // Base-58 digits, least significant first; about 138 digits per 100 bytes.
  std::vector<std::uint8_t> digits;
  // A byte needs about 1.366 base-58 digits, so 138 / 100 plus one avoids regrowth.
  digits.reserve((data.size() - zeros) * 138 / 100 + 1);
  for (std::size_t i = zeros; i < data.size(); ++i) {
    std::uint32_t carry = static_cast<std::uint8_t>(data[i]);
    // Multiplies the number so far by 256 and adds the new byte. For 01 00 the digits go from [1]
    // to [24, 4], since 256 = 4 * 58 + 24, which prints as "5R".
    for (std::uint8_t& d : digits) {
      carry += static_cast<std::uint32_t>(d) << 8;
      d = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry > 0) {
      digits.push_back(static_cast<std::uint8_t>(carry % 58));
      carry /= 58;
    }
  }
  out.append(zeros, '1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(alphabet[*it]);
}

}  // namespace tidemark
