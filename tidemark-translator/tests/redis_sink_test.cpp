// The Redis sink's decisions without a server: entry IDs, what an XADD reply
// means, and how far a batch's replies let the delivery watermark move.
#include "redis_sink.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tidemark::translator {
namespace {

TEST(RedisEntryId, SeqThenIndexUnlessRedisCannotTakeIt) {
  EXPECT_EQ(redis_entry_id(42, 0), "42-0");
  EXPECT_EQ(redis_entry_id(42, 7), "42-7");
  EXPECT_EQ(redis_entry_id(0, 1), "0-1");
  EXPECT_EQ(redis_entry_id(9223372036854775807, 4294967295u), "9223372036854775807-4294967295");
  EXPECT_EQ(redis_entry_id(0, 0), std::nullopt);   // Redis refuses 0-0
  EXPECT_EQ(redis_entry_id(-1, 0), std::nullopt);  // a frame without a sequence number
}

TEST(ClassifyXaddReply, DuplicatesAndBadIdsAreNoRefusals) {
  struct row {
    bool is_error;
    const char* text;
    xadd_reply expected;
  };
  const row rows[] = {
      {false, "17-0", xadd_reply::added},
      {true, "ERR The ID specified in XADD is equal or smaller than the target stream top item",
       xadd_reply::duplicate},
      {true, "ERR The ID specified in XADD must be greater than 0-0", xadd_reply::bad_id},
      {true, "ERR Invalid stream ID specified as stream command argument", xadd_reply::bad_id},
      {true, "WRONGTYPE Operation against a key holding the wrong kind of value",
       xadd_reply::refused},
      {true, "NOAUTH Authentication required.", xadd_reply::refused},
      {true, "OOM command not allowed when used memory > 'maxmemory'.", xadd_reply::refused},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(classify_xadd_reply(r.is_error, r.text), r.expected);
  }
}

TEST(SettleBatch, WatermarkMovesOnlyToFramesHeldWhole) {
  using o = entry_outcome;
  // Frame 10 has three events, frame 11 one, frame 12 two.
  const std::vector<entry_origin> frames = {{10, false}, {10, false}, {10, true},
                                            {11, true},  {12, false}, {12, true}};
  struct row {
    const char* name;
    std::vector<entry_outcome> outcomes;
    std::size_t settled;
    std::optional<std::int64_t> complete_through;
    bool gap;
  };
  const row rows[] = {
      {"all added", {o::added, o::added, o::added, o::added, o::added, o::added}, 6, 12, false},
      {"resent: duplicates count as held",
       {o::duplicate, o::duplicate, o::duplicate, o::added, o::added, o::added},
       6,
       12,
       false},
      {"skipped events do not hold a frame back",
       {o::added, o::skipped, o::added, o::skipped, o::added, o::added},
       6,
       12,
       false},
      {"connection lost inside a frame: that frame is not held",
       {o::added, o::added, o::added, o::added, o::added, o::unanswered},
       5,
       11,
       false},
      {"connection lost in the first frame",
       {o::added, o::unanswered, o::unanswered, o::unanswered, o::unanswered, o::unanswered},
       1,
       std::nullopt,
       false},
      {"refused from one entry on: an outage, no gap",
       {o::added, o::added, o::added, o::refused, o::refused, o::refused},
       3,
       10,
       false},
      {"refused then a duplicate: still no gap",
       {o::added, o::refused, o::duplicate, o::unanswered, o::unanswered, o::unanswered},
       1,
       std::nullopt,
       false},
      {"refused, then a later entry added: a gap",
       {o::added, o::added, o::added, o::refused, o::added, o::added},
       3,
       10,
       true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const batch_settlement s = settle_batch(frames, r.outcomes);
    EXPECT_EQ(s.settled, r.settled);
    EXPECT_EQ(s.complete_through, r.complete_through);
    EXPECT_EQ(s.gap, r.gap);
  }
}

}  // namespace
}  // namespace tidemark::translator
