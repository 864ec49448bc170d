// Must not compile when one of the TIDEMARK_DANGLING_* cases is defined: each hands a zero-copy
// reader a temporary buffer that would be freed while the result still points into it. Built
// with none defined, it must compile, which shows the cases fail for that reason alone.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tidemark/car_reader.hpp"
#include "tidemark/cbor_value.hpp"
#include "tidemark/ipc_frame.hpp"

using namespace tidemark;

std::vector<std::byte> received();
std::string buffered();

void read_lent_buffers() {
  const std::vector<std::byte> bytes = received();
  const std::string text = buffered();
  std::optional<decode::CborValue> fields[1];
  // Lvalues and views stay allowed, as do literals and braced lists.
  (void)decode::read_car_blocks(bytes);
  (void)decode::read_cbor_item(bytes, 0);
  (void)decode::read_cbor_item(std::span<const std::byte>(bytes), 0);
  (void)decode::read_cbor_map_fields(bytes, 0, {"t"}, fields);
  (void)ipc::parse_frame(text);
  (void)ipc::parse_frame("\x01\0\0\0a");
  (void)ipc::parse_frame({});
#if defined(TIDEMARK_DANGLING_CAR_BLOCKS)
  (void)decode::read_car_blocks(received());
#elif defined(TIDEMARK_DANGLING_CBOR_ITEM)
  (void)decode::read_cbor_item(received(), 0);
#elif defined(TIDEMARK_DANGLING_CBOR_MAP_FIELDS)
  (void)decode::read_cbor_map_fields(received(), 0, {"t"}, fields);
#elif defined(TIDEMARK_DANGLING_FRAME)
  (void)ipc::parse_frame(buffered());
#endif
}
