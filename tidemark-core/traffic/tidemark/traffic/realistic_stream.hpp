// Synthetic traffic: a deterministic stream of frames shaped and mixed like the live network's:
// mostly commits (about half of all operations are likes; posts with non-ASCII text, emoji,
// facets, embeds and replies; reposts, follows, blocks, profiles, list items, deletes), plus
// account, identity, sync, info and rare tooBig frames. A commit carries what a live one does:
// its signed commit block, the changed nodes of the repository's search tree from the root down
// to each operation's key (about eight), and its records, so commit frames average about 4.5 KB
// and about ten archive blocks. The same seed gives the same bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tidemark/traffic/cbor_builder.hpp"

namespace tidemark::traffic {

class realistic_stream {
 public:
  explicit realistic_stream(std::uint64_t seed, std::int64_t first_seq = 1000000);

  // The next frame's bytes; sequence numbers count up from `first_seq`.
  byte_vector next_frame();

  // Record builders, exposed for tests that want one realistic record of a kind.
  cbor post_record();
  cbor like_record();
  cbor repost_record();
  cbor follow_record();
  cbor block_record();
  cbor profile_record();
  cbor list_item_record();

 private:
  std::uint64_t below(std::uint64_t n);  // uniform in [0, n)
  std::string did();
  std::string tid();
  std::string created_at();
  std::string sentence(int words);
  cbor strong_ref();
  cbor blob(const char* mime_type);
  decode::cid random_cid(std::uint64_t codec);
  std::string record_key(const std::string& collection);
  cbor tree_node(std::vector<std::string> keys, const std::vector<decode::cid>& values,
                 const std::optional<decode::cid>& child);
  byte_vector commit(std::int64_t seq);

  std::mt19937_64 rng_;
  std::int64_t seq_;
  std::int64_t clock_us_ = 1714564800000000;  // 2024-05-01T12:00:00Z
};

// `count` frames of the stream with `seed`.
std::vector<byte_vector> realistic_frames(std::uint64_t seed, std::size_t count);

}  // namespace tidemark::traffic
