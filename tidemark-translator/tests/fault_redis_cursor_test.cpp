// The cursor file with the Redis sink on, through the real executable, a
// scripted upstream and a real redis-server: filters that pass few events or
// none, and an upstream that goes quiet after a burst, must not hold the file
// back from what Redis holds; and frames that publish nothing must never
// carry it past events the sink lost.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/redis_server.hpp"
#include "support/service_harness.hpp"
#include "support/temp_dir.hpp"
#include "support/test_upstream.hpp"
#include "support/upstream_frames.hpp"

namespace tidemark::translator {
namespace {

namespace fs = std::filesystem;
namespace support = tidemark::translator::testing;
using namespace std::chrono_literals;

constexpr const char* stream_key = "tidemark:events";
constexpr std::int64_t last_seq = 30;

// A service with the sink on, a redis-server and a scripted upstream, each
// in a folder of its own.
struct scene {
  support::temp_dir dir;
  support::service_setup setup{dir.path()};
  support::redis_server redis{dir / "redis"};
  support::test_upstream upstream;

  // The upstream sends one post per frame, seq 1 to `last_seq`, each by the
  // account `author_of(seq)`, then stays connected and silent until
  // released, and ends the connection cleanly with a close frame.
  void burst_then_quiet(std::function<std::string(std::int64_t)> author_of) {
    upstream.expect([this, author_of](support::upstream_conn& conn) {
      for (std::int64_t seq = 1; seq <= last_seq; ++seq) {
        conn.send_binary(support::commit_of(
            seq, {support::create_op("app.bsky.feed.post", "p" + std::to_string(seq))},
            author_of(seq)));
      }
      if (!upstream.wait_released()) return;
      conn.send_close(1000, "");
      conn.read_until_end();
    });
  }

  void write_config(const std::string& translator_extra) const {
    setup.write_config(setup.config_text(upstream.url(),
                                         "cursor_flush_secs = 0\nreconnect_min_delay_ms = 50\n"
                                         "reconnect_max_delay_ms = 200\n" +
                                             translator_extra) +
                       "[translator.redis]\nurl = \"" + redis.url() + "\"\n");
  }

  std::optional<std::int64_t> cursor() const {
    if (!fs::exists(setup.cursor_path())) return std::nullopt;
    const std::string text = support::read_file(setup.cursor_path());
    if (text.empty()) return std::nullopt;
    return std::stoll(text);
  }

  std::vector<std::string> stream_ids() const {
    std::vector<std::string> ids;
    for (const auto& entry : redis.entries(stream_key)) ids.push_back(entry.id);
    return ids;
  }

  std::optional<double> metric(const std::string& series) const {
    return support::metric_value(setup.metrics(), series);
  }
};

// Frames whose events the filter drops leave Redis nothing to hold: the file
// passes them as soon as Redis holds what came before. And it catches up with
// what Redis holds while the upstream is silent, with no message to trigger
// a write.
TEST(RedisCursor, FileReachesTheLastFrameWhateverTheFilterPassesWhileTheUpstreamIsQuiet) {
  struct row {
    const char* name;
    std::string translator_extra;
    std::set<std::int64_t> by_rare;  // frames by the account that posts rarely
    bool everything_passes;
  };
  const row rows[] = {
      {"an account that never posts", "wanted_dids = [\"did:plc:nobody\"]\n", {}, false},
      {"an account that posts rarely", "wanted_dids = [\"did:plc:rare\"]\n", {5, 20}, false},
      {"no filter", "", {}, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    scene s;
    ASSERT_TRUE(s.redis.start()) << s.redis.log();
    s.burst_then_quiet([&](std::int64_t seq) {
      return r.by_rare.count(seq) != 0 ? "did:plc:rare" : "did:plc:alice";
    });
    s.write_config(r.translator_extra);
    auto service = s.setup.start();

    std::vector<std::string> expected_ids;
    for (std::int64_t seq = 1; seq <= last_seq; ++seq) {
      if (r.everything_passes || r.by_rare.count(seq) != 0) {
        expected_ids.push_back(std::to_string(seq) + "-0");
      }
    }
    ASSERT_TRUE(support::eventually([&] {
      return s.metric("tidemark_translator_cursor_seq") == last_seq;
    })) << service.log();
    ASSERT_TRUE(support::eventually([&] { return s.stream_ids() == expected_ids; }))
        << service.log();
    EXPECT_TRUE(support::eventually([&] { return s.cursor() == last_seq; }))
        << "cursor file " << s.cursor().value_or(-1) << "\n"
        << service.log();
    s.upstream.release();
    ASSERT_TRUE(s.upstream.wait_done()) << service.log();
    EXPECT_EQ(service.stop(SIGTERM, 10s), 0) << service.log();
  }
}

// The sink falls behind a bus of 8 events while Redis is away, loses events
// and stops writing. Frames after them that publish nothing must not move the
// file past the hole, not even with the final write of a clean end.
TEST(RedisCursor, FramesThatPublishNothingNeverCarryTheFilePastEventsTheSinkLost) {
  scene s;
  s.burst_then_quiet([](std::int64_t seq) { return seq <= 20 ? "did:plc:alice" : "did:plc:bob"; });
  s.write_config("broadcast_buffer = 8\nwanted_dids = [\"did:plc:alice\"]\n");
  auto service = s.setup.start();
  ASSERT_TRUE(support::eventually([&] {
    return service.log().find("Redis unreachable, retrying with backoff") != std::string::npos;
  })) << service.log();
  ASSERT_TRUE(support::eventually([&] {
    return s.metric("tidemark_translator_cursor_seq") == last_seq;
  })) << service.log();

  ASSERT_TRUE(s.redis.start()) << s.redis.log();
  ASSERT_TRUE(support::eventually([&] {
    return service.log().find("the stream has a gap that a restart will fill") != std::string::npos;
  })) << service.log();
  s.upstream.release();
  ASSERT_TRUE(s.upstream.wait_done()) << service.log();
  ASSERT_TRUE(support::eventually([&] {
    return service.log().find("upstream loop ended cleanly (stream closed)") != std::string::npos;
  })) << service.log();

  // Redis holds no frame whole, so the file holds nothing either.
  EXPECT_EQ(s.cursor(), std::nullopt) << service.log();
  EXPECT_EQ(service.stop(SIGTERM, 10s), 0) << service.log();
}

}  // namespace
}  // namespace tidemark::translator
