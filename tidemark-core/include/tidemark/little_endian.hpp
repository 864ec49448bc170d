// The 4-byte little-endian length that prefixes every IPC frame and every capture record.
#pragma once

#include <array>
#include <cstdint>

namespace tidemark {

inline std::array<unsigned char, 4> store_u32_le(std::uint32_t value) noexcept {
  return {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
          static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
}

inline std::uint32_t load_u32_le(const unsigned char* bytes) noexcept {
  return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
         std::uint32_t{bytes[3]} << 24;
}

}  // namespace tidemark
