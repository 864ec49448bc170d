// Synthetic traffic: CIDs computed with SHA-256, CAR v1 archives, and whole firehose frames of
// every kind, built from plain descriptions. Used by the replay tool, unit tests, fuzz seeds and
// benchmarks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tidemark/cid.hpp"
#include "tidemark/traffic/cbor_builder.hpp"

namespace tidemark::traffic {

inline constexpr std::uint64_t dag_cbor_codec = 0x71;
inline constexpr std::uint64_t raw_codec = 0x55;
inline constexpr std::uint64_t sha2_256_code = 0x12;

// CIDv1 of `data` with the given codec and its SHA-256 digest.
decode::cid cid_of(const byte_vector& data, std::uint64_t codec = dag_cbor_codec);
// The CID's binary form (what read_cid reads), without the 0x00 prefix of a link.
byte_vector binary_cid(const decode::cid& value);
// Version 0 CID with the given 32-byte digest.
decode::cid cid_v0(const byte_vector& digest32);

// A CAR v1 archive: DAG-CBOR header {roots, version: 1}, then one section per block.
class car_builder {
 public:
  // Adds a block; returns its CID (computed when not given).
  decode::cid add(const byte_vector& data);
  void add(const decode::cid& key, const byte_vector& data);
  // Adds a section verbatim (varint length prefix included by the caller).
  void add_raw_section(const byte_vector& section);
  void add_root(const decode::cid& root) { roots_.push_back(root); }
  byte_vector bytes() const;

 private:
  std::vector<decode::cid> roots_;
  byte_vector sections_;
};

// Appends an unsigned LEB128 varint.
void append_varint(byte_vector& out, std::uint64_t value);

// A frame: the encoded header followed by the encoded body.
byte_vector frame(const cbor& header, const cbor& body);
// The header of a message frame of type `t` ({op: 1, t}).
cbor message_header(std::string t);

// One operation of a commit. Create and update carry a record; delete does not.
struct op_spec {
  std::string action;  // "create", "update" or "delete"
  std::string path;    // "collection/rkey"
  std::optional<cbor> record;
};

// A commit as the firehose sends it. The builder adds the signed commit block, `mst_nodes`
// MST nodes and every record block to the archive, and links each operation to its record.
struct commit_contents {
  std::int64_t seq = 1;
  std::string repo = "did:plc:testrepo";
  std::string rev = "3kabcdefghij2";
  std::string time = "2024-01-02T03:04:05.123Z";
  std::vector<op_spec> ops;
  int mst_nodes = 1;
  bool too_big = false;
};

// The commit body as a CBOR map, and the whole frame.
cbor commit_body(const commit_contents& contents);
byte_vector commit_frame(const commit_contents& contents);
// An account frame; `status` is left out when absent.
byte_vector account_frame(std::int64_t seq, const std::string& did, bool active,
                          const std::optional<std::string>& status,
                          const std::string& time = "2024-01-02T03:04:05.123Z");
// An identity frame; `handle` is left out when absent.
byte_vector identity_frame(std::int64_t seq, const std::string& did,
                           const std::optional<std::string>& handle,
                           const std::string& time = "2024-01-02T03:04:05.123Z");
// A "#sync" frame with a small archive holding the commit block.
byte_vector sync_frame(std::int64_t seq, const std::string& did);
// An "#info" frame ({name, message}).
byte_vector info_frame(const std::string& name, const std::string& message);
// An error frame (op -1) with `error` and `message`.
byte_vector error_frame(const std::string& error, const std::string& message);
// A "#commit" frame whose body says tooBig and carries no blocks.
byte_vector too_big_frame(std::int64_t seq, const std::string& repo);

}  // namespace tidemark::traffic
