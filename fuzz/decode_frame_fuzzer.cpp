// Fuzz target for decode_frame: any input decodes without fault, twice to the same result,
// and every event's JSON text is valid JSON.
#include <cstdint>

#include "fuzz_check.hpp"
#include "tidemark/event_json.hpp"
#include "tidemark/firehose_frame.hpp"

// Decodes the input twice with the same fixed time, so a difference between the results cannot
// come from the arguments. A refusal must give equal errors with non-empty texts and ends the run
// there; otherwise the frame's own fields are compared first, then the events pair by pair through
// their JSON.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tidemark;
  const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data), size);
  const auto first = decode::decode_frame(bytes, 1700000000000000);
  const auto second = decode::decode_frame(bytes, 1700000000000000);
  TIDEMARK_FUZZ_CHECK(first.has_value() == second.has_value());
  if (!first) {
    TIDEMARK_FUZZ_CHECK(first.error() == second.error());
    TIDEMARK_FUZZ_CHECK(!first.error().class_label().empty());
    TIDEMARK_FUZZ_CHECK(!first.error().debug_string().empty());
    return 0;
  }
  TIDEMARK_FUZZ_CHECK(first->kind == second->kind && first->seq == second->seq &&
                      first->event_time_us == second->event_time_us);
  TIDEMARK_FUZZ_CHECK(first->events.size() == second->events.size());
  for (std::size_t i = 0; i < first->events.size(); ++i) {
    const auto a = ipc::event_to_json(first->events[i]);
    const auto b = ipc::event_to_json(second->events[i]);
    // Both conversions must succeed before their texts are dereferenced.
    TIDEMARK_FUZZ_CHECK(a && b && *a == *b);
    TIDEMARK_FUZZ_CHECK(fuzz::valid_json(*a));
    const auto& e = first->events[i];
    TIDEMARK_FUZZ_CHECK(e.time_us == 1700000000000000);
    // The flags add up as integers: commit and identity both set give 2 and abort, as does an
    // event with none.
    TIDEMARK_FUZZ_CHECK(e.commit.has_value() + e.account.has_value() + e.identity.has_value() == 1);
  }
  return 0;
}
