// UTF-8 validation and decoding, the one copy every layer uses: the CBOR readers, the
// configuration and cursor file checks, and the log escaper. A word-at-a-time ASCII fast path,
// then the exact rules for multi-byte sequences (no overlongs, no surrogates, nothing above
// U+10FFFF).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace tidemark::utf8 {

// Length of the valid sequence at p (1 to 4 bytes), or 0 when the bytes at p are not valid.
inline std::size_t sequence_length(const unsigned char* p, std::size_t left) noexcept {
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  if (c < 0xC2) return 0;
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  if (c < 0xE0) return left >= 2 && cont(p[1]) ? 2 : 0;
  if (c < 0xF0) {
    if (left < 3 || !cont(p[1]) || !cont(p[2])) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;   // overlong
    if (c == 0xED && p[1] >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c < 0xF5) {
    if (left < 4 || !cont(p[1]) || !cont(p[2]) || !cont(p[3])) return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;   // overlong
    if (c == 0xF4 && p[1] >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// True when every byte is below 0x80: one branch-free pass over the text. The bytes after the
// last whole word are read as one more word that overlaps bytes already seen (or as two
// overlapping 4-byte halves for text shorter than a word), never byte by byte.
inline bool is_ascii(const unsigned char* p, std::size_t size) noexcept {
  std::uint64_t acc = 0;
  if (size >= 8) {
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      acc |= w;
    }
    if (i != size) {
      std::uint64_t w;
      std::memcpy(&w, p + size - 8, 8);
      acc |= w;
    }
  } else if (size >= 4) {
    std::uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + size - 4, 4);
    acc = a | b;
  } else {
    for (std::size_t i = 0; i < size; ++i) acc |= p[i];
  }
  return (acc & 0x8080808080808080ULL) == 0;
}

// Offset of the first invalid byte, or `size` when the whole text is valid UTF-8.
inline std::size_t invalid_offset(const void* data, std::size_t size) noexcept {
  const auto* p = static_cast<const unsigned char*>(data);
  if (is_ascii(p, size)) return size;
  std::size_t i = 0;
  while (i < size) {
    if (i + 8 <= size) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      if ((w & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    const std::size_t n = sequence_length(p + i, size - i);
    if (n == 0) return i;
    i += n;
  }
  return size;
}

// Length of the valid sequence at `text[i]`, or 0.
inline std::size_t sequence_length(std::string_view text, std::size_t i) noexcept {
  return sequence_length(reinterpret_cast<const unsigned char*>(text.data()) + i, text.size() - i);
}

inline bool is_valid(std::string_view text) noexcept {
  return invalid_offset(text.data(), text.size()) == text.size();
}

// Decodes the sequence at `text[i]` into `cp` and returns its length (1 to 4), or returns 0,
// leaving `cp` unset, when the bytes there are not valid UTF-8.
inline std::size_t decode(std::string_view text, std::size_t i, char32_t& cp) noexcept {
  const std::size_t n = sequence_length(text, i);
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + i;
  switch (n) {
    case 1:
      cp = p[0];
      break;
    case 2:
      cp = char32_t(p[0] & 0x1F) << 6 | char32_t(p[1] & 0x3F);
      break;
    case 3:
      cp = char32_t(p[0] & 0x0F) << 12 | char32_t(p[1] & 0x3F) << 6 | char32_t(p[2] & 0x3F);
      break;
    case 4:
      cp = char32_t(p[0] & 0x07) << 18 | char32_t(p[1] & 0x3F) << 12 | char32_t(p[2] & 0x3F) << 6 |
           char32_t(p[3] & 0x3F);
      break;
  }
  return n;
}

}  // namespace tidemark::utf8
