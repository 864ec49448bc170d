// The framing of a commit's CAR (version 1) archive: a skipped header, then length-prefixed
// sections of a binary CID followed by the block data.
//
// Buffer lifetime: the map points into the archive bytes given to read_car_blocks and is valid
// only while they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "tidemark/cid.hpp"
#include "tidemark/decode_error.hpp"
#include "tidemark/lifetime.hpp"
#include "tidemark/result.hpp"

namespace tidemark::decode {

enum class varint_error {
  too_long,  // the 10th byte still has its continuation bit set
  eof,       // the data ends inside the number
};

// "varint too long" or "failed to fill whole buffer".
std::string_view text(varint_error error) noexcept;

struct varint_read {
  std::uint64_t value = 0;
  std::size_t next = 0;  // position just after the varint
};

// Unsigned LEB128 from `pos`, at most 10 bytes; the 10th byte supplies only bit 63.
result<varint_read, varint_error> read_varint(std::span<const std::byte> data,
                                              std::size_t pos) noexcept;

// Blocks of one archive by CID. When a CID occurs twice, the later block wins.
class car_block_map {
 public:
  // The block data of `key`, or absent.
  std::optional<std::span<const std::byte>> find(const cid& key) const noexcept;
  // The same, by the CID's binary form (exactly the bytes read_cid consumed).
  std::optional<std::span<const std::byte>> find_binary(
      std::span<const std::byte> binary_cid) const noexcept;
  std::size_t size() const noexcept { return entries_.size(); }

 private:
  friend result<car_block_map, DecodeError> read_car_blocks(
      std::span<const std::byte> blocks TIDEMARK_LIFETIMEBOUND);
  struct entry {
    std::span<const std::byte> key;  // binary CID
    std::span<const std::byte> data;
  };
  void index();
  // A commit's archive usually holds a handful of blocks; those stay inline.
  boost::container::small_vector<entry, 16> entries_;  // archive order, or sorted by index()
  bool sorted_ = false;
};

// Walks the archive and maps every block; the first framing problem fails as CarBlock.
result<car_block_map, DecodeError> read_car_blocks(
    std::span<const std::byte> blocks TIDEMARK_LIFETIMEBOUND);
// The map would point into a buffer freed at the end of the call.
template <temporary_of<std::vector<std::byte>> Owner>
result<car_block_map, DecodeError> read_car_blocks(Owner&& blocks) = delete;

}  // namespace tidemark::decode
