// Fuzz target for decode_record: any block renders without fault, twice to the same text;
// an accepted block is valid JSON and also a complete item for the general CBOR reader.
#include <cstdint>

#include "fuzz_check.hpp"
#include "tidemark/cbor_value.hpp"
#include "tidemark/record_decoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tidemark;
  const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data), size);
  std::string first;
  std::string second;
  const auto e1 = decode::render_record(bytes, first);
  const auto e2 = decode::render_record(bytes, second);
  TIDEMARK_FUZZ_CHECK(e1 == e2);
  if (e1) {
    TIDEMARK_FUZZ_CHECK(!e1->message.empty() && e1->offset <= size);
    return 0;
  }
  TIDEMARK_FUZZ_CHECK(first == second);
  TIDEMARK_FUZZ_CHECK(fuzz::valid_json(first));
  const auto item = decode::read_cbor_item(bytes, 0);
  TIDEMARK_FUZZ_CHECK(item && item->end == size);
  return 0;
}
