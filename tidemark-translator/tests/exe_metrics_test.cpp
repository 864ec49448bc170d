// The opt-in extended metrics through the real executable: without the
// setting the export is the nine metrics alone, the same bytes as the nine
// of an extended export after the same traffic; with it, subscribers,
// upstream messages by type (read in place and through the WebSocket client
// alike), the last message's time and the process metrics are exported.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/service_harness.hpp"
#include "support/temp_dir.hpp"
#include "support/test_upstream.hpp"
#include "tidemark/testing/frame_builder.hpp"

namespace tidemark::translator {
namespace {

namespace frames = tidemark::testing;
namespace support = tidemark::translator::testing;
using namespace std::chrono_literals;

const std::set<std::string> nine_metrics = {
    "tidemark_translator_upstream_connected",
    "tidemark_translator_upstream_bytes_received_total",
    "tidemark_translator_events_received_total",
    "tidemark_translator_events_emitted_total",
    "tidemark_translator_events_dropped_total",
    "tidemark_translator_parse_errors_total",
    "tidemark_translator_upstream_reconnects_total",
    "tidemark_translator_cursor_seq",
    "tidemark_translator_upstream_lag_seconds",
};

std::string family_of(const std::string& line) {
  if (line.starts_with("# ")) {
    std::istringstream words(line.substr(2));
    std::string keyword, name;
    words >> keyword >> name;
    return name;
  }
  return line.substr(0, line.find_first_of("{ "));
}

// The lines of the nine metrics' families, the lag's value blanked: it is
// whole seconds since the frames' time and moves on between two runs.
std::string nine_families_of(const std::string& text) {
  const std::string lag = "tidemark_translator_upstream_lag_seconds ";
  std::string out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!nine_metrics.contains(family_of(line))) continue;
    out += (line.starts_with(lag) ? lag + "N" : line) + "\n";
  }
  return out;
}

// One upstream connection's traffic: whole binary messages (read in place),
// a text message, a ping and a pong, a binary message in two fragments (read
// through the WebSocket client), and a last whole one with seq 8. After
// `release` it sends a close message.
struct scripted_traffic {
  static constexpr int binary_messages = 7;
  static constexpr std::int64_t last_seq = 8;
  std::shared_ptr<std::atomic<bool>> release = std::make_shared<std::atomic<bool>>(false);

  support::test_upstream::script script() const {
    return [release = release](support::upstream_conn& conn) {
      conn.send_binary(frames::account_frame(3, "did:plc:a", true, std::nullopt));
      conn.send_binary(frames::identity_frame(4, "did:plc:b", "b.example"));
      conn.send_binary(frames::info_frame("OutdatedCursor", "too old"));
      conn.send_binary(frames::account_frame(5, "did:plc:c", false, "deactivated"));
      conn.send_binary({std::byte{0xFF}, std::byte{0x00}});  // not a frame: a parse error
      conn.send_text("hello");
      conn.send_ping("p");
      conn.send_frame(support::ws_opcode::pong, "q");
      const auto split = frames::account_frame(7, "did:plc:d", true, std::nullopt);
      const std::string bytes(reinterpret_cast<const char*>(split.data()), split.size());
      conn.send_frame(support::ws_opcode::binary, bytes.substr(0, 10), false);
      conn.send_frame(support::ws_opcode::continuation, bytes.substr(10), true);
      conn.send_binary(frames::account_frame(last_seq, "did:plc:e", true, std::nullopt));
      for (int i = 0; i < 3000 && !release->load(); ++i) std::this_thread::sleep_for(10ms);
      conn.send_close(1000, "bye");
      conn.read_until_end(10s);
    };
  }
};

struct running_service {
  support::temp_dir dir;
  support::service_setup setup{dir.path()};
  support::test_upstream upstream;
  scripted_traffic traffic;
  support::child_process service;

  explicit running_service(const std::string& metrics_lines) : service(start(metrics_lines)) {}

  // Called while the members above `service` already exist.
  support::child_process start(const std::string& metrics_lines) {
    upstream.expect(traffic.script());
    setup.write_config(setup.config_text(upstream.url()) + metrics_lines);
    return setup.start();
  }
  // The script would otherwise hold the upstream's thread until it gives up.
  ~running_service() { traffic.release->store(true); }

  // The export, or nothing while the endpoint does not answer yet.
  std::string scrape() const {
    const auto answer = support::http_request(setup.metrics_port, "/metrics");
    return answer.status == 200 ? answer.body : std::string();
  }

  // The export once every message of the traffic was handled: the last
  // message's seq is the cursor.
  std::string scrape_after_traffic() const {
    std::string text;
    const bool handled = support::eventually([&] {
      text = scrape();
      return support::metric_value(text, "tidemark_translator_cursor_seq") ==
             scripted_traffic::last_seq;
    });
    EXPECT_TRUE(handled) << text << service.log();
    return text;
  }
};

TEST(ExtendedMetrics, WithoutTheSettingTheExportIsTheNineMetricsAlone) {
  running_service extended("extended = true\n");
  const std::string with_extended = extended.scrape_after_traffic();

  for (const char* lines : {"", "extended = false\n"}) {
    SCOPED_TRACE(lines);
    running_service plain(lines);
    const std::string text = plain.scrape_after_traffic();
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      EXPECT_TRUE(nine_metrics.contains(family_of(line))) << line;
    }
    EXPECT_EQ(nine_families_of(text), nine_families_of(with_extended));
  }
}

TEST(ExtendedMetrics, SubscribersMessagesByTypeLastMessageAndProcess) {
  const double started =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  running_service svc("extended = true\n");
  ASSERT_TRUE(support::eventually([&] {
    return svc.service.log().find("IPC socket listening") != std::string::npos;
  })) << svc.service.log();
  auto first = std::make_unique<support::ipc_subscriber>(svc.setup.socket_path());
  support::ipc_subscriber second(svc.setup.socket_path());
  ASSERT_TRUE(first->connected() && second.connected());

  std::string text = svc.scrape_after_traffic();
  ASSERT_TRUE(support::eventually([&] {
    text = svc.scrape();
    return support::metric_value(text, "tidemark_translator_ipc_subscribers") == 2;
  })) << text;
  const double scraped =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();

  const auto messages = [&](const char* type) {
    return support::metric_value(
        text, std::string("tidemark_translator_upstream_messages_received_total{message_type=\"") +
                  type + "\"}");
  };
  EXPECT_EQ(messages("binary"), scripted_traffic::binary_messages);
  EXPECT_EQ(messages("text"), 1);
  EXPECT_EQ(messages("ping"), 1);
  EXPECT_EQ(messages("pong"), 1);
  EXPECT_EQ(messages("close"), 0);

  const auto last =
      support::metric_value(text, "tidemark_translator_upstream_last_message_timestamp_seconds");
  ASSERT_TRUE(last) << text;
  EXPECT_GE(*last, started - 1);
  EXPECT_LE(*last, scraped + 1);

  // The process metrics describe the service's own process.
  const pid_t pid = svc.service.pid();
  const auto open_fds = support::metric_value(text, "process_open_fds");
  ASSERT_TRUE(open_fds) << text;
  const auto seen_fds = static_cast<double>(support::open_fd_count(pid));
  EXPECT_NEAR(*open_fds, seen_fds, 4);
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  std::optional<double> soft_limit;
  for (std::string line; std::getline(limits, line);) {
    if (line.starts_with("Max open files")) soft_limit = std::stod(line.substr(26));
  }
  EXPECT_EQ(support::metric_value(text, "process_max_fds"), soft_limit);
  const auto start_time = support::metric_value(text, "process_start_time_seconds");
  ASSERT_TRUE(start_time) << text;
  EXPECT_GE(*start_time, started - 2);
  EXPECT_LE(*start_time, scraped + 1);
  EXPECT_GT(support::metric_value(text, "process_resident_memory_bytes").value_or(0), 1 << 20);
  EXPECT_GE(support::metric_value(text, "process_cpu_seconds_total").value_or(-1), 0);

  // A subscriber that leaves is no longer counted; a close message is.
  first.reset();
  EXPECT_TRUE(support::eventually([&] {
    return support::metric_value(svc.scrape(), "tidemark_translator_ipc_subscribers") == 1;
  }));
  svc.traffic.release->store(true);
  EXPECT_TRUE(support::eventually([&] {
    return support::metric_value(
               svc.scrape(),
               "tidemark_translator_upstream_messages_received_total{message_type=\"close\"}") == 1;
  })) << svc.service.log();
  EXPECT_EQ(svc.service.stop(SIGTERM), 0);
}

}  // namespace
}  // namespace tidemark::translator
