// Primitives of the compact JSON text that events and records share: escaped strings,
// integers and floats in their fixed layouts. Each appends to a caller's buffer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tidemark::ipc {

// Appends `text` between double quotes, escaping '"', '\\' and bytes below 0x20 (\b \t \n \f \r
// by name, the rest as \u00XX); every other byte, UTF-8 included, is copied unchanged.
void append_json_string(std::string& out, std::string_view text);

// True when no byte of `text` needs an escape, so its JSON string is the text between quotes.
bool json_plain(std::string_view text) noexcept;

// True when every byte of `text` is ASCII and needs no escape: text that is valid UTF-8 and is
// its own JSON string, which the record decoder copies without further checks.
bool json_plain_ascii(std::string_view text) noexcept;

// Appends the escaped bytes of `text` without the surrounding quotes.
void append_json_escaped(std::string& out, std::string_view text);

// Appends a decimal integer.
void append_json_int(std::string& out, std::int64_t value);
void append_json_uint(std::string& out, std::uint64_t value);

// Appends a float: shortest round-trip digits, plain notation with a point when the decimal
// exponent is in [-5, 15] (1.0, 0.00001, 123.45), otherwise d.ddde±X (1e+16, 2.5e-7);
// NaN and infinities as null.
void append_json_double(std::string& out, double value);

}  // namespace tidemark::ipc
