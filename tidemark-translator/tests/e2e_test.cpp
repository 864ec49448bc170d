// End-to-end: the replay upstream serves generated frames, the real service
// translates them, and subscribers read the IPC socket. Every event must
// arrive byte-exact and in order, over ws and wss; a start resumes after the
// cursor file's sequence number; SIGTERM mid-stream keeps what subscribers
// already received intact and leaves a valid cursor file.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "capture_file.hpp"
#include "support/service_harness.hpp"
#include "support/temp_dir.hpp"
#include "tidemark/event_json.hpp"
#include "tidemark/firehose_frame.hpp"
#include "tidemark/testing/realistic_stream.hpp"

namespace {

namespace fs = std::filesystem;
namespace support = tidemark::translator::testing;

// The event text with its receipt time replaced, since that is the one part
// of an event that depends on when it was received.
std::string without_time(std::string_view json) {
  static const std::regex time_us("^(\\{\"did\":\"[^\"]*\",\"time_us\":)-?[0-9]+");
  return std::regex_replace(std::string(json), time_us, "$10",
                            std::regex_constants::format_first_only);
}

struct expected_stream {
  std::vector<std::string> events;       // JSON texts without receipt time, in order
  std::vector<std::int64_t> frame_seqs;  // seq of each frame
  std::vector<std::size_t> first_event;  // index in `events` of each frame's first event
};

expected_stream expected_for(const std::vector<tidemark::testing::byte_vector>& frames) {
  expected_stream out;
  for (const auto& frame : frames) {
    out.first_event.push_back(out.events.size());
    auto decoded = tidemark::decode::decode_frame(frame, 0);
    if (!decoded) {
      out.frame_seqs.push_back(-1);
      continue;
    }
    out.frame_seqs.push_back(decoded->seq.value_or(-1));
    for (const auto& event : decoded->events) {
      auto json = tidemark::ipc::event_to_json(event);
      if (json) out.events.push_back(without_time(*json));
    }
  }
  return out;
}

// Reads `count` events from `subscriber` as read() does, without their
// receipt times.
std::vector<std::string> read_events(support::ipc_subscriber& subscriber, std::size_t count) {
  auto events = subscriber.read(count);
  for (auto& event : events) event = without_time(event);
  return events;
}

class end_to_end : public ::testing::Test {
 protected:
  void SetUp() override {
    frames_ = tidemark::testing::realistic_frames(11, 300);
    tidemark::capture::capture_writer out(capture_path());
    for (const auto& f : frames_) out.append(f);
    out.flush();
    expected_ = expected_for(frames_);
  }

  fs::path capture_path() const { return dir_ / "frames.capture"; }
  fs::path cursor_path() const { return setup_.cursor_path(); }

  support::child_process start_service(const std::string& scheme, const std::string& host,
                                       std::vector<std::string> env = {}) const {
    setup_.write_config(setup_.config_text(
        scheme + "://" + host + ":" + std::to_string(port_) + "/subscribe",
        "cursor_flush_secs = 0\nreconnect_min_delay_ms = 50\nreconnect_max_delay_ms = 200\n",
        "[logging]\nlevel = \"info\"\nformat = \"json\"\n"));
    return setup_.start(std::move(env));
  }

  support::child_process start_replay(std::vector<std::string> extra) const {
    return support::start_replay(capture_path(), port_, dir_ / "replay.log", std::move(extra));
  }

  std::optional<std::string> cursor_file() const {
    if (!fs::exists(cursor_path())) return std::nullopt;
    return support::read_file(cursor_path());
  }

  support::temp_dir dir_;
  support::service_setup setup_{dir_.path()};
  unsigned short port_ = support::free_tcp_port();
  std::vector<tidemark::testing::byte_vector> frames_;
  expected_stream expected_;
};

// Writes a self-signed certificate for localhost and 127.0.0.1.
void make_certificate(const fs::path& dir) {
  const std::string command =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost"
      " -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
      (dir / "key.pem").string() + " -out " + (dir / "cert.pem").string() + " 2>/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
}

TEST_F(end_to_end, every_event_arrives_byte_exact_and_in_order_over_ws_and_wss) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    std::vector<std::string> replay_args = {"--close-at-end"};
    std::vector<std::string> env;
    if (tls) {
      make_certificate(dir_.path());
      replay_args.insert(replay_args.end(), {"--cert", (dir_ / "cert.pem").string(), "--key",
                                             (dir_ / "key.pem").string()});
      env.push_back("SSL_CERT_FILE=" + (dir_ / "cert.pem").string());
    }
    fs::remove_all(dir_ / "state");
    auto service = start_service(tls ? "wss" : "ws", tls ? "localhost" : "127.0.0.1", env);
    auto subs = setup_.subscribe(service, 2);
    auto replay = start_replay(replay_args);

    for (auto& sub : subs) {
      const auto got = read_events(sub, expected_.events.size());
      ASSERT_EQ(got.size(), expected_.events.size()) << service.log();
      for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected_.events[i]) << i;
    }
    // The clean end after the last frame writes its sequence number.
    const auto last = std::to_string(expected_.frame_seqs.back()) + "\n";
    EXPECT_TRUE(support::eventually([&] { return cursor_file() == last; })) << service.log();
    EXPECT_FALSE(fs::exists(cursor_path().parent_path() / "cursor.tmp"));
    EXPECT_EQ(service.stop(SIGTERM), 0);
  }
}

TEST_F(end_to_end, a_start_resumes_after_the_persisted_cursor) {
  const std::size_t resume_after = 120;
  fs::create_directories(cursor_path().parent_path());
  std::ofstream(cursor_path()) << expected_.frame_seqs[resume_after] << "\n";

  auto service = start_service("ws", "127.0.0.1");
  auto sub = setup_.subscribe(service);
  auto replay = start_replay({"--close-at-end"});

  const auto first = expected_.first_event[resume_after + 1];
  const auto want = expected_.events.size() - first;
  const auto got = read_events(sub, want);
  ASSERT_EQ(got.size(), want) << service.log();
  for (std::size_t i = 0; i < want; ++i) ASSERT_EQ(got[i], expected_.events[first + i]) << i;
  EXPECT_NE(replay.log().find("cursor=" + std::to_string(expected_.frame_seqs[resume_after])),
            std::string::npos)
      << replay.log();
  EXPECT_EQ(service.stop(SIGTERM), 0);
}

TEST_F(end_to_end, sigterm_mid_stream_keeps_delivered_events_and_a_valid_cursor) {
  auto service = start_service("ws", "127.0.0.1");
  auto sub = setup_.subscribe(service);
  auto replay = start_replay({"--rate", "200"});

  const auto before = read_events(sub, 100);
  ASSERT_EQ(before.size(), 100u) << service.log();
  EXPECT_EQ(service.stop(SIGTERM), 0);
  EXPECT_NE(service.log().find("SIGTERM received, shutting down"), std::string::npos);

  // What was delivered, before and after the signal, is an exact prefix.
  auto received = before;
  const auto after = read_events(sub, expected_.events.size());
  received.insert(received.end(), after.begin(), after.end());
  ASSERT_LE(received.size(), expected_.events.size());
  for (std::size_t i = 0; i < received.size(); ++i) ASSERT_EQ(received[i], expected_.events[i]);

  const auto cursor = cursor_file();
  ASSERT_TRUE(cursor.has_value());
  EXPECT_TRUE(std::regex_match(*cursor, std::regex("-?[0-9]+\n"))) << *cursor;
  EXPECT_FALSE(fs::exists(cursor_path().parent_path() / "cursor.tmp"));
}

}  // namespace
