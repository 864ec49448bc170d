// RFC 3339 date-time parsing for the firehose's `time` fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tidemark::decode {

// Microseconds since the Unix epoch of a full RFC 3339 date-time ("2024-01-02T03:04:05.123Z",
// "...+02:00"), fractional seconds of any length truncated; absent when the text does not parse.
std::optional<std::int64_t> parse_rfc3339_us(std::string_view text) noexcept;

}  // namespace tidemark::decode
