// An upstream that answers every connection with an error frame, through the
// real executable: each such end is logged and counted as a clean end and
// keeps the cursor it reached, but the pause before the next attempt keeps
// doubling as after an error, so the upstream is not asked the same question
// five times a second; only a stream the upstream finished resets it.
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

// The values of `field` in the service's lines holding `message`, in order.
std::vector<std::string> field_values(const std::string& log, const std::string& message,
                                      const std::string& field) {
  std::vector<std::string> out;
  for (auto at = log.find(message); at != std::string::npos; at = log.find(message, at + 1)) {
    const auto line_end = log.find('\n', at);
    const auto value = log.find(" " + field + "=", at);
    if (value == std::string::npos || value > line_end) continue;
    const auto begin = value + field.size() + 2;
    out.push_back(log.substr(begin, log.find_first_of(" \n", begin) - begin));
  }
  return out;
}

TEST(FaultReconnect, ErrorFramesKeepDoublingThePauseUntilAStreamEnds) {
  support::temp_dir dir;
  const support::service_setup setup{dir.path()};
  support::test_upstream upstream;
  const auto refuse = [](support::upstream_conn& conn) {
    conn.send_binary(frames::error_frame("FutureCursor", "Cursor in the future."));
    conn.read_until_end();
  };
  // The first connection gets somewhere before it is refused: the cursor it
  // reached is written, and every later attempt asks for it.
  upstream.expect([&refuse](support::upstream_conn& conn) {
    conn.send_binary(support::commit_of(10, {support::create_op("app.bsky.feed.post", "a")}));
    refuse(conn);
  });
  for (int i = 0; i < 3; ++i) upstream.expect(refuse);
  upstream.expect([](support::upstream_conn& conn) {
    conn.send_close(1000, "");
    conn.read_until_end();
  });
  upstream.expect(refuse);
  setup.write_config(setup.config_text(
      upstream.url("/subscribe"), "reconnect_min_delay_ms = 100\nreconnect_max_delay_ms = 1000\n"));
  auto service = setup.start();
  ASSERT_TRUE(upstream.wait_done(60s)) << service.log();
  ASSERT_TRUE(support::eventually([&] {
    return field_values(service.log(), "reconnecting after backoff", "backoff_ms").size() >= 6;
  })) << service.log();

  const std::string log = service.log();
  const std::vector<std::string> pauses = {"100", "200", "400", "800", "1000", "100"};
  auto taken = field_values(log, "reconnecting after backoff", "backoff_ms");
  taken.resize(pauses.size());
  EXPECT_EQ(taken, pauses) << log;

  // Ends by an error frame stay clean ends for the log and the counter.
  EXPECT_EQ(support::count_of(log, "upstream loop ended cleanly (stream closed)"), 6u) << log;
  EXPECT_EQ(support::metric_value(setup.metrics(),
                                  "tidemark_translator_upstream_reconnects_total{cause=\""
                                  "clean_eof\"}"),
            6.0);
  const auto requests = upstream.requests();
  ASSERT_GE(requests.size(), 6u);
  EXPECT_EQ(requests[0].target, "/subscribe");
  for (std::size_t i = 1; i < 6; ++i) EXPECT_EQ(requests[i].target, "/subscribe?cursor=10") << i;
  EXPECT_EQ(support::read_file(setup.cursor_path()), "10\n");
  EXPECT_EQ(service.stop(SIGTERM), 0) << service.log();
}

}  // namespace
}  // namespace tidemark::translator
