// The Redis sink through the real executable, a scripted upstream and a real
// redis-server that will not take what the sink sends: sequence numbers that
// run backwards or jump, an entry above Redis's bulk length limit, refusals
// that last (out of memory, a key of another type, no password, a server
// that speaks no Redis), a bus that overruns the sink while it retries, and
// the memory the sink adds to the bus's budget while Redis stands still.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <optional>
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

namespace fs = std::filesystem;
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
constexpr std::string_view gap_line = "the stream has a gap that a restart will fill";

std::string dropped(const std::string& reason) {
  return "tidemark_translator_events_dropped_total{reason=\"" + reason + "\"}";
}

// A commit frame with one post, `text` its text.
byte_vector post_frame(std::int64_t seq, const std::string& rkey, const std::string& text) {
  return testing::commit_of(seq,
                            {{"create", "app.bsky.feed.post/" + rkey, testing::post_record(text)}});
}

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

// The service with its Redis sink, fed by a scripted upstream, in a folder
// of its own.
struct sink_run {
  testing::temp_dir dir;
  testing::service_setup setup{dir.path()};
  testing::test_upstream upstream;

  void write_config(const std::string& redis_url, const std::string& translator_extra = "") const {
    setup.write_config(setup.config_text(upstream.url(),
                                         "cursor_flush_secs = 0\nreconnect_min_delay_ms = 50\n"
                                         "reconnect_max_delay_ms = 200\n" +
                                             translator_extra) +
                       "[translator.redis]\nurl = \"" + redis_url + "\"\nmaxlen = 0\n");
  }

  // The next upstream connection sends `frames`, then stays open until the
  // service hangs up.
  void serve(std::vector<byte_vector> frames) {
    upstream.expect([frames = std::move(frames)](testing::upstream_conn& conn) {
      for (const auto& frame : frames) {
        if (!conn.send_binary(frame)) return;
      }
      conn.read_until_end(600s);
    });
  }

  double metric(const std::string& series) const {
    return testing::metric_value(setup.metrics(), series).value_or(0);
  }
};

// Connections the sink opened: what the server counts, less the ones the test
// itself opens to ask.
class sink_connections {
 public:
  explicit sink_connections(const redis_server& redis)
      : redis_(redis), base_(redis.info_field("total_connections_received").value_or(0)) {}
  long long now() {
    ++asked_;
    return redis_.info_field("total_connections_received").value_or(0) - base_ - asked_;
  }

 private:
  const redis_server& redis_;
  long long base_;
  long long asked_ = 0;
};

// A server on a Unix socket that answers every connection with text no Redis
// client can read, then closes it.
class garbage_server {
 public:
  explicit garbage_server(fs::path path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 16) != 0) {
      throw std::runtime_error("garbage server: cannot listen");
    }
    thread_ = std::thread([this] {
      for (;;) {
        const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) return;
        ++accepted_;
        constexpr std::string_view reply = "HTTP/1.1 400 Bad Request\r\n\r\n";
        (void)::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(conn);
      }
    });
  }
  ~garbage_server() { stop(); }

  void stop() {
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    fd_ = -1;
    fs::remove(path_);
  }
  long long accepted() const { return accepted_; }

 private:
  fs::path path_;
  int fd_ = -1;
  std::atomic<long long> accepted_{0};
  std::thread thread_;
};

// A relay that rewinds its sequence numbers, or sends a few that Redis cannot
// order, must not pass for a resend: the stream keeps what it had, and every
// event it cannot take is logged, counted and never reported delivered.
// Entries that really are resent after a restart still count as duplicates.
TEST(RedisSinkOrder, EventsOutOfOrderAreLoggedCountedAndNotTakenForResends) {
  sink_run run;
  redis_server redis(run.dir.path() / "redis");
  ASSERT_TRUE(redis.start()) << redis.log();
  run.write_config(redis.url());

  std::vector<byte_vector> first;
  for (std::int64_t seq = 100; seq <= 199; ++seq) {
    first.push_back(post_frame(seq, "a" + std::to_string(seq), "first " + std::to_string(seq)));
  }
  run.serve(first);
  {
    auto service = run.setup.start();
    ASSERT_TRUE(eventually([&] { return redis.length(stream_key).value_or(0) == 100; }))
        << service.log();
    ASSERT_EQ(service.stop(SIGTERM, 10s), 0) << service.log();
  }

  // The cursor file behind the stream, as after a crash: the upstream sends
  // 151..199 again, then rewinds to 50 with new events, then sends sequence
  // numbers Redis cannot take (0, -5) or must put last (the largest).
  std::ofstream(run.setup.cursor_path()) << "150\n";
  constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
  std::vector<byte_vector> second(first.begin() + 51, first.end());
  for (std::int64_t seq = 50; seq <= 149; ++seq) {
    second.push_back(post_frame(seq, "b" + std::to_string(seq), "rewound " + std::to_string(seq)));
  }
  int late = 0;
  for (const std::int64_t seq :
       {std::int64_t{0}, std::int64_t{-5}, largest, std::int64_t{200}, std::int64_t{201}}) {
    second.push_back(post_frame(seq, "c" + std::to_string(++late), "late"));
  }
  run.serve(second);
  auto service = run.setup.start();

  // 100 rewound events, then 200 and 201 below the largest.
  ASSERT_TRUE(eventually([&] { return run.metric(dropped("redis_out_of_order")) == 102; }))
      << service.log();
  auto expected = ids_for(100, 199);
  expected.push_back(std::to_string(largest) + "-0");
  const auto entries = redis.entries(stream_key);
  ASSERT_EQ(ids_of(entries), expected);
  EXPECT_THAT(entries[0].event, HasSubstr("first 100"));
  EXPECT_EQ(run.metric("tidemark_translator_redis_duplicates_skipped_total"), 49);
  EXPECT_EQ(run.metric("tidemark_translator_redis_entries_written_total"), 1);

  // One ERROR per run of events out of order, with where it starts and the
  // stream's top.
  const std::string log = service.log();
  constexpr std::string_view line = "Redis entry ID not above the stream's top; skipped";
  EXPECT_EQ(count_of(log, line), 2u) << log;
  EXPECT_THAT(log, HasSubstr(std::string(line) + " seq=50 index=0 top=199-0"));
  EXPECT_THAT(
      log, HasSubstr(std::string(line) + " seq=200 index=0 top=" + std::to_string(largest) + "-0"));
  EXPECT_EQ(service.stop(SIGTERM, 10s), 0) << log;
}

// Redis hangs up on an argument above its proto-max-bulk-len: the sink skips
// that one entry, says which, and writes the rest without an outage.
TEST(RedisSinkRefusals, AnEntryRedisRefusesForItsSizeIsSkippedAndTheStreamGoesOn) {
  sink_run run;
  redis_server redis(run.dir.path() / "redis", {.extra = {"--proto-max-bulk-len", "1mb"}});
  ASSERT_TRUE(redis.start()) << redis.log();
  run.write_config(redis.url());
  std::vector<byte_vector> frames;
  for (std::int64_t seq = 1; seq <= 30; ++seq) {
    const std::string text =
        seq == 12 ? std::string(1536 * 1024, 'x') : "post " + std::to_string(seq);
    frames.push_back(post_frame(seq, "a" + std::to_string(seq), text));
  }
  run.serve(frames);
  auto service = run.setup.start();

  ASSERT_TRUE(eventually([&] {
    return run.metric("tidemark_translator_redis_delivered_seq") == 30;
  })) << service.log();
  auto expected = ids_for(1, 11);
  const auto rest = ids_for(13, 30);
  expected.insert(expected.end(), rest.begin(), rest.end());
  EXPECT_EQ(ids_of(redis.entries(stream_key)), expected);
  EXPECT_EQ(run.metric(dropped("redis_oversize")), 1);
  EXPECT_TRUE(eventually([&] { return fs::exists(run.setup.cursor_path()); }));
  const std::string log = service.log();
  EXPECT_EQ(count_of(log, "Redis refused an entry for its size; skipped id=12-0"), 1u) << log;
  EXPECT_EQ(count_of(log, unreachable), 0u) << log;
  EXPECT_EQ(service.stop(SIGTERM, 10s), 0) << log;
}

// Redis takes the connection and refuses every write, for as long as it
// lasts: one WARN for the whole outage, no "reachable again" until a write
// goes through, then everything arrives.
TEST(RedisSinkRefusals, ARefusalThatLastsIsOneOutageUntilAWriteGoesThrough) {
  struct refusal {
    const char* name;
    redis_server::options options;
    std::function<bool(redis_server&)> impose;  // empty: a server speaking no Redis instead
    std::function<bool(redis_server&)> clear;
  };
  const refusal rows[] = {
      {"out of memory",
       {},
       [](redis_server& r) {
         return r.run({"CONFIG", "SET", "maxmemory", "1"});
       },
       [](redis_server& r) {
         return r.run({"CONFIG", "SET", "maxmemory", "0"});
       }},
      {"a key of another type",
       {},
       [](redis_server& r) {
         return r.run({"SET", stream_key, "not a stream"});
       },
       [](redis_server& r) {
         return r.run({"DEL", stream_key});
       }},
      {"a password the sink does not send",
       {.password = "s3cret"},
       [](redis_server&) { return true; },
       [](redis_server& r) {
         const bool done = r.run({"CONFIG", "SET", "requirepass", ""});
         r.set_client_password("");
         return done;
       }},
      {"a server speaking no Redis", {}, {}, {}},
  };
  for (const refusal& row : rows) {
    SCOPED_TRACE(row.name);
    sink_run run;
    redis_server redis(run.dir.path() / "redis", row.options);
    std::optional<garbage_server> garbage;
    std::optional<sink_connections> redis_connections;
    if (row.impose) {
      ASSERT_TRUE(redis.start()) << redis.log();
      ASSERT_TRUE(row.impose(redis));
      redis_connections.emplace(redis);
    } else {
      garbage.emplace(redis.socket_path());
    }
    run.write_config(redis.url());
    std::vector<byte_vector> frames;
    for (std::int64_t seq = 1; seq <= 30; ++seq) {
      frames.push_back(post_frame(seq, "a" + std::to_string(seq), "post"));
    }
    run.serve(frames);
    auto service = run.setup.start();

    ASSERT_TRUE(eventually([&] {
      return (garbage ? garbage->accepted() : redis_connections->now()) >= 4;
    })) << service.log();
    ASSERT_TRUE(eventually([&] { return count_of(service.log(), unreachable) > 0; }));
    EXPECT_EQ(count_of(service.log(), unreachable), 1u) << service.log();
    EXPECT_EQ(count_of(service.log(), reachable_again), 0u) << service.log();
    EXPECT_EQ(run.metric("tidemark_translator_redis_entries_written_total"), 0);

    if (garbage) {
      garbage->stop();
      ASSERT_TRUE(redis.start()) << redis.log();
    } else {
      ASSERT_TRUE(row.clear(redis));
    }
    ASSERT_TRUE(eventually([&] { return redis.length(stream_key).value_or(0) == 30; }))
        << service.log();
    EXPECT_EQ(ids_of(redis.entries(stream_key)), ids_for(1, 30));
    EXPECT_TRUE(eventually([&] { return count_of(service.log(), reachable_again) == 1; }))
        << service.log();
    EXPECT_EQ(count_of(service.log(), unreachable), 1u) << service.log();
    EXPECT_EQ(service.stop(SIGTERM, 10s), 0) << service.log();
  }
}

// While the sink cannot write, the bus goes on: once it drops events the sink
// had yet to take, that is counted and logged at once, not when Redis is
// back.
TEST(RedisSinkRefusals, ABusThatOverrunsTheSinkIsReportedWhileItRetries) {
  struct row {
    const char* name;
    bool redis_up;  // up but out of memory; else absent
  };
  for (const row& r : {row{"Redis absent", false}, row{"Redis out of memory", true}}) {
    SCOPED_TRACE(r.name);
    sink_run run;
    redis_server redis(run.dir.path() / "redis");
    if (r.redis_up) {
      ASSERT_TRUE(redis.start()) << redis.log();
      ASSERT_TRUE(redis.run({"CONFIG", "SET", "maxmemory", "1"}));
    }
    run.write_config(redis.url(), "broadcast_buffer = 8\n");
    std::vector<byte_vector> frames;
    for (std::int64_t seq = 1; seq <= 100; ++seq) {
      frames.push_back(post_frame(seq, "a" + std::to_string(seq), "post"));
    }
    run.serve(frames);
    auto service = run.setup.start();

    ASSERT_TRUE(eventually([&] { return count_of(service.log(), gap_line) == 1; }))
        << service.log();
    // The first look may come while the upstream is still publishing; what
    // it drops after that is counted at the following looks.
    EXPECT_TRUE(eventually([&] { return run.metric(dropped("redis_lag")) >= 100 - 8 - 1; }))
        << service.log();
    EXPECT_EQ(run.metric("tidemark_translator_redis_entries_written_total"), 0);
    EXPECT_EQ(service.stop(SIGTERM, 10s), 0) << service.log();
  }
}

// Large events pile up on the bus while Redis is away, then Redis comes back
// but stands still (CLIENT PAUSE) while as much again arrives. What the sink
// holds beyond the bus, and hiredis's copy of what it sends, stay within its
// batch bound.
TEST(RedisSinkMemory, PeakStaysNearTheBusBudgetWhileRedisStandsStill) {
  constexpr std::size_t budget_mib = 128;
  constexpr std::size_t event_bytes = 2 << 20;
  constexpr std::int64_t per_phase = 55;  // 110 MB: the bus holds a phase whole
  sink_run run;
  redis_server redis(run.dir.path() / "redis");
  run.write_config(redis.url(),
                   "broadcast_buffer_bytes = " + std::to_string(budget_mib << 20) + "\n");
  const auto frames = [&](std::int64_t from) {
    std::vector<byte_vector> out;
    for (std::int64_t seq = from; seq < from + per_phase; ++seq) {
      out.push_back(post_frame(seq, "a" + std::to_string(seq),
                               std::string(event_bytes, static_cast<char>('a' + seq % 26))));
    }
    return out;
  };
  auto second = std::make_shared<std::vector<byte_vector>>(frames(1 + per_phase));
  run.upstream.expect([first = frames(1), second, &run](testing::upstream_conn& conn) {
    for (const auto& frame : first) {
      if (!conn.send_binary(frame)) return;
    }
    if (!run.upstream.wait_released()) return;
    for (const auto& frame : *second) {
      if (!conn.send_binary(frame)) return;
    }
    conn.read_until_end(600s);
  });
  // A small allocator quarantine, so that the peak shows the memory the
  // service holds rather than freed memory kept for checking.
  const char* asan = std::getenv("ASAN_OPTIONS");
  auto service = run.setup.start(
      {"ASAN_OPTIONS=" + (asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "") +
       "quarantine_size_mb=8:thread_local_quarantine_size_kb=256"});
  const auto cursor_at = [&](std::int64_t seq) {
    return eventually(
        [&] { return run.metric("tidemark_translator_cursor_seq") == static_cast<double>(seq); },
        120s);
  };
  ASSERT_TRUE(cursor_at(per_phase)) << service.log();
  const std::size_t before_redis_kib = testing::peak_rss_kib(service.pid());

  ASSERT_TRUE(redis.start()) << redis.log();
  ASSERT_TRUE(redis.run({"CLIENT", "PAUSE", "600000", "WRITE"}));
  run.upstream.release();
  ASSERT_TRUE(cursor_at(2 * per_phase)) << service.log();
  // The sink has sent what it took: Redis holds it unprocessed.
  ASSERT_TRUE(eventually([&] {
    return redis.info_field("total_net_input_bytes").value_or(0) >=
           static_cast<long long>(event_bytes);
  })) << service.log();

  const std::size_t peak_kib = testing::peak_rss_kib(service.pid());
  std::cout << "service peak RSS: " << before_redis_kib / 1024 << " MiB with the bus full, "
            << peak_kib / 1024 << " MiB after\n";
  // Beyond the first phase the bus may fill the rest of its budget (18 MiB);
  // the sink adds its batch bound twice (events the bus let go of, hiredis's
  // copy, which grows by reallocation while it is made), and the upstream a
  // message or two. A batch bounded only in entries takes the whole first
  // phase, some 110 MB, and its copy as much again.
  EXPECT_LT(peak_kib, before_redis_kib + (100u << 10)) << "the sink's batch is not bounded";
  redis.run({"CLIENT", "UNPAUSE"});
  EXPECT_EQ(service.stop(SIGTERM, 20s), 0) << service.log();
}

}  // namespace
}  // namespace tidemark::translator
