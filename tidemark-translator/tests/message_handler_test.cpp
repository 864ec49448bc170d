// The handling of one binary message, without a connection: what it counts,
// how it moves the cursor, what it filters and publishes, in which order.
#include "message_handler.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "logging.hpp"
#include "support/published_frames.hpp"
#include "support/recording_metrics.hpp"
#include "support/temp_dir.hpp"
#include "support/upstream_frames.hpp"
#include "tidemark/ipc_frame.hpp"
#include "tidemark/testing/frame_builder.hpp"

namespace tidemark::translator {
namespace {

namespace frames = tidemark::testing;
namespace support = tidemark::translator::testing;
using frames::byte_vector;
using frames::cbor;
using label_counts = std::map<std::string, std::uint64_t>;

std::span<const std::byte> bytes(const byte_vector& v) {
  return {v.data(), v.size()};
}

using support::post_record;

frames::op_spec create(const std::string& collection, const std::string& rkey) {
  return support::create_post(collection, rkey);
}

byte_vector commit(std::int64_t seq, std::vector<frames::op_spec> ops) {
  return support::commit_of(seq, std::move(ops));
}

using support::drain;
using support::has;

// Handles one message and publishes its frames at once, as the session does
// at the end of a burst.
binary_outcome handle_and_publish(message_handler handler, const byte_vector& frame,
                                  std::int64_t now_us, EventBus::sender& bus) {
  std::vector<event_frame> outgoing;
  const auto outcome = handler.handle(bytes(frame), now_us, bus.receiver_count() != 0, outgoing);
  if (!outgoing.empty()) (void)bus.publish_all(outgoing);
  return outcome;
}

class BinaryMessage : public ::testing::Test {
 protected:
  support::temp_dir dir;
  boost::asio::io_context io;
  cursor_writer writer{io.get_executor(), dir / "cursor"};
  CursorStore cursor{writer, 3600};
  std::pair<EventBus::sender, EventBus::receiver> bus = EventBus::create(64);
  event_filter wanted;
  support::recording_metrics counts;
  std::int64_t now_us = 1'704'164'645'123'000 + 1'500'000;  // 1.5 s after the frames' time

  binary_outcome handle(const byte_vector& frame) {
    return handle_and_publish(message_handler(wanted, cursor, counts), frame, now_us, bus.first);
  }
};

TEST_F(BinaryMessage, CountsEachKindMovesTheCursorAndPublishesInOrder) {
  log_capture log;
  const std::vector<byte_vector> stream = {
      commit(10, {create("app.bsky.feed.post", "a"), {"delete", "app.bsky.feed.like/b", {}}}),
      frames::account_frame(11, "did:plc:acct", true, std::nullopt),
      frames::identity_frame(12, "did:plc:ident", "alice.test"),
      frames::sync_frame(13, "did:plc:sync"),
      frames::info_frame("OutdatedCursor", "too old"),  // no seq: the cursor stays
      frames::too_big_frame(14, "did:plc:big"),
      frames::frame(frames::message_header("#unknown"), cbor::dag_map({{"seq", 15}})),
  };
  std::uint64_t total_bytes = 0;
  std::vector<std::optional<std::int64_t>> cursors;
  for (const auto& frame : stream) {
    EXPECT_EQ(handle(frame), binary_outcome::go_on);
    total_bytes += frame.size();
    cursors.push_back(cursor.latest_seq());
  }

  const auto got = counts.snapshot();
  EXPECT_EQ(got.frames, (label_counts{{"commit", 1},
                                      {"account", 1},
                                      {"identity", 1},
                                      {"sync", 1},
                                      {"info", 1},
                                      {"commit_too_big", 1},
                                      {"unknown", 1}}));
  EXPECT_EQ(got.bytes, total_bytes);
  EXPECT_EQ(got.dropped, (label_counts{{"too_big", 1}}));
  EXPECT_EQ(got.emitted, (label_counts{{"commit", 2}, {"account", 1}, {"identity", 1}}));
  EXPECT_TRUE(got.parse_errors.empty());
  const std::vector<std::optional<std::int64_t>> expected_cursors = {10, 11, 12, 13, 13, 14, 15};
  EXPECT_EQ(cursors, expected_cursors);
  EXPECT_EQ(got.cursor, 15);

  const auto events = drain(bus.second);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_TRUE(has(events[0], "\"time_us\":" + std::to_string(now_us) + ","));
  EXPECT_TRUE(has(events[0], "\"operation\":\"create\",\"collection\":\"app.bsky.feed.post\""))
      << events[0];
  EXPECT_TRUE(has(events[1], "\"operation\":\"delete\"")) << events[1];
  EXPECT_TRUE(has(events[2], "\"kind\":\"account\"")) << events[2];
  EXPECT_TRUE(has(events[3], "\"kind\":\"identity\"")) << events[3];
  std::vector<std::string> upstream_lines;
  for (const auto& line : log.lines()) {
    if (has(line, "tidemark_translator::upstream")) upstream_lines.push_back(line);
  }
  ASSERT_EQ(upstream_lines.size(), 1u);
  EXPECT_TRUE(has(upstream_lines[0],
                  " WARN tidemark_translator::upstream: upstream sent tooBig commit; dropping"))
      << upstream_lines[0];
}

TEST_F(BinaryMessage, DecodeFailuresAreCountedByClassAndLeaveTheCursor) {
  struct row {
    byte_vector frame;
    std::string error_class;
  };
  const row rows[] = {
      {frames::bytes_of({0xFF}), "header_cbor"},
      {cbor::dag_map({{"op", 1}, {"t", "#commit"}}).encoded(), "body_cbor"},  // header only
      {frames::frame(cbor(1), cbor::dag_map({})), "bad_frame"},               // header not a map
      {frames::frame(frames::message_header("#commit"), cbor("text body")), "bad_frame"},
  };
  cursor.observe(5);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.error_class);
    support::recording_metrics one;
    EXPECT_EQ(handle_and_publish(message_handler(wanted, cursor, one), r.frame, now_us, bus.first),
              binary_outcome::go_on);
    const auto got = one.snapshot();
    EXPECT_EQ(got.parse_errors, (label_counts{{r.error_class, 1}}));
    EXPECT_TRUE(got.frames.empty());
    EXPECT_EQ(got.bytes, r.frame.size());
    EXPECT_EQ(cursor.latest_seq(), 5);
    EXPECT_EQ(got.cursor, std::nullopt);
  }
  EXPECT_TRUE(drain(bus.second).empty());
}

TEST_F(BinaryMessage, UpstreamErrorFrameAsksToEnd) {
  EXPECT_EQ(handle(frames::error_frame("FutureCursor", "cursor in the future")),
            binary_outcome::upstream_error);
  EXPECT_EQ(counts.snapshot().parse_errors, (label_counts{{"upstream_error", 1}}));
  EXPECT_EQ(cursor.latest_seq(), std::nullopt);
}

TEST_F(BinaryMessage, CollectionFilterIsExactAndSparesAccountsAndIdentities) {
  const std::vector<std::string> collections = {"app.bsky.feed.post", "app.bsky.graph.follow"};
  wanted = event_filter(collections, {});

  handle(commit(20, {create("app.bsky.feed.post", "a"), create("App.bsky.feed.post", "b"),
                     create("app.bsky.feed.post.x", "c"), create("app.bsky.graph.follow", "d")}));
  handle(frames::account_frame(21, "did:plc:acct", false, "takendown"));
  // A frame whose events are all filtered still moves the cursor.
  handle(commit(22, {create("app.bsky.feed.like", "e")}));

  EXPECT_EQ(counts.snapshot().dropped, (label_counts{{"translator_filter", 3}}));
  EXPECT_EQ(cursor.latest_seq(), 22);
  const auto events = drain(bus.second);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_TRUE(has(events[0], "\"rkey\":\"a\"")) << events[0];
  EXPECT_TRUE(has(events[1], "\"rkey\":\"d\"")) << events[1];
  EXPECT_TRUE(has(events[2], "\"kind\":\"account\"")) << events[2];
}

TEST_F(BinaryMessage, AccountFilterHoldsBackEveryKindAndCountsLikeTheCollectionFilter) {
  const std::vector<std::string> collections = {"app.bsky.graph.*"};
  const std::vector<std::string> dids = {"did:plc:wanted"};
  wanted = event_filter(collections, dids);

  frames::commit_contents other;
  other.seq = 50;
  other.repo = "did:plc:other";
  other.ops = {create("app.bsky.graph.follow", "x")};
  frames::commit_contents mine;
  mine.seq = 51;
  mine.repo = "did:plc:wanted";
  mine.ops = {create("app.bsky.graph.follow", "a"), create("app.bsky.graphx", "b"),
              create("app.bsky.feed.post", "c"), create("app.bsky.graph.block", "d")};
  handle(frames::commit_frame(other));
  handle(frames::commit_frame(mine));
  handle(frames::account_frame(52, "did:plc:other", true, std::nullopt));
  handle(frames::identity_frame(53, "did:plc:other", "other.test"));
  handle(frames::account_frame(54, "did:plc:wanted", true, std::nullopt));
  handle(frames::identity_frame(55, "did:plc:wanted", "me.test"));

  // Held back: the other account's three events, and two collections
  // outside the wildcard.
  const auto got = counts.snapshot();
  EXPECT_EQ(got.dropped, (label_counts{{"translator_filter", 5}}));
  EXPECT_EQ(got.emitted, (label_counts{{"commit", 2}, {"account", 1}, {"identity", 1}}));
  EXPECT_EQ(cursor.latest_seq(), 55);
  const auto events = drain(bus.second);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_TRUE(has(events[0], "\"rkey\":\"a\"")) << events[0];
  EXPECT_TRUE(has(events[1], "\"rkey\":\"d\"")) << events[1];
  EXPECT_TRUE(has(events[2], "\"kind\":\"account\"")) << events[2];
  EXPECT_TRUE(has(events[3], "\"kind\":\"identity\"")) << events[3];
  for (const auto& event : events) EXPECT_TRUE(has(event, "did:plc:wanted")) << event;
}

// With no one listening nothing is built, but the events still count; the
// frames a message does build end with the one marked last of its frame.
TEST_F(BinaryMessage, EventsCountWithoutAnySubscriberAndFramesEndMarked) {
  message_handler handler(wanted, cursor, counts);
  std::vector<event_frame> outgoing;
  handler.handle(bytes(frames::identity_frame(30, "did:plc:x", std::nullopt)), now_us, false,
                 outgoing);
  EXPECT_TRUE(outgoing.empty());
  EXPECT_EQ(counts.snapshot().emitted, (label_counts{{"identity", 1}}));

  handler.handle(
      bytes(commit(31, {create("app.bsky.feed.post", "a"), create("app.bsky.feed.post", "b")})),
      now_us, true, outgoing);
  handler.handle(bytes(commit(32, {})), now_us, true, outgoing);  // no events, no frames
  ASSERT_EQ(outgoing.size(), 2u);
  EXPECT_FALSE(outgoing[0].last_of_frame());
  EXPECT_TRUE(outgoing[1].last_of_frame());
}

// With a sink's watermark, a frame that publishes nothing (all filtered, no
// events at all, tooBig) is held once the sink is done with every event
// published or built before it, and never while one of those is missing.
// The sink's own frames move the mark in the sink; here only its counts do.
TEST_F(BinaryMessage, FramesThatPublishNothingAreHeldOnceTheSinkHasEverythingBeforeThem) {
  const std::vector<std::string> dids = {"did:plc:wanted"};
  wanted = event_filter({}, dids);
  auto watermark = std::make_shared<delivery_watermark>();
  const std::vector<std::shared_ptr<delivery_watermark>> sinks{watermark};
  message_handler handler(wanted, cursor, counts, sinks);
  std::vector<event_frame> outgoing;
  const auto take = [&](const byte_vector& frame, bool anyone_listens = true) {
    handler.handle(bytes(frame), now_us, anyone_listens, outgoing);
  };
  const auto post = [](std::int64_t seq, const std::string& did) {
    return support::commit_of(seq, {create("app.bsky.feed.post", "p")}, did);
  };
  const auto publish = [&] {
    watermark->published(outgoing.size());
    outgoing.clear();
  };

  // Nobody listens, so not even a sink holds anything.
  take(post(1, "did:plc:other"), false);
  EXPECT_EQ(watermark->value(), std::nullopt);
  // Nothing came before it: held at once.
  take(post(2, "did:plc:other"));
  EXPECT_EQ(watermark->value(), 2);

  // A wanted event still being built, then published: the frame after it
  // waits for the sink to be done with it.
  take(post(3, "did:plc:wanted"));
  take(post(4, "did:plc:other"));
  EXPECT_EQ(watermark->value(), 2);
  publish();
  EXPECT_EQ(watermark->value(), 2);
  watermark->sink_finished(1);
  EXPECT_EQ(watermark->value(), 4);

  // Frames of every kind that publish nothing; the newest is held, a frame
  // without a sequence number changes nothing.
  take(post(5, "did:plc:wanted"));
  publish();
  take(frames::sync_frame(6, "did:plc:wanted"));
  take(frames::too_big_frame(7, "did:plc:wanted"));
  take(frames::info_frame("OutdatedCursor", "too old"));
  take(commit(8, {}));
  EXPECT_EQ(watermark->value(), 4);
  watermark->sink_finished(1);
  EXPECT_EQ(watermark->value(), 8);

  // The sink is done with frame 9 but loses frame 10's event to lag: it
  // never counts it, and nothing after the hole is held.
  take(post(9, "did:plc:wanted"));
  take(post(10, "did:plc:wanted"));
  publish();
  take(post(11, "did:plc:other"));
  watermark->sink_finished(1);
  take(post(12, "did:plc:other"));
  EXPECT_EQ(watermark->value(), 8);
}

TEST_F(BinaryMessage, LagTakesWholeSecondsAndIsNotReportedWithoutTime) {
  handle(commit(40, {}));  // time 2024-01-02T03:04:05.123Z, received 1.5 s later
  EXPECT_EQ(counts.snapshot().lag, 1);

  support::recording_metrics later;
  frames::commit_contents no_time;
  no_time.seq = 41;
  no_time.time = "yesterday";
  handle_and_publish(message_handler(wanted, cursor, later), frames::commit_frame(no_time), now_us,
                     bus.first);
  EXPECT_EQ(later.snapshot().lag, std::nullopt);
  EXPECT_EQ(cursor.latest_seq(), 41);
}

TEST(LagSeconds, TruncatesTowardZeroWithoutOverflow) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(lag_seconds(10'000'000, 8'500'000), 1);
  EXPECT_EQ(lag_seconds(8'500'000, 10'000'000), -1);
  EXPECT_EQ(lag_seconds(5, 5), 0);
  EXPECT_EQ(lag_seconds(max, min), max / 1'000'000);
  EXPECT_EQ(lag_seconds(min, max), min / 1'000'000);
}

}  // namespace
}  // namespace tidemark::translator
