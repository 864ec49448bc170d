// Synthetic traffic: SHA-256 CIDs, CAR archives and frames of every kind.
#include "tidemark/traffic/frame_builder.hpp"

#include <openssl/sha.h>

#include <cstring>

namespace tidemark::traffic {
namespace {

// Assembles complete frames, a header item followed directly by a body item, together with the CAR
// archives that some bodies carry. Blocks are named by the SHA-256 of their encoded bytes, so
// whatever a block links to must be encoded before it: records first, then tree nodes, then the
// commit. car_builder collects length-prefixed sections and puts the header with the roots in
// front when bytes() is called. Signatures are filler derived from a seed string, not real ones,
// so the same input gives the same frame.
byte_vector fake_signature(const std::string& seed) {
  byte_vector sig(64);
  for (std::size_t i = 0; i < sig.size(); ++i) {
    // The seed is repeated over the 64 bytes, and adding i makes the repeats differ. The test for
    // an empty seed also keeps the modulo from dividing by zero.
    sig[i] = static_cast<std::byte>((seed.empty() ? 7 : seed[i % seed.size()]) * 31 + i);
  }
  return sig;
}

// An MST node whose entries point at the given values, shaped like a repository's tree.
cbor mst_node(const std::vector<decode::cid>& values, const std::string& prefix,
              const std::optional<decode::cid>& left) {
  std::vector<cbor> entries;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Keys are prefix-compressed: "p" is the number of leading bytes shared with the previous key
    // and "k" is the rest. For a prefix of 10 characters, entry 0 stores all 10 with p = 0, and
    // entry 1 stores the last 5 followed by "1" with p = 5.
    const std::string key = i == 0 ? prefix : prefix.substr(prefix.size() / 2) + std::to_string(i);
    entries.push_back(cbor::dag_map({{"k", cbor::bytes(to_bytes(key))},
                                     {"p", static_cast<int>(i == 0 ? 0 : prefix.size() / 2)},
                                     {"t", cbor(nullptr)},
                                     {"v", cbor::link(values[i])}}));
  }
  return cbor::dag_map(
      {{"e", cbor::array(std::move(entries))}, {"l", left ? cbor::link(*left) : cbor(nullptr)}});
}

}  // namespace

// Hashes exactly the bytes passed in, so the block stored under this CID must be the same
// encoding.
decode::cid cid_of(const byte_vector& data, std::uint64_t codec) {
  decode::cid c;
  c.version = 1;
  c.codec = codec;
  c.hash_code = sha2_256_code;
  c.digest_size = 32;
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
         reinterpret_cast<unsigned char*>(c.digest_bytes.data()));
  return c;
}

// The argument is copied as a finished digest, not hashed, and must hold at least 32 bytes.
decode::cid cid_v0(const byte_vector& digest32) {
  decode::cid c;
  c.version = 0;
  c.codec = 0x70;
  c.hash_code = sha2_256_code;
  c.digest_size = 32;
  std::memcpy(c.digest_bytes.data(), digest32.data(), 32);
  return c;
}

// Reserves room for the largest CID, then shrinks to the length encode_cid returns.
byte_vector binary_cid(const decode::cid& value) {
  byte_vector out(decode::max_binary_cid_size);
  out.resize(decode::encode_cid(value, out.data()));
  return out;
}

// Seven bits per byte, lowest first, with the top bit set while more bytes follow: 300 becomes AC
// 02. Zero still writes one byte.
void append_varint(byte_vector& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::byte>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::byte>(value));
}

// Returns the computed CID so that the caller can link to the block or make it a root, as
// sync_frame does.
decode::cid car_builder::add(const byte_vector& data) {
  const decode::cid c = cid_of(data);
  add(c, data);
  return c;
}

// The key is not compared with the data, so a block can be stored under a CID that does not match
// it. The length covers the CID and the data together: 36 + 100 bytes gives 136, written as 88 01.
void car_builder::add(const decode::cid& key, const byte_vector& data) {
  const byte_vector k = binary_cid(key);
  append_varint(sections_, k.size() + data.size());
  sections_.insert(sections_.end(), k.begin(), k.end());
  sections_.insert(sections_.end(), data.begin(), data.end());
}

// Adds no length prefix; the caller supplies it along with the content, which allows damaged
// sections.
void car_builder::add_raw_section(const byte_vector& section) {
  sections_.insert(sections_.end(), section.begin(), section.end());
}

// The header is made here and not when roots are added, so add_root and add may be called in
// either order.
byte_vector car_builder::bytes() const {
  std::vector<cbor> roots;
  for (const auto& r : roots_) roots.push_back(cbor::link(r));
  const byte_vector header =
      cbor::dag_map({{"roots", cbor::array(std::move(roots))}, {"version", 1}}).encoded();
  byte_vector out;
  append_varint(out, header.size());
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), sections_.begin(), sections_.end());
  return out;
}

// Nothing separates the two items; a reader finds the body where the header item ends.
byte_vector frame(const cbor& header, const cbor& body) {
  byte_vector out = header.encoded();
  body.encode(out);
  return out;
}

cbor message_header(std::string t) {
  return cbor::dag_map({{"op", 1}, {"t", std::move(t)}});
}

cbor commit_body(const commit_contents& contents) {
  car_builder car;
  std::vector<cbor> ops;
  std::vector<decode::cid> record_cids;
  for (const op_spec& op : contents.ops) {
    if (op.record) {
      // The record is encoded here for its CID and again below for the archive. Both come from the
      // same value tree, so the bytes and the CID agree.
      const decode::cid c = cid_of(op.record->encoded());
      record_cids.push_back(c);
      ops.push_back(
          cbor::dag_map({{"action", op.action}, {"path", op.path}, {"cid", cbor::link(c)}}));
    } else {
      ops.push_back(
          cbor::dag_map({{"action", op.action}, {"path", op.path}, {"cid", cbor(nullptr)}}));
    }
  }
  // MST nodes: the first links the records; the others link down the tree.
  std::vector<byte_vector> nodes;
  // CID of the node built in the previous round. The first node finds it empty and gets a null
  // "l"; after the loop it names the top of the tree, which the commit block links as "data".
  std::optional<decode::cid> below;
  for (int i = 0; i < contents.mst_nodes; ++i) {
    std::vector<decode::cid> values = record_cids;
    // Later nodes, and a first node without records, get four extra entries. Numbering them i * 10
    // + k keeps them distinct between nodes: node 2 uses 20 to 23. They point at hashes of short
    // texts, and no blocks for them are added to the archive.
    if (values.empty() || i > 0) {
      for (int k = 0; k < 4; ++k) {
        values.push_back(cid_of(to_bytes(contents.repo + std::to_string(i * 10 + k))));
      }
    }
    const byte_vector node =
        mst_node(values, "app.bsky.feed.like/" + contents.rev + std::to_string(i), below).encoded();
    below = cid_of(node);
    nodes.push_back(node);
  }
  const cbor commit_block = cbor::dag_map({{"did", contents.repo},
                                           {"version", 3},
                                           {"data", below ? cbor::link(*below) : cbor(nullptr)},
                                           {"rev", contents.rev},
                                           {"prev", cbor(nullptr)},
                                           {"sig", cbor::bytes(fake_signature(contents.rev))}});
  // Encoded once, so that the CID and the block in the archive come from the same bytes.
  const byte_vector commit_bytes = commit_block.encoded();
  const decode::cid commit_cid = cid_of(commit_bytes);
  car.add_root(commit_cid);
  car.add(commit_cid, commit_bytes);
  // Nodes were built from the bottom up, so reversing them puts the top one right after the
  // commit, followed by its descendants and then the records.
  for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) car.add(*it);
  for (const op_spec& op : contents.ops) {
    // Operations without a record have a null "cid" and add no block.
    if (op.record) car.add(op.record->encoded());
  }
  // With too_big set, "blocks" is an empty byte string, but the operations and the commit link are
  // still filled in.
  return cbor::dag_map({{"seq", contents.seq},
                        {"rebase", false},
                        {"tooBig", contents.too_big},
                        {"repo", contents.repo},
                        {"commit", cbor::link(commit_cid)},
                        {"rev", contents.rev},
                        {"since", "3kaaaaaaaaaa2"},
                        {"blocks", cbor::bytes(contents.too_big ? byte_vector{} : car.bytes())},
                        {"ops", cbor::array(std::move(ops))},
                        {"blobs", cbor::array({})},
                        {"prevData", below ? cbor::link(*below) : cbor(nullptr)},
                        {"time", contents.time}});
}

byte_vector commit_frame(const commit_contents& contents) {
  return frame(message_header("#commit"), commit_body(contents));
}

byte_vector account_frame(std::int64_t seq, const std::string& did, bool active,
                          const std::optional<std::string>& status, const std::string& time) {
  std::vector<std::pair<std::string, cbor>> pairs = {
      {"seq", seq}, {"did", did}, {"time", time}, {"active", active}};
  // An absent status leaves the key out entirely instead of writing null; identity_frame treats
  // its handle the same way.
  if (status) pairs.emplace_back("status", *status);
  return frame(message_header("#account"), cbor::dag_map(std::move(pairs)));
}

byte_vector identity_frame(std::int64_t seq, const std::string& did,
                           const std::optional<std::string>& handle, const std::string& time) {
  std::vector<std::pair<std::string, cbor>> pairs = {{"seq", seq}, {"did", did}, {"time", time}};
  if (handle) pairs.emplace_back("handle", *handle);
  return frame(message_header("#identity"), cbor::dag_map(std::move(pairs)));
}

// The archive holds a single block, a commit without a "data" link. Revision and time are fixed,
// so the bytes depend only on seq and did.
byte_vector sync_frame(std::int64_t seq, const std::string& did) {
  car_builder car;
  const byte_vector commit_bytes = cbor::dag_map({{"did", did},
                                                  {"version", 3},
                                                  {"rev", "3kabcdefghij2"},
                                                  {"prev", cbor(nullptr)},
                                                  {"sig", cbor::bytes(fake_signature(did))}})
                                       .encoded();
  car.add_root(car.add(commit_bytes));
  return frame(message_header("#sync"), cbor::dag_map({{"seq", seq},
                                                       {"did", did},
                                                       {"rev", "3kabcdefghij2"},
                                                       {"blocks", cbor::bytes(car.bytes())},
                                                       {"time", "2024-01-02T03:04:05.123Z"}}));
}

byte_vector info_frame(const std::string& name, const std::string& message) {
  return frame(message_header("#info"), cbor::dag_map({{"name", name}, {"message", message}}));
}

// The header has op -1 and no "t", so message_header cannot be used here.
byte_vector error_frame(const std::string& error, const std::string& message) {
  return frame(cbor::dag_map({{"op", -1}}),
               cbor::dag_map({{"error", error}, {"message", message}}));
}

byte_vector too_big_frame(std::int64_t seq, const std::string& repo) {
  commit_contents contents;
  contents.seq = seq;
  contents.repo = repo;
  contents.too_big = true;
  // With no nodes there is no tree to link, so "data" and "prevData" become null.
  contents.mst_nodes = 0;
  return commit_frame(contents);
}

}  // namespace tidemark::traffic
