// Record blocks (DAG-CBOR) to their JSON value: byte strings as {"$bytes": base64}, CID links
// as {"$link": text}, integers below -2^63 as strings, non-finite floats as null, and every
// object's keys in ascending byte order. The JSON text is written in the same single pass that
// checks the DAG-CBOR rules.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "tidemark/cid.hpp"
#include "tidemark/decode_error.hpp"
#include "tidemark/result.hpp"
#include "tidemark/stream_event.hpp"

namespace tidemark::decode {

// Nesting budget of a record: every item takes one unit, and an array or map one more while
// its contents are read. 128 nested empty arrays fit; 128 around a number do not.
inline constexpr int record_nesting_units = 256;

// Appends the record's compact JSON text to `out`, or returns why the block is not a valid
// DAG-CBOR item (on failure `out` holds partial text the caller must discard).
std::optional<record_error> render_record(std::span<const std::byte> block, std::string& out);

using record_result = result<ipc::record_json, DecodeError>;

// Decodes the block of the record addressed by `record_cid`; failure is RecordCbor with the
// CID's text and the decoder's error.
record_result decode_record(std::span<const std::byte> block, const cid& record_cid);
// The same for a CID given in its binary form (the bytes read_cid accepted).
record_result decode_record(std::span<const std::byte> block,
                            std::span<const std::byte> record_cid_binary);

}  // namespace tidemark::decode
