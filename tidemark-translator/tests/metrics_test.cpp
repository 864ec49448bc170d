// Tests of the metric types, the registry's gather and text form, and the
// process-wide accessors (first use, exact names and help texts, concurrency).
#include "metrics.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace m = tidemark::translator::metrics;

namespace {

// The process-wide registry is shared by every test of this binary. Checks
// that need a process where nothing was touched yet run in a fresh process:
// the "threadsafe" death-test style re-executes the test binary.
class fresh_process : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Ends a fresh child with status 0 when `actual` equals `expected`; otherwise
// prints it so the parent's failure shows what the child produced.
[[noreturn]] void exit_if_equal(const std::string& actual, const std::string& expected) {
  if (actual == expected) std::exit(0);
  std::fprintf(stderr, "got:\n%s", actual.c_str());
  std::exit(1);
}

TEST_F(fresh_process, ExportIsEmptyBeforeAnyUse) {
  EXPECT_EXIT(exit_if_equal(m::encode_text(), ""), ::testing::ExitedWithCode(0), "");
}

// Every metric with its exact name, help text, kind and label name, in name
// order, series by label value, negative gauges with a minus sign.
TEST_F(fresh_process, ExportOfAllNineMetrics) {
  constexpr const char* expected =
      R"(# HELP tidemark_translator_cursor_seq Latest firehose sequence number observed
# TYPE tidemark_translator_cursor_seq gauge
tidemark_translator_cursor_seq 42
# HELP tidemark_translator_events_dropped_total Events dropped before reaching a downstream subscriber
# TYPE tidemark_translator_events_dropped_total counter
tidemark_translator_events_dropped_total{reason="ipc_lag"} 6
tidemark_translator_events_dropped_total{reason="too_big"} 1
# HELP tidemark_translator_events_emitted_total JSON events emitted to the IPC channel, labelled by kind
# TYPE tidemark_translator_events_emitted_total counter
tidemark_translator_events_emitted_total{kind="commit"} 3
# HELP tidemark_translator_events_received_total Firehose frames received from upstream, labelled by frame type
# TYPE tidemark_translator_events_received_total counter
tidemark_translator_events_received_total{frame_type="commit"} 2
tidemark_translator_events_received_total{frame_type="sync"} 1
# HELP tidemark_translator_parse_errors_total Firehose frames that failed to decode, labelled by error class
# TYPE tidemark_translator_parse_errors_total counter
tidemark_translator_parse_errors_total{class="bad_frame"} 1
# HELP tidemark_translator_upstream_bytes_received_total Cumulative bytes received from the upstream WS (binary frames only)
# TYPE tidemark_translator_upstream_bytes_received_total counter
tidemark_translator_upstream_bytes_received_total 1234
# HELP tidemark_translator_upstream_connected 1 if the translator holds an upstream WS connection, else 0
# TYPE tidemark_translator_upstream_connected gauge
tidemark_translator_upstream_connected 1
# HELP tidemark_translator_upstream_lag_seconds Wall-clock lag in seconds between upstream event time and translator receipt
# TYPE tidemark_translator_upstream_lag_seconds gauge
tidemark_translator_upstream_lag_seconds -3
# HELP tidemark_translator_upstream_reconnects_total Upstream WS reconnect attempts, labelled by trigger
# TYPE tidemark_translator_upstream_reconnects_total counter
tidemark_translator_upstream_reconnects_total{cause="clean_eof"} 0
)";
  auto touch_all = [] {
    m::upstream_connected().set(1);
    m::upstream_bytes_received_total().add(1234);
    m::events_received_total().with_label("sync").inc();
    m::events_received_total().with_label("commit").add(2);
    m::events_emitted_total().with_label("commit").add(3);
    m::events_dropped_total().with_label("too_big").inc();
    m::events_dropped_total().with_label("ipc_lag").add(6);
    m::parse_errors_total().with_label("bad_frame").inc();
    // A series exists from its first use, even without an increment.
    m::upstream_reconnects_total().with_label("clean_eof");
    m::cursor_seq().set(42);
    m::upstream_lag_seconds().set(-3);
    return m::encode_text();
  };
  EXPECT_EXIT(exit_if_equal(touch_all(), expected), ::testing::ExitedWithCode(0), "");
}

// A family appears only with its first series; unlabelled metrics appear at
// their first use, the health check's gauge with 0.
TEST_F(fresh_process, MetricsAppearAtFirstUse) {
  auto steps = [] {
    std::string out;
    m::events_received_total();
    out += m::encode_text() + "--\n";
    m::events_received_total().with_label("commit").inc();
    m::upstream_connected().value();
    out += m::encode_text();
    return out;
  };
  constexpr const char* expected =
      R"(--
# HELP tidemark_translator_events_received_total Firehose frames received from upstream, labelled by frame type
# TYPE tidemark_translator_events_received_total counter
tidemark_translator_events_received_total{frame_type="commit"} 1
# HELP tidemark_translator_upstream_connected 1 if the translator holds an upstream WS connection, else 0
# TYPE tidemark_translator_upstream_connected gauge
tidemark_translator_upstream_connected 0
)";
  EXPECT_EXIT(exit_if_equal(steps(), expected), ::testing::ExitedWithCode(0), "");
}

// The export without the process_* families, which depend on the machine.
std::string without_process_families(const std::string& text) {
  std::string out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("process_") || line.starts_with("# HELP process_") ||
        line.starts_with("# TYPE process_")) {
      continue;
    }
    out += line + "\n";
  }
  return out;
}

// Off by default: the data-path hooks register nothing, so the export stays
// the nine metrics alone.
TEST_F(fresh_process, ExtendedHooksDoNothingUntilEnabled) {
  auto steps = [] {
    m::note_upstream_message(m::ws_message_type::binary);
    { m::subscriber_presence one; }
    m::upstream_connected().set(1);
    return std::string(m::extended_enabled() ? "on\n" : "off\n") + m::encode_text();
  };
  constexpr const char* expected =
      R"(off
# HELP tidemark_translator_upstream_connected 1 if the translator holds an upstream WS connection, else 0
# TYPE tidemark_translator_upstream_connected gauge
tidemark_translator_upstream_connected 1
)";
  EXPECT_EXIT(exit_if_equal(steps(), expected), ::testing::ExitedWithCode(0), "");
}

// Enabled: every message type's series from the start, subscribers counted
// while present (one made before enabling never counts, not even on its way
// out), and the last message's time once there was one.
TEST_F(fresh_process, ExtendedMetricsOnceEnabled) {
  auto steps = [] {
    auto early = std::make_unique<m::subscriber_presence>();
    m::enable_extended();
    m::enable_extended();  // a second call changes nothing
    std::string out = without_process_families(m::encode_text()) + "--\n";
    const auto before = std::chrono::system_clock::now();
    m::note_upstream_message(m::ws_message_type::binary);
    m::note_upstream_message(m::ws_message_type::binary);
    m::note_upstream_message(m::ws_message_type::ping);
    m::note_upstream_message(m::ws_message_type::close);
    const auto after = std::chrono::system_clock::now();
    m::subscriber_presence a;
    { m::subscriber_presence b; }
    early.reset();
    const std::string text = m::encode_text();
    const std::string stamp_key = "\ntidemark_translator_upstream_last_message_timestamp_seconds ";
    const auto at = text.find(stamp_key);
    if (at == std::string::npos) return out + "no stamp\n" + text;
    const double stamp = std::stod(text.substr(at + stamp_key.size()));
    const auto seconds = [](auto t) {
      return std::chrono::duration<double>(t.time_since_epoch()).count();
    };
    // Microseconds in a double: allow for the rounding of the last digit.
    if (stamp < seconds(before) - 1e-5 || stamp > seconds(after) + 1e-5) out += "bad stamp\n";
    // The /proc collector is the caller's to register, not enable_extended's.
    if (without_process_families(text) != text) out += "process families\n";
    return out + without_process_families(text);
  };
  constexpr const char* expected =
      R"(# HELP tidemark_translator_ipc_subscribers IPC subscribers currently connected
# TYPE tidemark_translator_ipc_subscribers gauge
tidemark_translator_ipc_subscribers 0
# HELP tidemark_translator_upstream_messages_received_total WebSocket messages received from upstream, labelled by type
# TYPE tidemark_translator_upstream_messages_received_total counter
tidemark_translator_upstream_messages_received_total{message_type="binary"} 0
tidemark_translator_upstream_messages_received_total{message_type="close"} 0
tidemark_translator_upstream_messages_received_total{message_type="ping"} 0
tidemark_translator_upstream_messages_received_total{message_type="pong"} 0
tidemark_translator_upstream_messages_received_total{message_type="text"} 0
--
# HELP tidemark_translator_ipc_subscribers IPC subscribers currently connected
# TYPE tidemark_translator_ipc_subscribers gauge
tidemark_translator_ipc_subscribers 1
# HELP tidemark_translator_upstream_last_message_timestamp_seconds Unix time in seconds of the last WebSocket message received from upstream
# TYPE tidemark_translator_upstream_last_message_timestamp_seconds gauge
)";
  // The stamp's own line varies; everything after it is fixed.
  constexpr const char* expected_tail =
      R"(# HELP tidemark_translator_upstream_messages_received_total WebSocket messages received from upstream, labelled by type
# TYPE tidemark_translator_upstream_messages_received_total counter
tidemark_translator_upstream_messages_received_total{message_type="binary"} 2
tidemark_translator_upstream_messages_received_total{message_type="close"} 1
tidemark_translator_upstream_messages_received_total{message_type="ping"} 1
tidemark_translator_upstream_messages_received_total{message_type="pong"} 0
tidemark_translator_upstream_messages_received_total{message_type="text"} 0
)";
  auto check = [&] {
    std::string got = steps();
    const std::string stamp_line = "tidemark_translator_upstream_last_message_timestamp_seconds ";
    const auto at = got.find("\n" + stamp_line);
    if (at != std::string::npos) got.erase(at + 1, got.find('\n', at + 1) - at);
    exit_if_equal(got, std::string(expected) + expected_tail);
  };
  EXPECT_EXIT(check(), ::testing::ExitedWithCode(0), "");
}

// Collectors run at every gather; their families sort in among the others,
// those without samples are left out, and fractions print in full.
TEST(Metrics, CollectorsAreAskedAtEachGather) {
  m::registry reg;
  m::gauge b;
  reg.add(b, {"b", "plain"});
  double value = 0.25;
  reg.add(
      [&value] {
        std::vector<m::metric_family> out;
        out.push_back({"c_seconds", "computed", m::metric_kind::gauge, {}, {{{}, value}}});
        out.push_back({"a_total", "never yet", m::metric_kind::counter, {}, {}});
        return out;
      },
      "computed");
  EXPECT_EQ(m::encode_text(reg.gather()),
            "# HELP b plain\n# TYPE b gauge\nb 0\n"
            "# HELP c_seconds computed\n# TYPE c_seconds gauge\nc_seconds 0.25\n");
  value = 1765969393.123456;
  EXPECT_NE(m::encode_text(reg.gather()).find("\nc_seconds 1765969393.123456\n"),
            std::string::npos);
  EXPECT_THROW(reg.add([] { return std::vector<m::metric_family>{}; }, "computed"),
               std::logic_error);
}

TEST(Metrics, AccessorsReturnTheSameMetric) {
  EXPECT_EQ(&m::cursor_seq(), &m::cursor_seq());
  EXPECT_EQ(&m::parse_errors_total(), &m::parse_errors_total());
  auto& c = m::parse_errors_total().with_label("car_block");
  EXPECT_EQ(&c, &m::parse_errors_total().with_label(std::string("car_") + "block"));
  const auto before = c.value();
  m::parse_errors_total().with_label("car_block").add(5);
  EXPECT_EQ(c.value(), before + 5);
}

TEST(Metrics, ValueForms) {
  struct row {
    std::int64_t gauge_value;
    const char* text;
  };
  const row rows[] = {
      {0, "0"},
      {7, "7"},
      {-7, "-7"},
      {9007199254740992, "9007199254740992"},  // 2^53, still exact
      {-9007199254740992, "-9007199254740992"},
      {INT64_MIN, "-9223372036854775808"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    m::registry reg;
    m::gauge g;
    g.set(r.gauge_value);
    reg.add(g, {"g", "h"});
    EXPECT_EQ(m::encode_text(reg.gather()),
              std::string("# HELP g h\n# TYPE g gauge\ng ") + r.text + "\n");
  }
  m::registry reg;
  m::counter c;
  c.add(UINT64_MAX);  // beyond 2^53 the float form rounds, but stays a plain decimal
  reg.add(c, {"c", "h"});
  EXPECT_EQ(m::encode_text(reg.gather()), "# HELP c h\n# TYPE c counter\nc 18446744073709551616\n");
}

TEST(Metrics, RegistryOrdersAndEscapes) {
  m::registry reg;
  m::counter_family fam;
  m::counter_family empty;
  m::gauge a;
  reg.add(fam, {"b_total", "help \\ with\nbreak", "reason"});
  reg.add(empty, {"c_total", "never used", "x"});
  reg.add(a, {"a", "first"});
  fam.with_label("zeta").inc();
  fam.with_label("alpha").add(2);
  fam.with_label("q\"uo\\te\n");
  EXPECT_EQ(m::encode_text(reg.gather()),
            "# HELP a first\n# TYPE a gauge\na 0\n"
            "# HELP b_total help \\\\ with\\nbreak\n# TYPE b_total counter\n"
            "b_total{reason=\"alpha\"} 2\n"
            "b_total{reason=\"q\\\"uo\\\\te\\n\"} 0\n"
            "b_total{reason=\"zeta\"} 1\n");
  EXPECT_THROW(reg.add(a, {"a", "again"}), std::logic_error);
}

// Many threads touching one metric and creating the same and different series
// at once: one registration, one series per label value, no lost update.
TEST(Metrics, ConcurrentFirstUse) {
  constexpr int threads = 8;
  constexpr int per_thread = 2000;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([t] {
      for (int i = 0; i < per_thread; ++i) {
        m::events_emitted_total().with_label("shared").inc();
        m::events_emitted_total().with_label(t % 2 ? "odd" : "even").add(2);
        m::upstream_lag_seconds().set(i);
      }
    });
  }
  for (auto& th : pool) th.join();
  EXPECT_EQ(m::events_emitted_total().with_label("shared").value(), threads * per_thread);
  EXPECT_EQ(m::events_emitted_total().with_label("odd").value(), threads / 2 * per_thread * 2);
  const auto text = m::encode_text();
  EXPECT_EQ(text.find("# TYPE tidemark_translator_events_emitted_total counter"),
            text.rfind("# TYPE tidemark_translator_events_emitted_total counter"));
  EXPECT_NE(text.find("tidemark_translator_upstream_lag_seconds 1999\n"), std::string::npos);
}

}  // namespace
