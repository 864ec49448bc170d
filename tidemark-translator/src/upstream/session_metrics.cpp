// The production session metrics sink: each report goes to the process-wide
// metric it stands for, with the labelled series looked up once.
#include "session_metrics.hpp"

#include <array>
#include <atomic>

namespace tidemark::translator {

std::string_view label(drop_reason reason) {
  switch (reason) {
    case drop_reason::too_big:
      return "too_big";
    case drop_reason::translator_filter:
      return "translator_filter";
    case drop_reason::upstream_oversize:
      return "upstream_oversize";
  }
  return "unknown";
}

namespace {

// The series of a labelled counter for each value of an enumeration, looked
// up on first use and kept: every message would otherwise search the
// family's series under its lock. A series appears in the export only once
// used, as with a direct lookup.
template <typename Kind, std::size_t Count>
class series_by_kind {
 public:
  using lookup = metrics::counter& (*)(Kind);
  explicit series_by_kind(lookup find) : find_(find) {}
  metrics::counter& operator[](Kind kind) {
    auto& slot = series_.at(static_cast<std::size_t>(kind));
    metrics::counter* series = slot.load(std::memory_order_acquire);
    if (series == nullptr) {
      // Two threads may both look it up; they find the same series.
      series = &find_(kind);
      slot.store(series, std::memory_order_release);
    }
    return *series;
  }

 private:
  lookup find_;
  std::array<std::atomic<metrics::counter*>, Count> series_{};
};

class process_metrics_sink final : public session_metrics {
 public:
  void bytes_received(std::uint64_t n) override { metrics::upstream_bytes_received_total().add(n); }
  void frame_received(decode::FrameKind kind) override { frames_received_[kind].inc(); }
  void parse_error(std::string_view error_class) override {
    metrics::parse_errors_total().with_label(error_class).inc();
  }
  void event_dropped(drop_reason reason) override { events_dropped_[reason].inc(); }
  void event_emitted(ipc::EventKind kind) override { events_emitted_[kind].inc(); }
  void cursor_moved(std::int64_t seq) override { metrics::cursor_seq().set(seq); }
  void lag_measured(std::int64_t seconds) override { metrics::upstream_lag_seconds().set(seconds); }
  void message_received(metrics::ws_message_type type) override {
    metrics::note_upstream_message(type);
  }
  void upgraded() override { metrics::upstream_connected().set(1); }

 private:
  series_by_kind<decode::FrameKind, 7> frames_received_{
      [](decode::FrameKind kind) -> metrics::counter& {
        return metrics::events_received_total().with_label(decode::label(kind));
      }};
  series_by_kind<ipc::EventKind, 3> events_emitted_{[](ipc::EventKind kind) -> metrics::counter& {
    return metrics::events_emitted_total().with_label(ipc::label(kind));
  }};
  series_by_kind<drop_reason, drop_reason_count> events_dropped_{
      [](drop_reason reason) -> metrics::counter& {
        return metrics::events_dropped_total().with_label(label(reason));
      }};
};

}  // namespace

session_metrics& process_session_metrics() {
  static process_metrics_sink sink;
  return sink;
}

}  // namespace tidemark::translator
