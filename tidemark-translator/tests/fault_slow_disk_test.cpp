// A cursor directory whose disk never finishes a sync until the test says
// so (a shim preloaded into the real executable holds every fsync there):
// subscribers are served all the while, and the cursor write of a session's
// end still lands before the next connection attempt.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <string_view>
#include <vector>

#include "support/service_harness.hpp"
#include "support/temp_dir.hpp"
#include "support/test_upstream.hpp"
#include "support/upstream_frames.hpp"
#include "tidemark/testing/frame_builder.hpp"

namespace tidemark::translator {
namespace {

namespace fs = std::filesystem;
namespace frames = tidemark::testing;
namespace support = tidemark::translator::testing;
using namespace std::chrono_literals;

using support::server_frame;

std::string binary_frame(const frames::byte_vector& payload) {
  return server_frame(0x82, {reinterpret_cast<const char*>(payload.data()), payload.size()});
}

// Commit frames `first` to `last`, each creating post "r<seq>", in one piece.
std::string commits(std::int64_t first, std::int64_t last) {
  std::string out;
  for (std::int64_t seq = first; seq <= last; ++seq) {
    out += binary_frame(
        support::commit_of(seq, {support::create_op("app.bsky.feed.post", "r" + std::to_string(seq))}));
  }
  return out;
}

// Up to `count` events, each arriving within `limit` of the one before.
// (The harness's read waits for good once the socket's time-out passes.)
std::vector<std::string> read_events(support::ipc_subscriber& subscriber, std::size_t count,
                                     std::chrono::milliseconds limit = 30s) {
  std::vector<std::string> events;
  while (events.size() < count) {
    pollfd ready{subscriber.fd(), POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(limit.count())) <= 0) break;
    auto one = subscriber.read(1);
    if (one.empty()) break;
    events.push_back(std::move(one.front()));
  }
  return events;
}

bool has_rkey(const std::string& event, std::int64_t seq) {
  return event.find("\"rkey\":\"r" + std::to_string(seq) + "\"") != std::string::npos;
}

// The service with the shim preloaded, the cursor's directory held.
class slow_disk : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(gate_);
    fs::create_directories(setup_.cursor_path().parent_path());
  }

  std::vector<std::string> env() const {
    const char* inherited = std::getenv("ASAN_OPTIONS");
    std::string asan = inherited != nullptr && *inherited != '\0' ? std::string(inherited) + ":" : "";
    return {"LD_PRELOAD=" TIDEMARK_FSYNC_GATE,
            "FSYNC_GATE_DIR=" + fs::canonical(setup_.cursor_path().parent_path()).string(),
            "FSYNC_GATE=" + gate_.string(),
            // The shim comes before the sanitizer's runtime in the list.
            "ASAN_OPTIONS=" + asan + "verify_asan_link_order=0"};
  }

  // A sync of the cursor's directory is waiting for the disk.
  bool disk_holds_a_sync() const {
    return fs::exists(gate_ / "held") && !support::read_file(gate_ / "held").empty();
  }
  void let_disk_go() const { support::write_file(gate_ / "open", ""); }

  support::temp_dir dir_;
  support::service_setup setup_{dir_.path()};
  fs::path gate_ = dir_ / "gate";
};

TEST_F(slow_disk, subscribers_are_served_while_the_cursor_waits_for_the_disk) {
  struct row {
    const char* name;
    const char* flush_secs;
    std::string end;  // how the upstream ends the first session
  };
  const row rows[] = {
      // Only the end writes, on a disk that holds it.
      {"an error frame, no periodic write", "3600",
       binary_frame(frames::error_frame("ConsumerTooSlow", "bye"))},
      // A periodic write is held first; the end's write waits behind it.
      {"a close frame, periodic writes", "0", server_frame(0x88, "\x03\xE8")},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    fs::remove(gate_ / "held");
    fs::remove(gate_ / "open");
    fs::remove(setup_.cursor_path());
    support::test_upstream upstream;
    std::promise<void> second_part;
    auto send_second_part = second_part.get_future();
    upstream.expect([&](support::upstream_conn& conn) {
      if (!upstream.wait_released()) return;
      conn.write_all(commits(1, 5));
      if (send_second_part.wait_for(60s) != std::future_status::ready) return;
      conn.write_all(commits(6, 10) + r.end);
      conn.read_until_end();
    });
    upstream.expect([](support::upstream_conn& conn) {
      conn.write_all(commits(11, 12));
      conn.read_until_end();
    });
    setup_.write_config(setup_.config_text(
        upstream.url("/subscribe"), std::string("cursor_flush_secs = ") + r.flush_secs +
                                        "\nreconnect_min_delay_ms = 100\n"));
    auto service = setup_.start(env());
    auto subscriber = setup_.subscribe(service);
    upstream.release();

    auto events = read_events(subscriber, 5);
    second_part.set_value();
    ASSERT_EQ(events.size(), 5u) << service.log();
    const bool held = support::eventually([&] { return disk_holds_a_sync(); });
    if (!held) let_disk_go();
    ASSERT_TRUE(held) << service.log();

    // While the disk holds the write: the rest of the session's events reach
    // the subscriber, a newcomer is taken in, and no next attempt is made.
    const auto rest = read_events(subscriber, 5);
    ASSERT_EQ(rest.size(), 5u) << service.log();
    EXPECT_TRUE(has_rkey(rest.back(), 10)) << rest.back();
    auto newcomer = setup_.subscribe(service);
    EXPECT_EQ(upstream.connections(), 1u);

    // Once the disk lets go, the next attempt asks for the session's last frame.
    let_disk_go();
    ASSERT_TRUE(support::eventually([&] { return upstream.requests().size() == 2; }))
        << service.log();
    EXPECT_EQ(upstream.requests()[1].target, "/subscribe?cursor=10");
    const auto next = read_events(subscriber, 2);
    ASSERT_EQ(next.size(), 2u) << service.log();
    EXPECT_TRUE(has_rkey(next.back(), 12)) << next.back();
    EXPECT_EQ(service.stop(SIGTERM), 0) << service.log();
  }
}

}  // namespace
}  // namespace tidemark::translator
