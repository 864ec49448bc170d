// Test support: a deterministic stream of frames shaped and mixed like the live network's:
// mostly commits (about half of all operations are likes; posts with non-ASCII text, emoji,
// facets, embeds and replies; reposts, follows, blocks, profiles, list items, deletes), plus
// account, identity, sync, info and rare tooBig frames. The same seed gives the same bytes.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tidemark/testing/cbor_builder.hpp"

namespace tidemark::testing {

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
  byte_vector commit(std::int64_t seq);

  std::mt19937_64 rng_;
  std::int64_t seq_;
  std::int64_t clock_us_ = 1714564800000000;  // 2024-05-01T12:00:00Z
};

// `count` frames of the stream with `seed`.
std::vector<byte_vector> realistic_frames(std::uint64_t seed, std::size_t count);

}  // namespace tidemark::testing
