// The Redis sink through the real executable, a scripted upstream and a real
// redis-server that changes under it while it writes: the stream key deleted
// or replaced by another type, the dataset reloading (LOADING), the server
// demoted to a replica (READONLY) and back, and writes paused past the
// sink's command time-out (CLIENT PAUSE). Each is logged once, and every
// event published after it reaches the stream exactly once, in order. Also a
// replica that goes away while the sink asks for its acknowledgement.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/redis_server.hpp"
#include "support/service_harness.hpp"
#include "support/temp_dir.hpp"
#include "support/test_upstream.hpp"
#include "support/upstream_frames.hpp"

namespace tidemark::translator {
namespace {

using namespace std::chrono_literals;
using testing::count_of;
using testing::eventually;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::redis_server;
using testing::stream_entry;
using tidemark::testing::byte_vector;

constexpr const char* stream_key = "tidemark:events";
constexpr std::string_view unreachable = "Redis unreachable, retrying with backoff";
constexpr std::string_view reachable_again = "Redis reachable again";
constexpr std::string_view out_of_order = "Redis entry ID not above the stream's top";

std::vector<std::string> ids_of(const std::vector<stream_entry>& entries) {
  std::vector<std::string> ids;
  for (const auto& e : entries) ids.push_back(e.id);
  return ids;
}

// The entry IDs of frames `from`..`to` with one event each.
std::vector<std::string> ids_for(std::int64_t from, std::int64_t to) {
  std::vector<std::string> ids;
  for (std::int64_t seq = from; seq <= to; ++seq) ids.push_back(std::to_string(seq) + "-0");
  return ids;
}

// The service with its Redis sink, fed by a scripted upstream that sends
// three phases of ten one-post frames (1..10, 11..20, 21..30), each once the
// test opens it.
class phased_run {
 public:
  static constexpr int phases = 3;
  static constexpr std::int64_t frames_per_phase = 10;

  // `opened`: the phases the upstream may send at once; 0 waits for open(1).
  explicit phased_run(int opened = 1) : open_(opened) {
    upstream.expect([this](testing::upstream_conn& conn) {
      for (int phase = 1; phase <= phases; ++phase) {
        if (!wait_open(phase)) return;
        for (std::int64_t i = 1; i <= frames_per_phase; ++i) {
          const std::int64_t seq = (phase - 1) * frames_per_phase + i;
          const auto frame =
              testing::commit_of(seq, {{"create", "app.bsky.feed.post/p" + std::to_string(seq),
                                        testing::post_record("post " + std::to_string(seq))}});
          if (!conn.send_binary(frame)) return;
        }
      }
      conn.read_until_end(600s);
    });
  }
  ~phased_run() { open(phases + 1); }

  void write_config(const std::string& redis_url, const std::string& redis_extra = "",
                    const std::string& translator_extra = "") const {
    setup.write_config(setup.config_text(upstream.url(),
                                         "cursor_flush_secs = 0\nreconnect_min_delay_ms = 50\n"
                                         "reconnect_max_delay_ms = 200\n" +
                                             translator_extra) +
                       "[translator.redis]\nurl = \"" + redis_url + "\"\nmaxlen = 0\n" +
                       redis_extra);
  }

  double metric(const std::string& series) const {
    return testing::metric_value(setup.metrics(), series).value_or(-1);
  }

  // The cursor file's sequence number; -1 while there is none.
  long long cursor() const {
    const std::string text = testing::slurp(setup.cursor_path());
    return text.empty() ? -1 : std::stoll(text);
  }

  // Lets the upstream send phase `phase` (and any before it).
  void open(int phase) {
    {
      std::lock_guard lock(mutex_);
      open_ = std::max(open_, phase);
    }
    cv_.notify_all();
  }

  testing::temp_dir dir;
  testing::service_setup setup{dir.path()};
  testing::test_upstream upstream;

 private:
  bool wait_open(int phase) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, 120s, [&] { return open_ >= phase; });
    return open_ >= phase && open_ <= phases;
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  int open_;
};

// The key deleted, or replaced by a string, while the sink writes. Redis
// makes the stream anew with the sink's next entry, and the sink says once
// that the stream holds less than it wrote (its batch's EXISTS, or its next
// connect, tells); a key of another type refuses every write, one outage
// until the key is gone. What the operator removed is gone; nothing
// published after is lost.
TEST(RedisServerFaults, StreamKeyDeletedOrReplacedWhileRunning) {
  struct row {
    const char* name;
    std::function<bool(redis_server&)> impose;
    // Holds once the sink has met the change.
    std::function<bool(redis_server&, const std::string& log)> met;
    std::function<bool(redis_server&)> clear;
    std::vector<std::string> stream;  // what the stream holds at the end
  };
  const row rows[] = {
      {"deleted",
       [](redis_server& r) {
         return r.run({"DEL", stream_key});
       },
       [](redis_server& r, const std::string&) { return r.length(stream_key).value_or(0) == 10; },
       [](redis_server&) { return true; }, ids_for(11, 30)},
      {"replaced by a string",
       [](redis_server& r) {
         return r.run({"DEL", stream_key}) && r.run({"SET", stream_key, "not a stream"});
       },
       [](redis_server&, const std::string& log) {
         return log.find("XADD refused: WRONGTYPE") != std::string::npos;
       },
       [](redis_server& r) {
         return r.run({"DEL", stream_key});
       },
       ids_for(11, 30)},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    phased_run run;
    redis_server redis(run.dir.path() / "redis");
    ASSERT_TRUE(redis.start()) << redis.log();
    run.write_config(redis.url());
    auto service = run.setup.start();
    ASSERT_TRUE(eventually([&] { return redis.length(stream_key).value_or(0) == 10; }))
        << service.log();

    ASSERT_TRUE(r.impose(redis));
    run.open(2);
    ASSERT_TRUE(eventually([&] { return r.met(redis, service.log()); })) << service.log();
    ASSERT_TRUE(r.clear(redis));
    run.open(3);
    ASSERT_TRUE(eventually([&] {
      return count_of(service.log(), "Redis stream holds less than the sink wrote") == 1;
    })) << service.log();
    ASSERT_TRUE(eventually([&] { return ids_of(redis.entries(stream_key)) == r.stream; }))
        << service.log();
    const std::string log = service.log();
    EXPECT_THAT(log, HasSubstr("Redis stream holds less than the sink wrote; it was deleted or "
                               "reset stream=tidemark:events top=none written_through="));
    EXPECT_THAT(log, Not(HasSubstr(out_of_order)));
    EXPECT_EQ(service.stop(SIGTERM, 10s), 0) << log;
  }
}

// DEBUG RELOAD saves the dataset and loads it again, slowed down here so
// that the sink's writes meet it: Redis answers them with LOADING, which the
// sink rides out as an outage, and after the load the stream holds every
// event once.
TEST(RedisServerFaults, LoadingAfterAReloadIsAnOutageThatEndsWithTheLoad) {
  phased_run run;
  redis_server redis(run.dir.path() / "redis",
                     {.extra = {"--enable-debug-command", "yes", "--key-load-delay", "50",
                                "--loading-process-events-interval-bytes", "1024"}});
  ASSERT_TRUE(redis.start()) << redis.log();
  // Keys enough that the load lasts a few seconds.
  ASSERT_TRUE(redis.run({"DEBUG", "POPULATE", "40000"}));
  run.write_config(redis.url());
  auto service = run.setup.start();
  ASSERT_TRUE(eventually([&] { return redis.length(stream_key).value_or(0) == 10; }))
      << service.log();

  auto reload = std::async(std::launch::async, [&] {
    return redis.run({"DEBUG", "RELOAD"}, true);
  });
  ASSERT_TRUE(eventually([&] { return redis.info_field("loading").value_or(0) == 1; }))
      << redis.log();
  run.open(2);
  ASSERT_TRUE(eventually([&] { return count_of(service.log(), unreachable) == 1; }))
      << service.log();
  EXPECT_THAT(service.log(), HasSubstr("LOADING Redis is loading the dataset in memory"));
  ASSERT_TRUE(reload.get()) << redis.log();
  run.open(3);
  ASSERT_TRUE(eventually([&] { return redis.length(stream_key).value_or(0) == 30; }))
      << service.log();
  EXPECT_EQ(ids_of(redis.entries(stream_key)), ids_for(1, 30));
  ASSERT_TRUE(eventually([&] { return count_of(service.log(), reachable_again) == 1; }))
      << service.log();
  EXPECT_EQ(count_of(service.log(), unreachable), 1u) << service.log();
  EXPECT_EQ(service.stop(SIGTERM, 10s), 0) << service.log();
}

// A failover the sink's URL does not follow: its server becomes a replica
// of the other (READONLY for every write), then the primary again. The sink
// holds the events meanwhile, and the stream ends with every one once.
TEST(RedisServerFaults, ReadonlyFromADemotedPrimaryIsAnOutageUntilItIsPrimaryAgain) {
  phased_run run;
  redis_server primary(run.dir.path() / "primary", {.tcp = true});
  redis_server replica(run.dir.path() / "replica", {.tcp = true});
  ASSERT_TRUE(primary.start()) << primary.log();
  ASSERT_TRUE(replica.start()) << replica.log();
  const auto follow = [](redis_server& r, const redis_server& leader) {
    const std::string port = std::to_string(leader.port());
    return r.run({"REPLICAOF", "127.0.0.1", port}) &&
           eventually([&] { return r.info_text("master_link_status") == "up"; });
  };
  ASSERT_TRUE(follow(replica, primary)) << replica.log();
  run.write_config(primary.url());
  auto service = run.setup.start();
  ASSERT_TRUE(eventually([&] { return replica.length(stream_key).value_or(0) == 10; }))
      << service.log();

  // The replica takes over; the sink's server follows it.
  ASSERT_TRUE(replica.run({"REPLICAOF", "NO", "ONE"}));
  ASSERT_TRUE(follow(primary, replica)) << primary.log();
  run.open(2);
  ASSERT_TRUE(eventually([&] { return count_of(service.log(), unreachable) == 1; }))
      << service.log();
  EXPECT_THAT(service.log(),
              HasSubstr("XADD refused: READONLY You can't write against a read only replica."));
  EXPECT_EQ(primary.length(stream_key), 10);

  // And back.
  ASSERT_TRUE(primary.run({"REPLICAOF", "NO", "ONE"}));
  ASSERT_TRUE(follow(replica, primary)) << replica.log();
  run.open(3);
  ASSERT_TRUE(eventually([&] { return primary.length(stream_key).value_or(0) == 30; }))
      << service.log();
  EXPECT_EQ(ids_of(primary.entries(stream_key)), ids_for(1, 30));
  ASSERT_TRUE(eventually([&] { return replica.length(stream_key).value_or(0) == 30; }));
  ASSERT_TRUE(eventually([&] { return count_of(service.log(), reachable_again) == 1; }))
      << service.log();
  EXPECT_THAT(service.log(), Not(HasSubstr(out_of_order)));
  EXPECT_EQ(service.stop(SIGTERM, 10s), 0) << service.log();
}

// CLIENT PAUSE WRITE holds the sink's XADDs unanswered past its 5 s command
// time-out: one outage, a new connection that waits for the pause to end,
// and no entry lost or written twice (the held writes of the dropped
// connection are never run).
TEST(RedisServerFaults, ClientPauseLongerThanTheCommandTimeOutLosesAndRepeatsNothing) {
  phased_run run;
  redis_server redis(run.dir.path() / "redis");
  ASSERT_TRUE(redis.start()) << redis.log();
  run.write_config(redis.url());
  auto service = run.setup.start();
  ASSERT_TRUE(eventually([&] { return redis.length(stream_key).value_or(0) == 10; }))
      << service.log();

  ASSERT_TRUE(redis.run({"CLIENT", "PAUSE", "6500", "WRITE"}));
  run.open(2);
  ASSERT_TRUE(eventually([&] { return count_of(service.log(), unreachable) == 1; }))
      << service.log();
  EXPECT_THAT(service.log(), HasSubstr("no reply from Redis within the command time-out"));
  run.open(3);
  ASSERT_TRUE(eventually([&] { return redis.length(stream_key).value_or(0) == 30; }))
      << service.log();
  EXPECT_EQ(ids_of(redis.entries(stream_key)), ids_for(1, 30));
  ASSERT_TRUE(eventually([&] { return count_of(service.log(), reachable_again) == 1; }))
      << service.log();
  EXPECT_THAT(service.log(), Not(HasSubstr(out_of_order)));
  // Without min_replicas the sink asks for no replica and exports no gauge.
  EXPECT_EQ(run.metric("tidemark_translator_redis_replicas_acknowledged"), -1);
  EXPECT_EQ(service.stop(SIGTERM, 10s), 0) << service.log();
}

// With min_replicas = 1 the cursor file follows what a replica
// acknowledged: while the replica is away the sink goes on writing to the
// primary, but the delivered mark and the cursor stay where the replica
// left off, with one WARN and the gauge at 0; entries left unacknowledged
// when the connection goes are sent again; once the replica is back the
// cursor moves on.
TEST(RedisServerFaults, WithMinReplicasTheCursorWaitsForTheReplicaNotTheWrites) {
  phased_run run;
  redis_server primary(run.dir.path() / "primary", {.tcp = true});
  redis_server replica(run.dir.path() / "replica", {.tcp = true});
  ASSERT_TRUE(primary.start()) << primary.log();
  ASSERT_TRUE(replica.start()) << replica.log();
  const auto follow = [&] {
    const std::string port = std::to_string(primary.port());
    return replica.run({"REPLICAOF", "127.0.0.1", port}) &&
           eventually([&] { return replica.info_text("master_link_status") == "up"; });
  };
  ASSERT_TRUE(follow()) << replica.log();
  run.write_config(primary.url(), "min_replicas = 1\nreplica_timeout_ms = 200\n");
  auto service = run.setup.start();
  ASSERT_TRUE(eventually([&] { return run.cursor() == 10; })) << service.log();
  EXPECT_EQ(run.metric("tidemark_translator_redis_delivered_seq"), 10);
  EXPECT_EQ(run.metric("tidemark_translator_redis_replicas_acknowledged"), 1);

  ASSERT_TRUE(replica.run({"REPLICAOF", "NO", "ONE"}));
  run.open(2);
  ASSERT_TRUE(eventually([&] { return primary.length(stream_key).value_or(0) == 20; }))
      << service.log();
  constexpr std::string_view short_line =
      "Redis replicas fell short of min_replicas; the cursor waits for them";
  ASSERT_TRUE(eventually([&] { return count_of(service.log(), short_line) == 1; }))
      << service.log();
  EXPECT_THAT(service.log(), HasSubstr(std::string(short_line) + " acknowledged=0 min_replicas=1"));
  EXPECT_EQ(run.metric("tidemark_translator_redis_replicas_acknowledged"), 0);
  // Written, not acknowledged: nothing past frame 10 counts as delivered.
  EXPECT_EQ(run.metric("tidemark_translator_redis_delivered_seq"), 10);
  EXPECT_EQ(run.cursor(), 10);
  EXPECT_EQ(count_of(service.log(), unreachable), 0u) << service.log();

  // The connection goes while entries wait for the replica: they go again
  // on the next one, where the primary holds them, as resends; the cursor
  // still waits.
  ASSERT_TRUE(primary.run({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"}));
  ASSERT_TRUE(eventually([&] {
    return run.metric("tidemark_translator_redis_duplicates_skipped_total") == 10;
  })) << service.log();
  EXPECT_EQ(run.cursor(), 10);

  ASSERT_TRUE(follow()) << replica.log();
  run.open(3);
  ASSERT_TRUE(eventually([&] { return run.cursor() == 30; })) << service.log();
  EXPECT_EQ(count_of(service.log(), "Redis replicas acknowledge the writes again"), 1u)
      << service.log();
  EXPECT_EQ(run.metric("tidemark_translator_redis_delivered_seq"), 30);
  EXPECT_EQ(ids_of(primary.entries(stream_key)), ids_for(1, 30));
  ASSERT_TRUE(eventually([&] { return replica.length(stream_key).value_or(0) == 30; }));
  EXPECT_EQ(ids_of(replica.entries(stream_key)), ids_for(1, 30));
  EXPECT_EQ(count_of(service.log(), short_line), 1u) << service.log();
  EXPECT_THAT(service.log(), Not(HasSubstr(out_of_order)));
  EXPECT_EQ(service.stop(SIGTERM, 10s), 0) << service.log();
}

// Services that share a stream must publish the same events. The first to
// connect names its filters in the marker key beside the stream; one with
// other filters never writes to that stream, says why, and serves its
// socket as ever.
TEST(RedisServerFaults, AStreamWrittenWithOtherFiltersIsNeverWritten) {
  const std::string ours = "collections:app.bsky.feed.post;dids:*";
  struct row {
    const char* name;
    const char* marker;  // already in Redis; null: none
    bool writes;
  };
  const row rows[] = {
      {"the first writer", nullptr, true},
      {"the same filters", "collections:app.bsky.feed.post;dids:*", true},
      {"other filters", "collections:app.bsky.feed.like;dids:*", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    phased_run run(0);
    redis_server redis(run.dir.path() / "redis");
    ASSERT_TRUE(redis.start()) << redis.log();
    if (r.marker != nullptr) {
      ASSERT_TRUE(redis.run({"SET", "tidemark:events:filters", r.marker}));
    }
    run.write_config(redis.url(), "", "wanted_collections = [\"app.bsky.feed.post\"]\n");
    auto service = run.setup.start();
    auto subscriber = run.setup.subscribe(service);
    run.open(1);
    EXPECT_EQ(subscriber.read(10).size(), 10u) << service.log();
    constexpr std::string_view refused =
        "Redis stream is written with other filters; the sink stops writing to it";
    if (r.writes) {
      ASSERT_TRUE(eventually([&] { return redis.length(stream_key).value_or(0) == 10; }))
          << service.log();
      EXPECT_THAT(service.log(), Not(HasSubstr(refused)));
    } else {
      ASSERT_TRUE(eventually([&] { return count_of(service.log(), refused) == 1; }))
          << service.log();
      EXPECT_THAT(service.log(),
                  HasSubstr(std::string(refused) +
                            " stream=tidemark:events marker=tidemark:events:filters filters=" +
                            ours + " found=" + r.marker));
      EXPECT_EQ(redis.length(stream_key), 0);
      EXPECT_EQ(run.cursor(), -1);
    }
    auto conn = redis.connect();
    ASSERT_TRUE(conn);
    const auto marker = conn->command({"GET", "tidemark:events:filters"});
    ASSERT_TRUE(marker && marker->type == REDIS_REPLY_STRING);
    EXPECT_EQ(std::string(marker->str, marker->len), r.writes ? ours : r.marker);
    EXPECT_EQ(service.stop(SIGTERM, 10s), 0) << service.log();
  }
}

}  // namespace
}  // namespace tidemark::translator
