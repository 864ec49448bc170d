// Faults around the shell and the event bus, through the real executable: a
// subscriber that stops reading while large events flow must pin a bounded
// backlog (and cost no other subscriber an event); a failed task must exit
// with a failure status; a bus that cannot be allocated is a start-up error;
// start-up adapts to the process's descriptor limit and allowed CPUs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "capture_file.hpp"
#include "support/scoped_env.hpp"
#include "support/service_harness.hpp"
#include "support/temp_dir.hpp"
#include "tidemark/event_json.hpp"
#include "tidemark/firehose_frame.hpp"
#include "tidemark/testing/frame_builder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tidemark::translator::testing;
using ::testing::HasSubstr;
using tidemark::testing::byte_vector;
using tidemark::testing::cbor;

// ASAN_OPTIONS for a child: this process's options with `extra` appended,
// later options winning.
std::string asan_options_with(const std::string& extra) {
  const char* current = ::getenv("ASAN_OPTIONS");
  return (current != nullptr && *current != '\0' ? std::string(current) + ":" : "") + extra;
}

// The service's events up to their receipt time, then from after it: the one
// part of an event that depends on when it was received.
std::string without_time(std::string_view json) {
  constexpr std::string_view key = "\"time_us\":";
  const auto at = json.find(key);
  if (at == std::string_view::npos) return std::string(json);
  auto end = at + key.size();
  while (end < json.size() && (json[end] == '-' || (json[end] >= '0' && json[end] <= '9'))) ++end;
  return std::string(json.substr(0, at + key.size())) + std::string(json.substr(end));
}

// A commit frame with one post whose text is `text_bytes` long.
byte_vector big_post_frame(std::int64_t seq, std::size_t text_bytes) {
  tidemark::testing::commit_contents commit;
  commit.seq = seq;
  commit.repo = "did:plc:bigposter" + std::to_string(seq % 10);
  commit.ops.push_back(
      {"create", "app.bsky.feed.post/3kbig" + std::to_string(seq),
       cbor::dag_map({{"$type", "app.bsky.feed.post"},
                      {"text", std::string(text_bytes, static_cast<char>('a' + seq % 26))},
                      {"createdAt", "2024-01-02T03:04:05.123Z"}})});
  return tidemark::testing::commit_frame(commit);
}

// Starts the service of `setup` in `slot`: a child process does not move.
void start_service(std::optional<child_process>& slot, const service_setup& setup) {
  slot.emplace(std::vector<std::string>{(bin_dir() / "tidemark-translator").string(), "--config",
                                        setup.config_path().string()},
               setup.log_path());
}

std::size_t count_in_log(const child_process& service, std::string_view text) {
  return count_of(service.log(), text);
}

// A subscriber that stops reading while about 200 MB of events flow: the bus
// drops what it cannot hold for it, so the service's peak memory stays far
// below what the stream carried; a subscriber that reads gets every event in
// order; and once the stuck one reads again it is told how many it lost,
// which the lag counter shows.
TEST(FaultShell, StuckSubscriberPinsABoundedBacklog) {
  constexpr int frames = 50;
  constexpr std::size_t text_bytes = 200 * 1024;
  constexpr int events = 1000;  // about 200 MB through the service

  temp_dir dir;
  std::vector<std::string> expected;
  {
    tidemark::capture::capture_writer capture(dir / "big.capture");
    for (int i = 0; i < frames; ++i) {
      const byte_vector frame = big_post_frame(1000 + i, text_bytes);
      capture.append(frame);
      auto decoded = tidemark::decode::decode_frame(frame, 0);
      ASSERT_TRUE(decoded);
      ASSERT_EQ(decoded->events.size(), 1u);
      auto json = tidemark::ipc::event_to_json(decoded->events[0]);
      ASSERT_TRUE(json);
      expected.push_back(without_time(*json));
    }
    capture.flush();
  }

  const unsigned short upstream_port = free_tcp_port();
  service_setup setup{dir.path()};
  // The backlog the stuck subscriber may pin: 16 MiB of events, far below the
  // 10,000 events of about 200 KB (2 GB) the capacity alone would allow.
  setup.write_config(
      setup.config_text("ws://127.0.0.1:" + std::to_string(upstream_port) + "/subscribe",
                        "broadcast_buffer_bytes = 16777216\n"
                        "reconnect_min_delay_ms = 50\nreconnect_max_delay_ms = 200\n"));
  // A small allocator quarantine, so that the peak shows the memory the
  // service holds rather than freed memory kept for checking.
  std::optional<child_process> service;
  {
    scoped_env asan("ASAN_OPTIONS",
                    asan_options_with("quarantine_size_mb=8:thread_local_quarantine_size_kb=256"));
    start_service(service, setup);
  }
  // The socket file appears at bind, a moment before the listen: connect
  // once the service says it listens.
  ASSERT_TRUE(eventually([&] { return count_in_log(*service, "IPC socket listening") == 1; }))
      << service->log();

  ipc_subscriber stuck(setup.socket_path());
  ipc_subscriber reader(setup.socket_path());
  ASSERT_TRUE(stuck.connected() && reader.connected());
  ASSERT_TRUE(eventually([&] { return count_in_log(*service, "IPC subscriber connected") == 2; }))
      << service->log();

  // 50 frames/s, 10 MB/s: the reading subscriber, a sanitized test thread,
  // must never fall 16 MiB (about 80 events) behind, also on a loaded
  // machine, where at twice the rate it sometimes did.
  child_process replay(
      {(bin_dir() / "tidemark-replay").string(), "serve", (dir / "big.capture").string(),
       "--listen", "127.0.0.1:" + std::to_string(upstream_port), "--loop", "--rate", "50"},
      dir / "replay.log");

  for (int i = 0; i < events; ++i) {
    const auto got = reader.read(1);
    ASSERT_EQ(got.size(), 1u) << "event " << i << "\n" << service->log();
    ASSERT_EQ(without_time(got[0]), expected[i % frames]) << "event " << i;
  }
  const std::size_t peak_kib = peak_rss_kib(service->pid());
  std::cout << "service peak RSS: " << peak_kib / 1024 << " MiB\n";
  EXPECT_LT(peak_kib, 150u * 1024) << "the stuck subscriber's backlog is not bounded";
  EXPECT_EQ(count_in_log(*service, "IPC subscriber lagged"), 0u) << service->log();

  // Reading again, the stuck subscriber gets what was already on its way,
  // then the lag notice, then the oldest events still held.
  EXPECT_EQ(stuck.read(20).size(), 20u);
  const std::string lag_series = "tidemark_translator_events_dropped_total{reason=\"ipc_lag\"}";
  std::optional<double> lost;
  EXPECT_TRUE(eventually([&] {
    lost = metric_value(http_request(setup.metrics_port, "/metrics").body, lag_series);
    return lost.has_value();
  })) << service->log();
  EXPECT_GT(lost.value_or(0), 500);
  EXPECT_GE(count_in_log(*service, "IPC subscriber lagged"), 1u);

  replay.kill();
  EXPECT_EQ(service->stop(SIGTERM), 0) << service->log();
}

// A task that ends with an error stops the service with status 1, so that a
// supervisor restarting the service on failure brings it back.
TEST(FaultShell, TaskEndingWithAnErrorExitsWithFailure) {
  temp_dir dir;
  service_setup setup{dir.path()};
  std::string config = setup.config_text("ws://127.0.0.1:1/");
  const std::string socket = setup.socket_path().string();
  config.replace(config.find(socket), socket.size(), (dir / "missing" / "events.sock").string());
  setup.write_config(config);

  child_process service = setup.start();
  EXPECT_EQ(service.wait_exit(), 1) << service.log();
  EXPECT_THAT(service.log(), HasSubstr("ERROR tidemark_translator: task exited with error "
                                       "task=\"ipc_server\" err="));
}

// A ring the system will not give memory for ends start-up with an error
// naming the event bus, not with an abort.
TEST(FaultShell, EventBusThatCannotBeAllocatedIsAStartupError) {
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "limits the allocator through AddressSanitizer's options";
#endif
  temp_dir dir;
  service_setup setup{dir.path()};
  // 4194304 events with the default byte budget take 4194304 slots.
  setup.write_config(setup.config_text("ws://127.0.0.1:1/", "broadcast_buffer = 4194304\n"));
  std::optional<child_process> service;
  {
    scoped_env asan("ASAN_OPTIONS",
                    asan_options_with("allocator_may_return_null=1:max_allocation_size_mb=16"));
    start_service(service, setup);
  }
  EXPECT_EQ(service->wait_exit(), 1) << service->log();
  const std::string log = service->log();
  EXPECT_THAT(log, HasSubstr("Error: create the event bus\n\nCaused by:\n    cannot allocate "));
  EXPECT_THAT(log, HasSubstr(" event slots of 32 bytes: out of memory\n"));
  EXPECT_EQ(count_of(log, "IPC socket listening"), 0u);
}

// The soft and hard "Max open files" limits of a process.
std::pair<std::string, std::string> open_file_limits(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(limits, line);) {
    if (line.rfind("Max open files", 0) == 0) {
      std::istringstream fields(line.substr(14));
      std::string soft, hard;
      fields >> soft >> hard;
      return {soft, hard};
    }
  }
  return {};
}

// Started with a low soft descriptor limit and one allowed CPU, the service
// raises the soft limit to the hard one and runs one worker thread.
TEST(FaultShell, StartUpRaisesTheDescriptorLimitAndFollowsTheAllowedCpus) {
  temp_dir dir;
  service_setup setup{dir.path()};
  setup.write_config(setup.config_text("ws://127.0.0.1:1/", "",
                                       "[logging]\nlevel = \"tidemark_translator=debug\"\n"));

  rlimit saved_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_limit), 0);
  cpu_set_t saved_cpus;
  ASSERT_EQ(::sched_getaffinity(0, sizeof saved_cpus, &saved_cpus), 0);
  int first_cpu = 0;
  while (!CPU_ISSET(first_cpu, &saved_cpus)) ++first_cpu;

  // The child inherits both; this process gets its own back at once.
  rlimit low = saved_limit;
  low.rlim_cur = std::min<rlim_t>(64, saved_limit.rlim_max);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first_cpu, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  std::optional<child_process> service;
  try {
    start_service(service, setup);
  } catch (...) {
  }
  ::setrlimit(RLIMIT_NOFILE, &saved_limit);
  ::sched_setaffinity(0, sizeof saved_cpus, &saved_cpus);
  ASSERT_TRUE(service);

  ASSERT_TRUE(eventually([&] { return count_in_log(*service, "event bus created") == 1; }))
      << service->log();
  const auto [soft, hard] = open_file_limits(service->pid());
  EXPECT_EQ(soft, hard);
  EXPECT_EQ(soft, std::to_string(saved_limit.rlim_max));
  EXPECT_THAT(service->log(), HasSubstr("tidemark_translator: runtime started workers=1\n"));
  EXPECT_EQ(service->stop(SIGTERM), 0) << service->log();
}

}  // namespace
