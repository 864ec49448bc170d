// Stall detection and the account and wildcard filters, through the real
// executable against a scripted upstream: a silent upstream is pinged, given
// up and reconnected with /health at 503 during the pause; an upstream that
// never answers the upgrade is given up after the timeout; the filters pass
// exactly the wanted events and count the others; bad entries stop start-up.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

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

using support::commit_of;
using support::create_op;

// Each test gets a directory and a service setup of its own. The declaration order matters:
// `setup` is initialised from `dir.path()`, so `dir` must be built first, and it is destroyed
// last.
class UpstreamOps : public ::testing::Test {
 protected:
  support::temp_dir dir;
  support::service_setup setup{dir.path()};
};

TEST_F(UpstreamOps, SilentUpstreamIsGivenUpAndReconnectedWithHealthDownMeanwhile) {
  support::test_upstream upstream;
  // Goes silent after one frame and never answers the ping.
  upstream.expect([](support::upstream_conn& conn) {
    conn.send_binary(commit_of(5, {create_op("app.bsky.feed.post", "a")}, "did:plc:a"));
    const auto ping = conn.read_frame();
    EXPECT_TRUE(ping && ping->opcode == support::ws_opcode::ping);
    // Keeps reading without sending a pong, so the end of the connection has to come from the
    // service.
    EXPECT_TRUE(conn.read_until_end());
  });
  // Quiet too, but answers: it stays past the timeout, then closes.
  upstream.expect([](support::upstream_conn& conn) {
    // Two rounds, because the second ping can only arrive if the first pong kept the connection up
    // past the 1 s timeout. A failed ASSERT here leaves only the lambda, not the test.
    for (int i = 0; i < 2; ++i) {
      const auto ping = conn.read_frame();
      ASSERT_TRUE(ping && ping->opcode == support::ws_opcode::ping);
      // A pong has to carry the payload of the ping it answers.
      conn.send_frame(support::ws_opcode::pong, ping->payload);
    }
    conn.send_close(1000, "");
    EXPECT_TRUE(conn.read_until_end());
  });
  // Equal minimum and maximum delays keep the backoff from growing. The 1.5 s pause leaves time to
  // read both /health and the metrics before the reconnect.
  setup.write_config(setup.config_text(upstream.url("/sub"),
                                       "upstream_idle_timeout_secs = 1\n"
                                       "reconnect_min_delay_ms = 1500\n"
                                       "reconnect_max_delay_ms = 1500\n"));
  auto service = setup.start();

  // Health must be seen at 200 first, so that the 503 below is a change caused by the stall and
  // not the state at start-up.
  ASSERT_TRUE(support::eventually([&] { return setup.health() == 200; })) << service.log();
  ASSERT_TRUE(support::eventually([&] {
    return service.log().find("reconnecting after backoff") != std::string::npos;
  })) << service.log();
  // The pause after the stall: the upstream counts as disconnected.
  EXPECT_EQ(setup.health(), 503);
  // A missing series fails as well, since an empty optional does not equal 0.0.
  EXPECT_EQ(support::metric_value(setup.metrics(), "tidemark_translator_upstream_connected"), 0.0);
  ASSERT_TRUE(upstream.wait_done(60s)) << service.log();

  const std::string log = service.log();
  // Exactly one such line: the second connection is just as quiet, but its answered pings must not
  // count as a stall.
  EXPECT_EQ(support::count_of(log, "upstream idle; reconnecting idle_secs=1"), 1u) << log;
  EXPECT_NE(log.find("upstream loop exited with error err=no message from the upstream for 1 s"),
            std::string::npos)
      << log;
  const auto sent = upstream.client_bytes();
  ASSERT_EQ(sent.size(), 2u);
  // The whole string is compared, so any other frame from the service, a close included, would
  // fail the test.
  EXPECT_EQ(support::opcodes_of(sent[0]), "ping ");
  EXPECT_EQ(support::opcodes_of(sent[1]), "ping ping ");
  // The stall is an error end: the cursor of the silent session was not
  // written, so the next connection starts without one.
  const auto requests = upstream.requests();
  // At least two rather than exactly two, as the service may connect again after the second script
  // has closed.
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, "/sub");
  EXPECT_EQ(service.stop(SIGTERM), 0);
}

TEST_F(UpstreamOps, UpstreamThatNeverAnswersTheUpgradeIsGivenUpEachTime) {
  support::mute_listener mute;
  setup.write_config(setup.config_text("ws://127.0.0.1:" + std::to_string(mute.port()) + "/",
                                       "upstream_idle_timeout_secs = 1\n"
                                       "reconnect_min_delay_ms = 100\n"
                                       "reconnect_max_delay_ms = 100\n"));
  auto service = setup.start();
  // The phase in brackets is part of the match: the TCP connection was made and the wait ended in
  // the upgrade.
  constexpr std::string_view given_up =
      "upstream loop exited with error err=no connection to the upstream within 1 s (timed out "
      "in the WebSocket upgrade)";
  // Two occurrences show that the service tries again and that the timeout applies afresh to the
  // next attempt. With a 1 s timeout and a 100 ms pause this takes a little over two seconds.
  ASSERT_TRUE(support::eventually([&] { return support::count_of(service.log(), given_up) >= 2; }))
      << service.log();
  EXPECT_EQ(setup.health(), 503);
  EXPECT_EQ(service.stop(SIGTERM), 0);
}

TEST_F(UpstreamOps, AccountAndWildcardFiltersPassExactlyTheWantedEvents) {
  support::test_upstream upstream;
  // Sends once the subscriber is in.
  upstream.expect([&](support::upstream_conn& conn) {
    if (!upstream.wait_released()) return;
    // One commit with four operations, each filtered by itself: "a" matches the wildcard and "c"
    // the exact entry. "b" is held back because `app.bsky.graphx` lacks the dot after `graph` that
    // the wildcard requires, and "d" because likes are not listed.
    conn.send_binary(
        commit_of(1,
                  {create_op("app.bsky.graph.follow", "a"), create_op("app.bsky.graphx", "b"),
                   create_op("app.bsky.feed.post", "c"), create_op("app.bsky.feed.like", "d")},
                  "did:plc:alice"));
    // A wanted collection from an unwanted account: both filters must agree before a commit
    // passes.
    conn.send_binary(commit_of(2, {create_op("app.bsky.graph.follow", "e")}, "did:plc:mallory"));
    // Account and identity events have no collection, so only the account filter decides on them:
    // 3 and 6 pass, 4 and 5 do not.
    conn.send_binary(frames::account_frame(3, "did:plc:alice", true, std::nullopt));
    conn.send_binary(frames::account_frame(4, "did:plc:mallory", true, std::nullopt));
    conn.send_binary(frames::identity_frame(5, "did:plc:mallory", "mallory.test"));
    conn.send_binary(frames::identity_frame(6, "did:web:bob.example", "bob.test"));
    conn.send_binary(commit_of(7, {create_op("app.bsky.graph.block", "f")}, "did:web:bob.example"));
    conn.send_close(1000, "");
    EXPECT_TRUE(conn.read_until_end());
  });
  setup.write_config(
      setup.config_text(upstream.url(),
                        "wanted_collections = [\"app.bsky.graph.*\", \"app.bsky.feed.post\"]\n"
                        "wanted_dids = [\"did:plc:alice\", \"did:web:bob.example\"]\n"
                        "reconnect_min_delay_ms = 1000\n"));
  auto service = setup.start();
  // Subscribes before the release, so that the first event cannot be sent ahead of the subscriber.
  auto subscriber = setup.subscribe(service);
  upstream.release();

  const auto events = subscriber.read(5);
  ASSERT_EQ(events.size(), 5u) << service.log();
  const std::vector<std::string> expected = {"\"rkey\":\"a\"", "\"rkey\":\"c\"",
                                             "\"kind\":\"account\"", "\"kind\":\"identity\"",
                                             "\"rkey\":\"f\""};
  // Compared index by index, so the events must also arrive in upstream order.
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_NE(events[i].find(expected[i]), std::string::npos) << events[i];
    EXPECT_EQ(events[i].find("mallory"), std::string::npos) << events[i];
  }
  ASSERT_TRUE(upstream.wait_done(60s)) << service.log();

  // Nothing else was published; every event held back is counted.
  const std::string text = setup.metrics();
  // A missing series becomes -1, which matches none of the expected counts. All lookups use the
  // one `text` snapshot.
  const auto value = [&](const std::string& series) {
    return support::metric_value(text, series).value_or(-1);
  };
  // The commits "a", "c" and "f".
  EXPECT_EQ(value("tidemark_translator_events_emitted_total{kind=\"commit\"}"), 3.0) << text;
  EXPECT_EQ(value("tidemark_translator_events_emitted_total{kind=\"account\"}"), 1.0) << text;
  EXPECT_EQ(value("tidemark_translator_events_emitted_total{kind=\"identity\"}"), 1.0) << text;
  // The operations "b", "d" and "e", plus events 4 and 5. With the five emitted this accounts for
  // all ten events sent.
  EXPECT_EQ(value("tidemark_translator_events_dropped_total{reason=\"translator_filter\"}"), 5.0)
      << text;
  EXPECT_EQ(service.stop(SIGTERM), 0);
}

TEST_F(UpstreamOps, BadEntriesStopStartUpWithAMessageIntoTheFile) {
  struct row {
    // Goes into the config as it stands and is expected back unchanged in the error output.
    const char* line;
    const char* reason;
  };
  // One case per rule: a wildcard inside an entry, an empty entry, an account that is no DID, and
  // a timeout above the limit of 3600.
  const row rows[] = {
      {"wanted_collections = [\"app.*.post\"]", "\"*\" may only end an entry"},
      {"wanted_collections = [\"\"]", "an entry is empty"},
      {"wanted_dids = [\"alice.example\"]", "expected a DID beginning with \"did:\""},
      {"upstream_idle_timeout_secs = 86400", "expected a number of seconds up to 3600"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.line);
    // The upstream URL is only a placeholder, as the service should exit on the bad entry before
    // it matters.
    setup.write_config(setup.config_text("ws://127.0.0.1:1/", std::string(r.line) + "\n"));
    auto service = setup.start();
    EXPECT_EQ(service.wait_exit(), 1);
    const std::string log = service.log();
    // `rfind` from position 0 tests for a prefix: the error must be the first thing in the log.
    EXPECT_EQ(log.rfind("Error: load config from ", 0), 0u) << log;
    // The line number is left open, since it depends on how much config text precedes the entry.
    EXPECT_NE(log.find("TOML parse error at line "), std::string::npos) << log;
    EXPECT_NE(log.find(std::string("| ") + r.line + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find(r.reason), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace tidemark::translator
