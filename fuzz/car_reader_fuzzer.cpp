// Fuzz target for read_car_blocks: any archive reads twice to the same outcome; a refused one
// fails as CarBlock with a message. An accepted one is walked again section by section with the
// public varint and CID readers: the map holds one entry per section, each CID finds the block
// of its last section (by binary form and by value), and every block lies inside the input.
// Without its last byte an accepted archive is refused.
#include <cstdint>
#include <map>
#include <vector>

#include "fuzz_check.hpp"
#include "tidemark/car_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tidemark::decode;
  const std::span<const std::byte> input(reinterpret_cast<const std::byte*>(data), size);
  const auto first = read_car_blocks(input);
  const auto second = read_car_blocks(input);
  TIDEMARK_FUZZ_CHECK(first.has_value() == second.has_value());
  if (!first) {
    TIDEMARK_FUZZ_CHECK(first.error() == second.error());
    const auto* car = first.error().get_if<CarBlock>();
    TIDEMARK_FUZZ_CHECK(car != nullptr && !car->text.empty());
    return 0;
  }
  TIDEMARK_FUZZ_CHECK(first->size() == second->size());

  const auto header = read_varint(input, 0);
  TIDEMARK_FUZZ_CHECK(header && header->value <= size - header->next);
  std::size_t pos = header->next + static_cast<std::size_t>(header->value);
  std::size_t sections = 0;
  // The block each binary CID must find: its last section's.
  std::map<std::vector<std::byte>, std::span<const std::byte>> last_block;
  while (pos < size) {
    const auto length = read_varint(input, pos);
    TIDEMARK_FUZZ_CHECK(length && length->value <= size - length->next);
    const auto section = input.subspan(length->next, static_cast<std::size_t>(length->value));
    const auto key_size = cid_size(section);
    TIDEMARK_FUZZ_CHECK(key_size.has_value());
    const auto key = section.first(*key_size);
    last_block[{key.begin(), key.end()}] = section.subspan(*key_size);
    pos = length->next + section.size();
    ++sections;
  }
  TIDEMARK_FUZZ_CHECK(pos == size && first->size() == sections);

  for (const auto& [key, block] : last_block) {
    const auto found = first->find_binary(key);
    TIDEMARK_FUZZ_CHECK(found && found->data() == block.data() && found->size() == block.size());
    TIDEMARK_FUZZ_CHECK(found->data() >= input.data() &&
                        found->data() + found->size() <= input.data() + size);
    const auto value = read_cid(key);
    TIDEMARK_FUZZ_CHECK(value && value->size == key.size());
    const auto by_value = first->find(value->value);
    TIDEMARK_FUZZ_CHECK(by_value && by_value->data() == block.data());
  }

  if (size > 0) {
    // An exact-size heap copy, so a read past the shortened end is an AddressSanitizer report.
    const std::vector<std::byte> shorter(input.begin(), input.end() - 1);
    TIDEMARK_FUZZ_CHECK(!read_car_blocks(shorter));
  }
  return 0;
}
