// Faults of the upstream connection, through the real executable against a
// scripted upstream: every way of breaking the WebSocket protocol, a frame
// longer than any message limit included, ends the session with an error
// while nothing but pongs goes upstream; a message over
// the configured limit is skipped and the stream moves past it; zero reconnect
// delays still pause between refused attempts.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/service_harness.hpp"
#include "support/temp_dir.hpp"
#include "support/test_upstream.hpp"
#include "support/upstream_frames.hpp"
#include "tidemark/testing/frame_builder.hpp"

namespace tidemark::translator {
namespace {

namespace frames = tidemark::testing;
namespace support = tidemark::translator::testing;
using namespace std::chrono_literals;

// A commit of one post with record key `rkey`.
frames::byte_vector post_commit(std::int64_t seq, const std::string& rkey) {
  return support::commit_of(seq, {support::create_op("app.bsky.feed.post", rkey)});
}

class FaultUpstream : public ::testing::Test {
 protected:
  support::temp_dir dir;
  support::service_setup setup{dir.path()};
};

TEST_F(FaultUpstream, ProtocolViolationsAreErrorsAndOnlyPongsGoUpstream) {
  using namespace std::string_literals;
  support::test_upstream upstream;
  auto violations = support::protocol_violations();
  // Frames longer than any message limit the service can be given: read
  // through, one would hold the session for as long as the upstream likes,
  // with nothing logged or counted.
  violations.push_back({"length beyond any message limit", "\x82\x7F\x7F"s + std::string(7, '\xFF'),
                        "WebSocket frame length 9223372036854775807 is over the largest message "
                        "limit (1073741824 bytes)"});
  violations.push_back({"continuation one byte over the largest limit",
                        "\x02\x01x\x00\x7F\x00\x00\x00\x00\x40\x00\x00\x01"s,
                        "WebSocket frame length 1073741825 is over the largest message limit "
                        "(1073741824 bytes)"});
  for (const auto& violation : violations) {
    upstream.expect([&violation](support::upstream_conn& conn) {
      conn.send_ping("p");
      conn.write_all(violation.bytes);
      EXPECT_TRUE(conn.read_until_end()) << violation.name;
    });
  }
  setup.write_config(setup.config_text(
      upstream.url(), "reconnect_min_delay_ms = 100\nreconnect_max_delay_ms = 200\n"));
  auto service = setup.start();
  ASSERT_TRUE(upstream.wait_done(60s)) << service.log();

  const auto sent = upstream.client_bytes();
  ASSERT_EQ(sent.size(), violations.size());
  for (std::size_t i = 0; i < violations.size(); ++i) {
    SCOPED_TRACE(violations[i].name);
    EXPECT_EQ(support::non_pong_report(sent[i]), "");
    EXPECT_EQ(sent[i].size(), 7u);  // the one pong answering "p"
  }
  // Log lines are written by the log writer's thread, so the last session's
  // may still be on its way when the upstream has seen the connection end.
  for (const auto& violation : violations) {
    const std::string line = std::string("upstream loop exited with error err=") + violation.error;
    EXPECT_TRUE(support::eventually([&] { return service.log().find(line) != std::string::npos; }))
        << violation.name << "\n"
        << service.log();
  }
  EXPECT_EQ(service.stop(SIGTERM), 0);
}

TEST_F(FaultUpstream, OversizeMessageIsSkippedAndTheStreamMovesPast) {
  support::test_upstream upstream;
  // Sends once the subscriber is in.
  upstream.expect([&](support::upstream_conn& conn) {
    if (!upstream.wait_released()) return;
    conn.send_binary(post_commit(10, "before"));
    conn.send_frame(support::ws_opcode::binary, std::string(20000, '\xA5'));
    // Over the limit across fragments, with a ping answered in the middle.
    conn.send_frame(support::ws_opcode::binary, std::string(3000, 'a'), false);
    conn.send_ping("mid");
    conn.send_frame(support::ws_opcode::continuation, std::string(3000, 'b'));
    conn.send_binary(post_commit(11, "after"));
    conn.send_binary(post_commit(12, "last"));
    conn.send_close(1000, "");
    EXPECT_TRUE(conn.read_until_end());
  });
  // The next connection asks to resume after the last frame.
  upstream.expect([](support::upstream_conn& conn) { conn.send_close(1000, ""); });
  setup.write_config(setup.config_text(upstream.url("/sub"),
                                       "upstream_max_message_bytes = 4096\n"
                                       "reconnect_min_delay_ms = 100\n"
                                       "reconnect_max_delay_ms = 200\n"));
  auto service = setup.start();
  auto subscriber = setup.subscribe(service);
  upstream.release();

  const auto events = subscriber.read(3);
  ASSERT_EQ(events.size(), 3u) << service.log();
  EXPECT_NE(events[0].find("\"before\""), std::string::npos) << events[0];
  EXPECT_NE(events[1].find("\"after\""), std::string::npos) << events[1];
  EXPECT_NE(events[2].find("\"last\""), std::string::npos) << events[2];
  ASSERT_TRUE(upstream.wait_done(60s)) << service.log();

  const auto requests = upstream.requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, "/sub?cursor=12");
  EXPECT_EQ(support::read_file(setup.cursor_path()), "12\n");
  EXPECT_EQ(support::non_pong_report(upstream.client_bytes().at(0)), "");

  // The log writer's thread may still be writing the lines of the skips.
  EXPECT_TRUE(support::eventually(
      [&] { return service.log().find("skipping len=6000 limit=4096") != std::string::npos; }));
  const std::string log = service.log();
  EXPECT_NE(log.find("upstream message too large; skipping len=20000 limit=4096"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("upstream message too large; skipping len=6000 limit=4096"), std::string::npos)
      << log;
  EXPECT_EQ(support::metric_value(
                setup.metrics(),
                "tidemark_translator_events_dropped_total{reason=\"upstream_oversize\"}"),
            2.0);
  EXPECT_EQ(service.stop(SIGTERM), 0);
}

TEST_F(FaultUpstream, ZeroReconnectDelaysStillPause) {
  const std::uint16_t closed_port = support::test_upstream().port();
  setup.write_config(setup.config_text("ws://127.0.0.1:" + std::to_string(closed_port) + "/",
                                       "reconnect_min_delay_ms = 0\n"
                                       "reconnect_max_delay_ms = 0\n"));
  auto service = setup.start();
  ASSERT_TRUE(support::eventually([&] {
    return support::count_of(service.log(), "reconnecting after backoff") >= 4;
  })) << service.log();
  const std::string log = service.log();
  EXPECT_EQ(support::count_of(log, "reconnecting after backoff"),
            support::count_of(log, "reconnecting after backoff backoff_ms=100"))
      << log;
  EXPECT_EQ(service.stop(SIGTERM), 0);
}

}  // namespace
}  // namespace tidemark::translator
