// The process-wide session metrics sink: each report lands on the metric and
// label the export names it by.
#include "session_metrics.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace tidemark::translator {
namespace {

// Each row pairs one report with a reader of the metric it should move, and the loop compares the
// readings before and after. Counters are checked by their increase and gauges by their value,
// because the metrics belong to the process and may already hold counts from elsewhere.
TEST(ProcessSessionMetrics, EachReportMovesItsOwnSeries) {
  session_metrics& sink = process_session_metrics();
  // Looks the label up anew on each read, so the value comes from the family and not from anything
  // the sink keeps. The label is held as a view, which works because the rows pass string
  // literals; the cast lets counters and signed gauges share one reader type.
  const auto series = [](metrics::counter_family& family, std::string_view label) {
    return std::function<std::int64_t()>(
        [&family, label] { return static_cast<std::int64_t>(family.with_label(label).value()); });
  };
  struct row {
    const char* name;
    std::function<void()> report;
    std::function<std::int64_t()> read;
    std::int64_t change;  // for a gauge: the value it is set to, with `set` true
    bool set = false;
  };
  const row rows[] = {
      {"bytes", [&] { sink.bytes_received(7); },
       [] { return static_cast<std::int64_t>(metrics::upstream_bytes_received_total().value()); },
       7},
      {"frame", [&] { sink.frame_received(decode::FrameKind::CommitTooBig); },
       series(metrics::events_received_total(), "commit_too_big"), 1},
      {"parse error", [&] { sink.parse_error("body_cbor"); },
       series(metrics::parse_errors_total(), "body_cbor"), 1},
      {"too big", [&] { sink.event_dropped(drop_reason::too_big); },
       series(metrics::events_dropped_total(), "too_big"), 1},
      {"filtered", [&] { sink.event_dropped(drop_reason::translator_filter); },
       series(metrics::events_dropped_total(), "translator_filter"), 1},
      {"oversize", [&] { sink.event_dropped(drop_reason::upstream_oversize); },
       series(metrics::events_dropped_total(), "upstream_oversize"), 1},
      {"emitted", [&] { sink.event_emitted(ipc::EventKind::Account); },
       series(metrics::events_emitted_total(), "account"), 1},
      {"cursor", [&] { sink.cursor_moved(-12); }, [] { return metrics::cursor_seq().value(); }, -12,
       true},
      {"lag", [&] { sink.lag_measured(-3); },
       [] { return metrics::upstream_lag_seconds().value(); }, -3, true},
      {"upgraded", [&] { sink.upgraded(); }, [] { return metrics::upstream_connected().value(); },
       1, true},
  };
  // The gauge starts from 0, so the 1 read after `upgraded` comes from the report.
  metrics::upstream_connected().set(0);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Twice: the second report goes through the series found by the first.
    for (int i = 0; i < 2; ++i) {
      // Read again before each report: the byte counter goes from b to b+7 and then to b+14, while
      // the cursor gauge reads -12 both times.
      const std::int64_t before = r.read();
      r.report();
      EXPECT_EQ(r.read(), r.set ? r.change : before + r.change);
    }
  }
}

}  // namespace
}  // namespace tidemark::translator
