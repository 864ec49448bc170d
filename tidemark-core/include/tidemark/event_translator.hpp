// Firehose bodies to events: one event per commit operation, one per account or identity
// frame. Any failure fails the whole body; no partial list is returned.
#pragma once

#include <cstdint>
#include <vector>

#include "tidemark/cbor_value.hpp"
#include "tidemark/decode_error.hpp"
#include "tidemark/result.hpp"
#include "tidemark/stream_event.hpp"

namespace tidemark::decode {

using events_result = result<std::vector<ipc::StreamEvent>, DecodeError>;

// A "#commit" body (any kind of item; a non-map fails): its archive is read, then each
// operation in order becomes an event, records decoded from their blocks.
events_result translate_commit(const CborValue& body, std::int64_t now_us);

// The fields of a commit map body that the translation reads, as get_field finds them.
struct commit_fields {
  std::optional<CborValue> repo;
  std::optional<CborValue> rev;
  std::optional<CborValue> blocks;
  std::optional<CborValue> ops;
};
// translate_commit after its map check, for a caller that looked the fields up together with
// its own in one pass over the body.
events_result translate_commit_fields(const commit_fields& fields, std::int64_t now_us);
// An "#account" body: one event.
events_result translate_account(const CborValue& body, std::int64_t now_us);
// An "#identity" body: one event.
events_result translate_identity(const CborValue& body, std::int64_t now_us);

}  // namespace tidemark::decode
