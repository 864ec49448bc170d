// Where an event stands in the service's output: the `time_us` of its
// upstream message, which strictly increases from one message to the next,
// and its index among the events decoded from that message. Positions order
// events exactly as they were published, on every socket and in the log.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace tidemark::translator {

struct event_position {
  std::int64_t time_us = 0;
  std::uint32_t index = 0;
  friend auto operator<=>(const event_position&, const event_position&) = default;
};

// A position as a 12-byte key whose byte order is the positions' order: the
// time biased to unsigned, then the index, both big-endian.
inline constexpr std::size_t event_position_key_size = 12;
using event_position_key = std::array<std::byte, event_position_key_size>;

inline event_position_key encode_position_key(event_position p) noexcept {
  event_position_key key{};
  const std::uint64_t t = static_cast<std::uint64_t>(p.time_us) ^ (std::uint64_t{1} << 63);
  for (std::size_t i = 0; i < 8; ++i) key[i] = std::byte(t >> (56 - 8 * i));
  for (std::size_t i = 0; i < 4; ++i) key[8 + i] = std::byte(p.index >> (24 - 8 * i));
  return key;
}

// None unless `key` is exactly a key that encode_position_key writes.
inline std::optional<event_position> decode_position_key(std::span<const std::byte> key) noexcept {
  if (key.size() != event_position_key_size) return std::nullopt;
  std::uint64_t t = 0;
  for (std::size_t i = 0; i < 8; ++i) t = (t << 8) | std::to_integer<std::uint64_t>(key[i]);
  std::uint32_t index = 0;
  for (std::size_t i = 8; i < 12; ++i) index = (index << 8) | std::to_integer<std::uint32_t>(key[i]);
  return event_position{static_cast<std::int64_t>(t ^ (std::uint64_t{1} << 63)), index};
}

}  // namespace tidemark::translator
