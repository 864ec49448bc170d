// CAR framing. Blocks are not copied: the map holds views into the archive, which lives in the
// frame for as long as the commit is translated.
#include "tidemark/car_reader.hpp"

#include <algorithm>
#include <cstring>
#include <string>

namespace tidemark::decode {
namespace {

// Archives with more blocks than this are sorted for binary search; smaller ones are scanned.
constexpr std::size_t linear_scan_limit = 16;

bool key_less(std::span<const std::byte> a, std::span<const std::byte> b) noexcept {
  const int c = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
  return c < 0 || (c == 0 && a.size() < b.size());
}

// Two CIDs of one archive nearly always differ in their digest's last bytes, which are compared
// first, so a scan over a commit's blocks makes one full comparison, for the block it finds.
bool key_equal(std::span<const std::byte> a, std::span<const std::byte> b) noexcept {
  if (a.size() != b.size()) return false;
  if (a.size() >= 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a.data() + a.size() - 8, 8);
    std::memcpy(&y, b.data() + b.size() - 8, 8);
    if (x != y) return false;
  }
  return std::memcmp(a.data(), b.data(), a.size()) == 0;
}

// Decimal text of a + b, which may exceed 64 bits.
std::string sum_text(std::uint64_t a, std::uint64_t b) {
  __extension__ using u128 = unsigned __int128;
  u128 v = static_cast<u128>(a) + b;
  char buf[48];
  char* p = buf + sizeof buf;
  do {
    *--p = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  return std::string(p, buf + sizeof buf);
}

DecodeError car_error(std::string text) {
  return DecodeError(CarBlock{std::move(text)});
}

}  // namespace

std::string_view text(varint_error error) noexcept {
  return error == varint_error::too_long ? "varint too long" : "failed to fill whole buffer";
}

namespace {

// read_varint's body, inlined into the walk over a commit's blocks.
[[gnu::always_inline]] inline result<varint_read, varint_error> varint_at(
    std::span<const std::byte> data, std::size_t pos) noexcept {
  // Block lengths of a commit take one or two bytes.
  if (pos < data.size() && data.size() - pos >= 2) {
    const auto b0 = static_cast<std::uint8_t>(data[pos]);
    if (b0 < 0x80) return varint_read{b0, pos + 1};
    const auto b1 = static_cast<std::uint8_t>(data[pos + 1]);
    if (b1 < 0x80) return varint_read{(b0 & 0x7Fu) | std::uint64_t{b1} << 7, pos + 2};
  }
  std::uint64_t value = 0;
  for (unsigned i = 0; i < 10; ++i) {
    if (pos >= data.size()) return fail(varint_error::eof);
    const auto b = static_cast<std::uint8_t>(data[pos++]);
    value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return varint_read{value, pos};
  }
  return fail(varint_error::too_long);
}

}  // namespace

result<varint_read, varint_error> read_varint(std::span<const std::byte> data,
                                              std::size_t pos) noexcept {
  return varint_at(data, pos);
}

void car_block_map::index() {
  // A stable sort keeps equal CIDs in archive order, so the last of a run is the later block.
  std::stable_sort(entries_.begin(), entries_.end(),
                   [](const entry& a, const entry& b) { return key_less(a.key, b.key); });
  sorted_ = true;
}

std::optional<std::span<const std::byte>> car_block_map::find_binary(
    std::span<const std::byte> binary_cid) const noexcept {
  if (!sorted_) {
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
      if (key_equal(it->key, binary_cid)) return it->data;
    }
    return std::nullopt;
  }
  auto it = std::upper_bound(
      entries_.begin(), entries_.end(), binary_cid,
      [](std::span<const std::byte> k, const entry& e) { return key_less(k, e.key); });
  if (it == entries_.begin()) return std::nullopt;
  --it;
  if (!key_equal(it->key, binary_cid)) return std::nullopt;
  return it->data;
}

std::optional<std::span<const std::byte>> car_block_map::find(const cid& key) const noexcept {
  std::byte binary[max_binary_cid_size];
  const std::size_t n = encode_cid(key, binary);
  return find_binary({binary, n});
}

result<car_block_map, DecodeError> read_car_blocks(std::span<const std::byte> blocks) {
  const std::size_t size = blocks.size();
  const auto header = varint_at(blocks, 0);
  if (!header) {
    return fail(car_error("car header length varint: " + std::string(text(header.error()))));
  }
  std::size_t pos = header->next;
  if (header->value > size - pos) return fail(car_error("car header: advance past end"));
  pos += static_cast<std::size_t>(header->value);

  car_block_map map;
  while (pos < size) {
    const auto length = varint_at(blocks, pos);
    if (!length) {
      return fail(car_error("block length varint: " + std::string(text(length.error()))));
    }
    const std::size_t start = length->next;
    if (length->value > size - start) {
      return fail(car_error("block overruns buffer: need " + sum_text(start, length->value) +
                            ", have " + std::to_string(size)));
    }
    const std::size_t end = start + static_cast<std::size_t>(length->value);
    // The CID may be read past the section's end; that is reported below with both offsets.
    const auto c = cid_size(blocks.subspan(start));
    if (!c) return fail(car_error("cid parse: " + std::string(text(c.error()))));
    const std::size_t cid_end = start + *c;
    if (cid_end > end) {
      return fail(car_error("CID overruns block: cid ends at " + std::to_string(cid_end) +
                            ", block ends at " + std::to_string(end)));
    }
    map.entries_.push_back({blocks.subspan(start, *c), blocks.subspan(cid_end, end - cid_end)});
    pos = end;
  }
  if (map.entries_.size() > linear_scan_limit) map.index();
  return map;
}

}  // namespace tidemark::decode
