// The Redis sink in the test's own process, fed through a real event bus and
// writing to a real redis-server, with failures thrown at its fault points:
// whatever escapes the sink's loop restarts it from what Redis holds, with
// nothing lost, nothing written twice and the watermark moving on.
#include "redis_sink.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "delivery_watermark.hpp"
#include "event_bus.hpp"
#include "logging.hpp"
#include "metrics.hpp"
#include "support/redis_server.hpp"
#include "support/temp_dir.hpp"
#include "tidemark/stream_event.hpp"

namespace tidemark::translator {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::redis_server;
using testing::temp_dir;

constexpr const char* stream_key = "tidemark:restart";

// Frame `seq` with `events` events, the last one marked as such.
std::vector<event_frame> message(std::int64_t seq, std::uint32_t events) {
  std::vector<event_frame> out;
  for (std::uint32_t i = 0; i < events; ++i) {
    ipc::StreamEvent ev;
    ev.did = "did:plc:restart";
    ev.time_us = 1'700'000'000'000'000 + seq;
    ev.kind = ipc::EventKind::Commit;
    ev.commit = ipc::EventCommit{.rev = "r" + std::to_string(seq),
                                 .operation = ipc::CommitOperation::Create,
                                 .collection = "app.test.post",
                                 .rkey = std::to_string(seq) + "-" + std::to_string(i),
                                 .cid = "bafy",
                                 .record = ipc::record_json::from_canonical_text("\"text\"")};
    auto frame = event_frame::of(ev);
    if (!frame) throw std::runtime_error(frame.error());
    frame->set_origin(seq, i);
    if (i + 1 == events) frame->mark_last_of_frame();
    out.push_back(std::move(*frame));
  }
  return out;
}

// A sink on a bus, writing to `redis`, and the publishing side.
struct fed_sink {
  fed_sink(const redis_server& redis, std::function<void(std::string_view)> fault_point) {
    auto [tx, rx] = EventBus::create(1 << 16);
    sender.emplace(std::move(tx));
    redis_sink::settings s;
    s.redis.url = redis.url();
    s.redis.stream = stream_key;
    s.redis.maxlen = 0;
    s.endpoint = *parse_redis_url(s.redis.url);
    s.reconnect_min_delay_ms = 20;
    s.reconnect_max_delay_ms = 100;
    s.fault_point = std::move(fault_point);
    sink.emplace(std::move(s), std::move(rx), watermark);
  }

  void publish(std::vector<event_frame> frames) {
    watermark->published(frames.size());
    sender->publish_all(std::span(frames));
  }

  std::shared_ptr<delivery_watermark> watermark = std::make_shared<delivery_watermark>();
  std::optional<EventBus::sender> sender;
  std::optional<redis_sink> sink;
};

std::vector<std::string> ids_of(const std::vector<testing::stream_entry>& entries) {
  std::vector<std::string> ids;
  for (const auto& e : entries) ids.push_back(e.id);
  return ids;
}

std::uint64_t restarts() {
  return static_cast<std::uint64_t>(
      testing::metric_value(metrics::encode_text(), "tidemark_translator_redis_sink_restarts_total")
          .value_or(0));
}

// A failure before the batch is sent, and one after Redis took it but before
// the sink knew: either way the sink restarts, the entries Redis took come
// back as resends and count as duplicates, and the stream holds every event
// once, in order.
TEST(RedisSinkRestart, AFailureThatEscapesTheLoopRestartsItFromWhatRedisHolds) {
  struct row {
    const char* point;
    std::uint64_t duplicates;  // entries Redis held before the sink knew
  };
  const row rows[] = {{"write", 0}, {"settle", 3}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.point);
    temp_dir dir;
    redis_server redis(dir.path() / "redis");
    ASSERT_TRUE(redis.start()) << redis.log();
    log_capture log("tidemark_translator::redis_sink=info");
    auto& m = metrics::redis_sink();
    const std::uint64_t duplicates_before = m.duplicates_skipped.value();
    const std::uint64_t restarts_before = restarts();

    // The second time the sink reaches the point, it runs out of memory.
    std::atomic<int> reached{0};
    fed_sink fed(redis, [&](std::string_view point) {
      if (point == r.point && ++reached == 2) throw std::bad_alloc();
    });
    fed.publish(message(1, 2));
    ASSERT_TRUE(eventually([&] { return fed.watermark->value() == 1; }));
    fed.publish(message(2, 3));
    ASSERT_TRUE(eventually([&] { return fed.watermark->value() == 2; }))
        << "the sink did not come back";
    // The sink is alive after its restart: later events go on arriving.
    fed.publish(message(3, 1));
    ASSERT_TRUE(eventually([&] { return fed.watermark->value() == 3; }));

    EXPECT_EQ(ids_of(redis.entries(stream_key)),
              (std::vector<std::string>{"1-0", "1-1", "2-0", "2-1", "2-2", "3-0"}));
    EXPECT_EQ(restarts() - restarts_before, 1u);
    EXPECT_EQ(m.duplicates_skipped.value() - duplicates_before, r.duplicates);
    ASSERT_TRUE(eventually([&] { return log.contains("Redis sink failed; restarting"); }));
    const auto lines = log.lines();
    const auto failed = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
      return line.find("Redis sink failed; restarting with backoff") != std::string::npos;
    });
    ASSERT_NE(failed, lines.end());
    EXPECT_NE(failed->find("ERROR"), std::string::npos) << *failed;
    EXPECT_NE(failed->find("err=std::bad_alloc"), std::string::npos) << *failed;
    EXPECT_NE(failed->find("state=writing"), std::string::npos) << *failed;
    EXPECT_NE(failed->find("pending=3"), std::string::npos) << *failed;
    // A restart is no outage.
    EXPECT_FALSE(log.contains("Redis unreachable")) << lines.size();
  }
}

// A failure that comes back at every attempt: the sink keeps restarting,
// never dying after the first, and once the failure clears the stream is
// complete.
TEST(RedisSinkRestart, AFailureThatLastsRestartsWithBackoffUntilItClears) {
  temp_dir dir;
  redis_server redis(dir.path() / "redis");
  ASSERT_TRUE(redis.start()) << redis.log();
  const std::uint64_t restarts_before = restarts();
  std::atomic<bool> failing{true};
  fed_sink fed(redis, [&](std::string_view point) {
    if (point == "write" && failing) throw std::runtime_error("batch too large to queue");
  });
  fed.publish(message(1, 1));
  ASSERT_TRUE(eventually([&] { return restarts() - restarts_before >= 4; }));
  EXPECT_EQ(fed.watermark->value(), std::nullopt);
  EXPECT_EQ(redis.length(stream_key), 0);

  failing = false;
  fed.publish(message(2, 2));
  ASSERT_TRUE(eventually([&] { return fed.watermark->value() == 2; }));
  EXPECT_EQ(ids_of(redis.entries(stream_key)), (std::vector<std::string>{"1-0", "2-0", "2-1"}));
}

}  // namespace
}  // namespace tidemark::translator
