// The Redis sink's decisions without a server: entry IDs, what an XADD reply
// means, a resend told from an event out of order, how far a batch's replies
// let the delivery watermark move, and the sink's states.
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
  // The largest signed 64-bit sequence number and the largest 32-bit index must come out in full,
  // without wrapping or turning negative.
  EXPECT_EQ(redis_entry_id(9223372036854775807, 4294967295u), "9223372036854775807-4294967295");
  EXPECT_EQ(redis_entry_id(0, 0), std::nullopt);   // Redis refuses 0-0
  EXPECT_EQ(redis_entry_id(-1, 0), std::nullopt);  // a frame without a sequence number
}

TEST(StreamId, ReadAsRedisWritesItAndOrderedAsRedisOrdersIt) {
  EXPECT_EQ(parse_stream_id("199-3"), (stream_id{199, 3}));
  // Each part of an ID covers the whole unsigned 64-bit range. The last bad text below,
  // 18446744073709551616-0, is one above it and must be refused rather than wrap to 0-0.
  EXPECT_EQ(parse_stream_id("18446744073709551615-18446744073709551615"),
            (stream_id{UINT64_MAX, UINT64_MAX}));
  // Both parts are required and consist of digits alone, so "12" without a sequence part is
  // refused too, as are signs, spaces and a third part.
  for (const char* bad :
       {"", "-", "1-", "-1", "12", "1-2-3", "1 -2", "x-1", "18446744073709551616-0"}) {
    EXPECT_EQ(parse_stream_id(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(to_string(stream_id{9223372036854775807, 4}), "9223372036854775807-4");
  // The sequence part orders IDs of one millisecond part, numerically.
  EXPECT_LT((stream_id{9, 10}), (stream_id{10, 0}));
  // Compared as text, "10-10" would come before "10-2"; the order has to be numeric in the second
  // part as well.
  EXPECT_LT((stream_id{10, 2}), (stream_id{10, 10}));
}

// An entry counts as a resend when it lies above held_through and at or below top_at_connect.
// Without held_through there is no lower bound; without top_at_connect nothing is a resend.
TEST(IsResend, OnlyEntriesAboveWhatIsHeldAndUpToTheTopAtConnect) {
  struct row {
    const char* name;
    stream_id id;
    std::optional<stream_id> held_through;
    std::optional<stream_id> top_at_connect;
    bool resend;
  };
  // A watermark of frame 150 is written as {150, UINT64_MAX}, which puts each event of that frame
  // at or below it. So 150-7 is no resend, while 151-0 is one as long as the top is 199-2. The top
  // itself still counts, but 199-3 is past it.
  const row rows[] = {
      {"after a restart: between the watermark and the top",
       {151, 0},
       stream_id{150, UINT64_MAX},
       stream_id{199, 2},
       true},
      {"the top itself", {199, 2}, stream_id{150, UINT64_MAX}, stream_id{199, 2}, true},
      {"after a reconnect, nothing held yet", {3, 0}, std::nullopt, stream_id{5, 0}, true},
      {"above the top at connect: not a resend",
       {199, 3},
       stream_id{150, UINT64_MAX},
       stream_id{199, 2},
       false},
      {"rewound below what the sink holds", {50, 0}, stream_id{199, 0}, stream_id{199, 0}, false},
      {"the entry held last, again", {199, 0}, stream_id{199, 0}, stream_id{199, 0}, false},
      {"at or below the watermark after a restart",
       {150, 7},
       stream_id{150, UINT64_MAX},
       stream_id{199, 2},
       false},
      {"the stream was not there at connect", {100, 0}, std::nullopt, std::nullopt, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(is_resend(r.id, r.held_through, r.top_at_connect), r.resend);
  }
}

TEST(ClassifyXaddReply, RepliesOnTheEntryAreNoRefusals) {
  struct row {
    bool is_error;
    const char* text;
    xadd_reply expected;
  };
  // The replies are told apart by their wording. "Smaller than the top item", "Protocol error" and
  // the two complaints about the ID each concern the one entry sent. Wrong type, missing
  // authentication and lack of memory would meet other entries as well, and these are the ones
  // that count as refused.
  const row rows[] = {
      {false, "17-0", xadd_reply::added},
      {true, "ERR The ID specified in XADD is equal or smaller than the target stream top item",
       xadd_reply::not_above_top},
      {true, "ERR Protocol error: invalid bulk length", xadd_reply::too_large},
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

// The bool in each origin marks the last event of its frame, which is how the function knows where
// a frame ends. Outcomes run parallel to the origins, one for each entry.
TEST(SettleBatch, WatermarkMovesOnlyToFramesHeldWhole) {
  using o = entry_outcome;
  // Frame 10 has three events, frame 11 one, frame 12 two.
  const std::vector<entry_origin> frames = {{10, false}, {10, false}, {10, true},
                                            {11, true},  {12, false}, {12, true}};
  struct row {
    const char* name;
    std::vector<entry_outcome> outcomes;
    // The number of leading entries that need no further attempt. Counting stops at the first
    // refused or unanswered entry, even if later ones were added: with a refusal at index 3,
    // settled is 3.
    std::size_t settled;
    // The highest frame held whole within the settled entries, or nothing if there is none. Added,
    // duplicate and skipped events count towards a whole frame. An event out of order does not,
    // yet it does not block later frames either: with frames 10 and 11 out of order and frame 12
    // added, the result is 12.
    std::optional<std::int64_t> complete_through;
    // Set when an entry after a refused one was added, because the refused entry's ID then lies
    // below the top of the stream. A duplicate after a refusal sets no gap, since it puts nothing
    // new above the refused entry.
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
      {"events out of order settle but hold no frame",
       {o::out_of_order, o::out_of_order, o::out_of_order, o::out_of_order, o::added, o::added},
       6,
       12,
       false},
      {"a frame with an event out of order is not held whole",
       {o::added, o::added, o::added, o::added, o::out_of_order, o::added},
       6,
       11,
       false},
      {"out of order up to the end",
       {o::added, o::added, o::added, o::out_of_order, o::out_of_order, o::out_of_order},
       6,
       10,
       false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const batch_settlement s = settle_batch(frames, r.outcomes);
    EXPECT_EQ(s.settled, r.settled);
    EXPECT_EQ(s.complete_through, r.complete_through);
    EXPECT_EQ(s.gap, r.gap);
  }
}

// The last two values of an expected step are outage_begins and outage_ends, in that order. Rows
// that leave them out expect neither.
TEST(SinkStep, EachStateAndEventLeadWhereTheSinkMustGo) {
  using st = sink_state;
  using ev = sink_event;
  using act = sink_action;
  struct row {
    const char* name;
    sink_state from;
    sink_event event;
    sink_step expected;
  };
  // An outage spans several states but is announced once. From connecting, connect_failed leads to
  // outage and sets outage_begins; paused then asks for a connect, connected leads to catching_up,
  // and the first wrote returns to writing with outage_ends set. A write_failed or connect_failed
  // on the way goes back to outage without a second beginning. The exception is connected_idle,
  // which ends the outage at once, because no write is waiting that could prove Redis works again.
  const row rows[] = {
      {"first connect", st::connecting, ev::connected, {st::writing, act::write}},
      {"first connect, nothing to write yet",
       st::connecting,
       ev::connected_idle,
       {st::writing, act::write}},
      {"no Redis at start: one WARN, then the pause",
       st::connecting,
       ev::connect_failed,
       {st::outage, act::pause, true}},
      {"a write goes through", st::writing, ev::wrote, {st::writing, act::write}},
      {"writes went through, then the connection went: reconnect at once, no outage",
       st::writing,
       ev::wrote_then_lost,
       {st::connecting, act::connect}},
      {"only skipped entries", st::writing, ev::skipped, {st::writing, act::write}},
      {"Redis hung up after an entry too large",
       st::writing,
       ev::skipped_then_lost,
       {st::connecting, act::connect}},
      {"a write refused: the outage begins",
       st::writing,
       ev::write_failed,
       {st::outage, act::pause, true}},
      {"the pause over", st::outage, ev::paused, {st::outage, act::connect}},
      {"still unreachable: no second WARN",
       st::outage,
       ev::connect_failed,
       {st::outage, act::pause}},
      {"connected after an outage: the outage lasts until a write goes through",
       st::outage,
       ev::connected,
       {st::catching_up, act::write}},
      {"connected after an outage with nothing to write: that is all Redis can show",
       st::outage,
       ev::connected_idle,
       {st::writing, act::write, false, true}},
      {"refused again while catching up: the same outage",
       st::catching_up,
       ev::write_failed,
       {st::outage, act::pause}},
      {"a write goes through: the outage ends",
       st::catching_up,
       ev::wrote,
       {st::writing, act::write, false, true}},
      {"a write goes through, then the connection goes: the outage ends all the same",
       st::catching_up,
       ev::wrote_then_lost,
       {st::connecting, act::connect, false, true}},
      {"skipped while catching up: still in the outage",
       st::catching_up,
       ev::skipped,
       {st::catching_up, act::write}},
      {"hung up while catching up: reconnect at once, still in the outage",
       st::catching_up,
       ev::skipped_then_lost,
       {st::outage, act::connect}},
      {"a failure while writing: restart with the pause",
       st::writing,
       ev::failed,
       {st::connecting, act::pause}},
      {"a failure while connecting", st::connecting, ev::failed, {st::connecting, act::pause}},
      {"the restart's pause over: connect and read what Redis holds",
       st::connecting,
       ev::paused,
       {st::connecting, act::connect}},
      {"a failure in an outage keeps the outage",
       st::catching_up,
       ev::failed,
       {st::outage, act::pause}},
      {"the bus dropped events", st::writing, ev::fell_behind, {st::behind, act::discard}},
      {"the bus dropped events during a pause",
       st::outage,
       ev::fell_behind,
       {st::behind, act::discard}},
      {"behind stays behind, also after a failure",
       st::behind,
       ev::failed,
       {st::behind, act::discard}},
      {"behind stays behind", st::behind, ev::connected, {st::behind, act::discard}},
      {"stop while writing", st::writing, ev::stop, {st::stopping, act::halt}},
      {"stop in an outage", st::outage, ev::stop, {st::stopping, act::halt}},
      {"stop while behind", st::behind, ev::stop, {st::stopping, act::halt}},
      {"nothing leaves stopping", st::stopping, ev::connected, {st::stopping, act::halt}},
      {"a stream written with other filters: the sink ends",
       st::connecting,
       ev::foreign_stream,
       {st::stopping, act::halt}},
      {"nor a failure", st::stopping, ev::failed, {st::stopping, act::halt}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // The step depends on nothing but the state and the event, so each row stands alone and their
    // order does not matter.
    const sink_step got = next_step(r.from, r.event);
    EXPECT_EQ(got.state, r.expected.state);
    EXPECT_EQ(got.action, r.expected.action);
    // The two flags are checked apart from state and action, since the same pair occurs with and
    // without them: outage with pause opens an outage when coming from writing, but continues one
    // when coming from catching_up.
    EXPECT_EQ(got.outage_begins, r.expected.outage_begins);
    EXPECT_EQ(got.outage_ends, r.expected.outage_ends);
  }
}

// The text has to be the same for equal filter sets, however they are written, because a stream
// written with other filters stops the sink. Sorting and dropping duplicates gives that; an empty
// list becomes "*".
TEST(FilterSetText, SortedWithoutDuplicatesAndStarForEveryOne) {
  struct row {
    std::vector<std::string> collections;
    std::vector<std::string> dids;
    const char* expected;
  };
  const row rows[] = {
      {{}, {}, "collections:*;dids:*"},
      {{"app.bsky.graph.*", "app.bsky.feed.post", "app.bsky.feed.post"},
       {},
       "collections:app.bsky.feed.post,app.bsky.graph.*;dids:*"},
      {{}, {"did:plc:b", "did:plc:a"}, "collections:*;dids:did:plc:a,did:plc:b"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.expected);
    EXPECT_EQ(filter_set_text(r.collections, r.dids), r.expected);
  }
  // The order of the configuration does not matter.
  const std::vector<std::string> ab = {"a.b", "c.d"}, ba = {"c.d", "a.b"};
  EXPECT_EQ(filter_set_text(ab, {}), filter_set_text(ba, {}));
  // The marker has a key of its own, made from the stream key and a suffix, so each stream key
  // gets its own marker.
  EXPECT_EQ(filter_marker_key("tidemark:events"), "tidemark:events:filters");
}

// Whatever state the sink is in, no event leaves it without a next action
// unless it stops: a failure never ends the loop; only a stop, or a stream
// written with other filters, does.
TEST(SinkStep, OnlyStoppingHalts) {
  // This list is kept by hand. A state added to the enum must be added here too, or its
  // transitions go unchecked.
  const sink_state states[] = {sink_state::connecting,  sink_state::writing, sink_state::outage,
                               sink_state::catching_up, sink_state::behind,  sink_state::stopping};
  for (const sink_state from : states) {
    // The loop relies on stop being the last enumerator and on the values running from 0 without
    // holes. An event placed after stop would be left out without any failure.
    for (int e = 0; e <= static_cast<int>(sink_event::stop); ++e) {
      const auto event = static_cast<sink_event>(e);
      const sink_step got = next_step(from, event);
      const bool stops = from == sink_state::stopping || event == sink_event::stop ||
                         event == sink_event::foreign_stream;
      // Comparing two bools tests both directions: a stopping case must halt, and any other case
      // must not. The next check asks the same of the state, so halt and stopping go together.
      EXPECT_EQ(got.action == sink_action::halt, stops) << static_cast<int>(from) << " " << e;
      EXPECT_EQ(got.state == sink_state::stopping, stops) << static_cast<int>(from) << " " << e;
    }
  }
}

}  // namespace
}  // namespace tidemark::translator
