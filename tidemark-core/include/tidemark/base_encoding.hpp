// The text encodings of binary data that records and CIDs use: base64 (standard alphabet,
// padded), base32 (lower case, unpadded) and base58btc.
#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace tidemark {

// RFC 4648 base64, alphabet A-Z a-z 0-9 + /, '=' padding to a multiple of 4.
void append_base64(std::string& out, std::span<const std::byte> data);
// RFC 4648 base32, alphabet a-z 2-7, no padding.
void append_base32_lower(std::string& out, std::span<const std::byte> data);
// Bitcoin's base58 alphabet; each leading zero byte becomes '1'.
void append_base58btc(std::string& out, std::span<const std::byte> data);

}  // namespace tidemark
