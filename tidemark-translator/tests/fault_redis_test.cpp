// The Redis sink through the real executable, a replay upstream and a real
// redis-server: every event in the stream byte-exact under its `<seq>-<index>`
// ID; Redis killed and restarted mid-stream; the service killed and
// restarted mid-stream; trimming; a password that never reaches the log;
// Redis absent at start; a stop while the sink hangs in its handshake; and a
// sink that fell behind the bus.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "capture_file.hpp"
#include "support/redis_server.hpp"
#include "support/service_harness.hpp"
#include "support/temp_dir.hpp"
#include "tidemark/firehose_frame.hpp"
#include "tidemark/testing/realistic_stream.hpp"

namespace tidemark::translator {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::child_process;
using testing::count_of;
using testing::eventually;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::redis_server;
using testing::service_setup;
using testing::stream_entry;
using testing::temp_dir;

constexpr const char* stream_key = "tidemark:events";

class redis_sink_faults : public ::testing::Test {
 protected:
  // Writes a capture of `count` generated frames and notes the entry ID of
  // every event they carry, in stream order.
  void make_capture(std::size_t count) {
    tidemark::capture::capture_writer out(dir_ / "frames.capture");
    for (const auto& frame : tidemark::testing::realistic_frames(41, count)) {
      out.append(frame);
      auto decoded = tidemark::decode::decode_frame(frame, 0);
      if (!decoded || !decoded->seq) continue;
      for (std::size_t i = 0; i < decoded->events.size(); ++i) {
        expected_ids_.push_back(std::to_string(*decoded->seq) + "-" + std::to_string(i));
      }
    }
    out.flush();
  }

  child_process start_replay(std::vector<std::string> extra = {}) const {
    return testing::start_replay(dir_ / "frames.capture", replay_port_, dir_ / "replay.log",
                                 std::move(extra));
  }

  void write_config(const std::string& redis_url, const std::string& redis_extra = "",
                    const std::string& translator_extra = "") const {
    setup_.write_config(
        setup_.config_text("ws://127.0.0.1:" + std::to_string(replay_port_) + "/subscribe",
                           "cursor_flush_secs = 0\nreconnect_min_delay_ms = 50\n"
                           "reconnect_max_delay_ms = 200\n" +
                               translator_extra) +
        "[translator.redis]\nurl = \"" + redis_url + "\"\n" + redis_extra);
  }

  static std::vector<std::string> ids_of(const std::vector<stream_entry>& entries) {
    std::vector<std::string> ids;
    for (const auto& e : entries) ids.push_back(e.id);
    return ids;
  }

  // Waits until the stream holds `count` entries.
  static bool stream_reaches(const redis_server& redis, std::size_t count,
                             std::chrono::seconds limit = 60s) {
    return eventually(
        [&] { return redis.length(stream_key).value_or(0) >= static_cast<long long>(count); },
        limit);
  }

  std::optional<std::int64_t> cursor() const {
    const std::string text = testing::read_file(setup_.cursor_path());
    if (text.empty()) return std::nullopt;
    return std::stoll(text);
  }

  temp_dir dir_;
  service_setup setup_{dir_.path()};
  unsigned short replay_port_ = testing::free_tcp_port();
  std::vector<std::string> expected_ids_;
};

TEST_F(redis_sink_faults, every_event_arrives_byte_exact_under_its_frame_and_index) {
  make_capture(120);
  redis_server redis(dir_ / "redis");
  ASSERT_TRUE(redis.start()) << redis.log();
  write_config(redis.url(), "maxlen = 0\n");
  auto service = setup_.start();
  auto subscriber = setup_.subscribe(service);
  auto replay = start_replay();

  const auto received = subscriber.read(expected_ids_.size());
  ASSERT_EQ(received.size(), expected_ids_.size()) << service.log();
  ASSERT_TRUE(stream_reaches(redis, expected_ids_.size())) << service.log();
  const auto entries = redis.entries(stream_key);
  ASSERT_EQ(ids_of(entries), expected_ids_);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    ASSERT_EQ(entries[i].event, received[i]) << "entry " << entries[i].id;
  }
  // Redis holds every frame, and says so; the cursor file never passes it.
  const std::int64_t last_seq = std::stoll(expected_ids_.back());
  ASSERT_TRUE(eventually([&] {
    return testing::metric_value(setup_.metrics(), "tidemark_translator_redis_delivered_seq") ==
           last_seq;
  })) << service.log();
  EXPECT_LE(cursor().value_or(0), last_seq);
  const auto text = setup_.metrics();
  EXPECT_EQ(testing::metric_value(text, "tidemark_translator_redis_entries_written_total"),
            expected_ids_.size());
  EXPECT_EQ(testing::metric_value(text, "tidemark_translator_redis_connected"), 1);
  EXPECT_EQ(service.stop(SIGTERM, 10s), 0) << service.log();
}

// The tail tool prints the stream as it prints the socket: one event text
// per line; from a firehose cursor it starts with the frame after it.
TEST_F(redis_sink_faults, tail_follows_the_stream_from_the_start_or_from_a_cursor) {
  make_capture(80);
  redis_server redis(dir_ / "redis");
  ASSERT_TRUE(redis.start()) << redis.log();
  write_config(redis.url());
  auto service = setup_.start();
  auto replay = start_replay();
  ASSERT_TRUE(stream_reaches(redis, expected_ids_.size())) << service.log();
  const auto entries = redis.entries(stream_key);

  const auto tail = [&](const std::string& from, std::size_t count) {
    const auto out_path = dir_ / ("tail-" + from + ".out");
    child_process process({(testing::bin_dir() / "tidemark-tail").string(), "--redis", redis.url(),
                           "--from", from, "--count", std::to_string(count)},
                          dir_ / "tail.log", {}, out_path);
    EXPECT_EQ(process.wait_exit(30s), 0) << process.log();
    std::vector<std::string> lines;
    std::istringstream in(testing::read_file(out_path));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  };

  std::vector<std::string> all;
  for (const auto& e : entries) all.push_back(e.event);
  EXPECT_EQ(tail("0", all.size()), all);

  // Resuming after the frame of the 10th entry: the next frame's first event.
  const std::string cursor = entries[9].id.substr(0, entries[9].id.find('-'));
  std::size_t first = 10;
  while (entries[first].id.starts_with(cursor + "-")) ++first;
  const std::vector<std::string> rest(all.begin() + static_cast<std::ptrdiff_t>(first), all.end());
  EXPECT_EQ(tail(cursor, rest.size()), rest);
  EXPECT_EQ(service.stop(SIGTERM, 10s), 0) << service.log();
}

TEST_F(redis_sink_faults, redis_killed_mid_stream_and_restarted_leaves_the_stream_complete) {
  make_capture(400);
  // An fsync-always append-only file: what Redis acknowledged survives the
  // kill, as it would for an operator who asks Redis for durability.
  redis_server redis(dir_ / "redis", {.append_only = true});
  ASSERT_TRUE(redis.start()) << redis.log();
  write_config(redis.url());
  auto service = setup_.start();
  auto replay = start_replay({"--rate", "150"});

  ASSERT_TRUE(stream_reaches(redis, 40)) << service.log();
  redis.kill();
  ASSERT_TRUE(eventually([&] {
    return service.log().find("Redis unreachable, retrying with backoff") != std::string::npos;
  })) << service.log();
  ASSERT_TRUE(redis.start()) << redis.log();

  ASSERT_TRUE(stream_reaches(redis, expected_ids_.size())) << service.log();
  EXPECT_EQ(ids_of(redis.entries(stream_key)), expected_ids_);
  const auto log = service.log();
  EXPECT_EQ(count_of(log, "Redis unreachable, retrying with backoff"), 1u) << log;
  EXPECT_THAT(log, HasSubstr("Redis reachable again"));
  EXPECT_THAT(log, Not(HasSubstr("gap")));
  // What the sink sent again after the crash is a resend, not an event out
  // of order.
  EXPECT_THAT(log, Not(HasSubstr("not above the stream's top")));
  EXPECT_EQ(service.stop(SIGTERM, 10s), 0) << log;
}

// The worst moment for a crash: Redis is away, the upstream has gone on, and
// the service is killed. The cursor file must not have passed what Redis
// held, and the next start fills the stream from there.
TEST_F(redis_sink_faults, service_killed_while_redis_is_away_resumes_where_redis_stopped) {
  make_capture(400);
  // An fsync-always append-only file: after the kill Redis comes back with
  // exactly what it acknowledged.
  redis_server redis(dir_ / "redis", {.append_only = true});
  ASSERT_TRUE(redis.start()) << redis.log();
  write_config(redis.url());
  auto replay = start_replay({"--rate", "150"});
  {
    auto service = setup_.start();
    ASSERT_TRUE(stream_reaches(redis, 40)) << service.log();
    redis.kill();
    const std::int64_t later_seq = std::stoll(expected_ids_[expected_ids_.size() / 2]);
    ASSERT_TRUE(eventually([&] {
      return testing::metric_value(setup_.metrics(), "tidemark_translator_cursor_seq")
                 .value_or(0) >= static_cast<double>(later_seq);
    })) << service.log();
    service.kill();
  }
  ASSERT_TRUE(redis.start()) << redis.log();
  // Every frame up to the cursor left behind is in Redis whole.
  const auto cursor_left = cursor();
  ASSERT_TRUE(cursor_left.has_value());
  const auto ids = ids_of(redis.entries(stream_key));
  const std::set<std::string> held(ids.begin(), ids.end());
  for (const auto& id : expected_ids_) {
    if (std::stoll(id) > *cursor_left) break;
    ASSERT_TRUE(held.count(id)) << id << " missing, cursor " << *cursor_left;
  }

  auto service = setup_.start();
  ASSERT_TRUE(stream_reaches(redis, expected_ids_.size())) << service.log();
  EXPECT_EQ(ids_of(redis.entries(stream_key)), expected_ids_);
  EXPECT_THAT(service.log(), Not(HasSubstr("not above the stream's top")));
  EXPECT_EQ(service.stop(SIGTERM, 10s), 0) << service.log();
}

TEST_F(redis_sink_faults, maxlen_trims_the_stream_to_about_its_length) {
  make_capture(300);
  // Small stream nodes, so that approximate trimming lands close to maxlen.
  redis_server redis(dir_ / "redis", {.extra = {"--stream-node-max-entries", "10"}});
  ASSERT_TRUE(redis.start()) << redis.log();
  write_config(redis.url(), "stream = \"firehose:trimmed\"\nmaxlen = 50\n");
  auto service = setup_.start();
  auto replay = start_replay();

  // The newest entry is the last event; the stream holds about 50 of them.
  ASSERT_TRUE(eventually(
      [&] {
        const auto entries = redis.entries("firehose:trimmed");
        return !entries.empty() && entries.back().id == expected_ids_.back();
      },
      60s))
      << service.log();
  const auto length = redis.length("firehose:trimmed").value_or(-1);
  EXPECT_GE(length, 50);
  EXPECT_LE(length, 60);
  EXPECT_LT(static_cast<std::size_t>(length), expected_ids_.size());
  EXPECT_EQ(redis.length(stream_key), 0);
  EXPECT_EQ(service.stop(SIGTERM, 10s), 0) << service.log();
}

TEST_F(redis_sink_faults, password_comes_from_the_environment_and_never_reaches_the_log) {
  make_capture(60);
  const std::string password = "s3cret-Pa55word";
  redis_server redis(dir_ / "redis", {.password = password});
  ASSERT_TRUE(redis.start()) << redis.log();
  write_config(redis.url());
  auto replay = start_replay();
  {
    // A wrong password: the sink keeps trying, the service keeps serving,
    // and no cursor is written since Redis holds nothing.
    auto service = setup_.start({"TIDEMARK_REDIS_PASSWORD=wrong-" + password});
    ASSERT_TRUE(eventually([&] {
      return service.log().find("Redis unreachable, retrying with backoff") != std::string::npos;
    })) << service.log();
    EXPECT_TRUE(eventually([&] {
      return testing::metric_value(setup_.metrics(),
                                   "tidemark_translator_events_emitted_total{kind=\"commit\"}")
          .has_value();
    })) << service.log();
    EXPECT_EQ(service.stop(SIGTERM, 10s), 0);
    const auto log = service.log();
    EXPECT_THAT(log, HasSubstr("AUTH refused"));
    EXPECT_THAT(log, Not(HasSubstr(password)));
    EXPECT_FALSE(fs::exists(setup_.cursor_path())) << log;
  }

  auto service = setup_.start({"TIDEMARK_REDIS_PASSWORD=" + password});
  ASSERT_TRUE(stream_reaches(redis, expected_ids_.size())) << service.log();
  EXPECT_EQ(ids_of(redis.entries(stream_key)), expected_ids_);
  EXPECT_EQ(service.stop(SIGTERM, 10s), 0);
  EXPECT_THAT(service.log(), Not(HasSubstr(password)));
}

TEST_F(redis_sink_faults, redis_absent_at_start_subscribers_served_and_the_sink_catches_up) {
  make_capture(150);
  redis_server redis(dir_ / "redis");
  write_config(redis.url());
  auto service = setup_.start();
  auto subscriber = setup_.subscribe(service);
  auto replay = start_replay();

  EXPECT_EQ(subscriber.read(expected_ids_.size()).size(), expected_ids_.size()) << service.log();
  // The log writer's thread may not have written the line yet.
  EXPECT_TRUE(eventually([&] {
    return count_of(service.log(), "Redis unreachable, retrying with backoff") > 0;
  })) << service.log();
  EXPECT_EQ(testing::metric_value(setup_.metrics(), "tidemark_translator_redis_connected"), 0);
  // Redis holds nothing yet, so neither does the cursor file.
  EXPECT_FALSE(fs::exists(setup_.cursor_path()));

  ASSERT_TRUE(redis.start()) << redis.log();
  ASSERT_TRUE(stream_reaches(redis, expected_ids_.size())) << service.log();
  EXPECT_EQ(ids_of(redis.entries(stream_key)), expected_ids_);
  // The log writer's thread may not have written the line yet.
  EXPECT_TRUE(eventually([&] { return count_of(service.log(), "Redis reachable again") > 0; }))
      << service.log();
  EXPECT_EQ(service.stop(SIGTERM, 10s), 0) << service.log();
}

// A Redis that takes the connection and never answers holds up only the
// sink's own thread: subscribers get every event, and the service still
// stops on SIGTERM with the sink blocked in a read.
TEST_F(redis_sink_faults, a_redis_that_never_answers_holds_up_nothing_else) {
  make_capture(150);
  const auto socket_path = dir_ / "silent.sock";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 16), 0);  // connections wait in the backlog, unanswered
  write_config("unix://" + socket_path.string());
  auto service = setup_.start();
  auto subscriber = setup_.subscribe(service);
  auto replay = start_replay();

  EXPECT_EQ(subscriber.read(expected_ids_.size()).size(), expected_ids_.size()) << service.log();
  EXPECT_EQ(setup_.health(), 200);
  EXPECT_EQ(service.stop(SIGTERM, 20s), 0) << service.log();
  ::close(listener);
}

// SIGTERM while the sink waits in its handshake (AUTH to a Redis that took
// the connection and never answers, for as long as the command time-out
// allows): stopping cuts it short, the service exits at once with status 0.
TEST_F(redis_sink_faults, sigterm_ends_the_service_while_the_sink_hangs_in_its_handshake) {
  make_capture(10);
  const auto socket_path = dir_ / "silent.sock";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  write_config("unix://" + socket_path.string());
  auto service = setup_.start({"TIDEMARK_REDIS_PASSWORD=never-checked"});
  // The sink's connection waits in the backlog: its AUTH is sent, unread.
  pollfd pending{listener, POLLIN, 0};
  ASSERT_EQ(::poll(&pending, 1, 10000), 1) << service.log();
  ASSERT_TRUE(service.wait_watching_stop_signals());

  // Well within the 5 s command time-out that the AUTH would otherwise wait.
  EXPECT_EQ(service.stop(SIGTERM, 4s), 0) << service.log();
  EXPECT_THAT(service.log(), Not(HasSubstr("never-checked")));
  ::close(listener);
}

TEST_F(redis_sink_faults, a_sink_behind_the_bus_stops_writing_and_a_restart_fills_the_gap) {
  make_capture(200);
  redis_server redis(dir_ / "redis");
  write_config(redis.url(), "", "broadcast_buffer = 8\n");
  auto replay = start_replay();
  {
    // Redis is away while the whole capture passes a bus of 8 events.
    auto service = setup_.start();
    ASSERT_TRUE(eventually([&] {
      return service.log().find("Redis unreachable, retrying with backoff") != std::string::npos;
    })) << service.log();
    ASSERT_TRUE(eventually([&] {
      return testing::metric_value(setup_.metrics(), "tidemark_translator_cursor_seq") ==
             std::stoll(expected_ids_.back());
    })) << service.log();
    ASSERT_TRUE(redis.start()) << redis.log();
    ASSERT_TRUE(eventually([&] {
      return service.log().find("the stream has a gap that a restart will fill") !=
             std::string::npos;
    })) << service.log();
    EXPECT_GT(
        testing::metric_value(setup_.metrics(),
                              "tidemark_translator_events_dropped_total{reason=\"redis_lag\"}")
            .value_or(0),
        0);
    EXPECT_TRUE(service.running()) << service.log();
    EXPECT_EQ(service.stop(SIGTERM, 10s), 0);
  }
  // Whatever the sink wrote before it stopped, the next start, with a bus
  // that holds the stream, fills it in order from where Redis held every
  // frame.
  write_config(redis.url());
  auto service = setup_.start();
  ASSERT_TRUE(stream_reaches(redis, expected_ids_.size())) << service.log();
  EXPECT_EQ(ids_of(redis.entries(stream_key)), expected_ids_);
  EXPECT_EQ(service.stop(SIGTERM, 10s), 0) << service.log();
}

}  // namespace
}  // namespace tidemark::translator
