// The service's Prometheus metrics: counters, gauges and labelled counter
// families, a registry that exports them as text format 0.0.4, and one
// process-wide accessor per metric that creates and registers it on first use.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tidemark::translator::metrics {

// A value that only grows. Updates are single relaxed atomic adds.
class counter {
 public:
  void inc() { value_.fetch_add(1, std::memory_order_relaxed); }
  void add(std::uint64_t n) { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

// A value that is set, or moved up and down. Updates are single relaxed
// atomic operations.
class gauge {
 public:
  void set(std::int64_t v) { value_.store(v, std::memory_order_relaxed); }
  void add(std::int64_t d) { value_.fetch_add(d, std::memory_order_relaxed); }
  std::int64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> value_{0};
};

// Counters sharing one label name, one series per label value.
//
// Thread safety: `with_label` may be called from any thread. Finding an
// existing series takes the read lock and allocates nothing; only the first
// use of a label value takes the write lock to insert it. Returned references
// stay valid for the family's lifetime.
class counter_family {
 public:
  counter& with_label(std::string_view label_value);

  // (label value, value) of every series, ordered by label value.
  std::vector<std::pair<std::string, std::uint64_t>> snapshot() const;

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, counter, std::less<>> series_;
};

enum class metric_kind { counter, gauge };

// One exported sample: the label value is empty for an unlabelled metric.
struct sample {
  std::string label_value;
  double value = 0;
};

// One metric as gathered for export.
struct metric_family {
  std::string name;
  std::string help;
  metric_kind kind = metric_kind::counter;
  std::string label_name;  // empty for an unlabelled metric
  std::vector<sample> samples;
};

// What a metric is registered with.
struct metric_desc {
  std::string_view name;
  std::string_view help;
  std::string_view label_name = {};  // families only
};

// Computes families when the registry is gathered, for values that are read
// from elsewhere at scrape time rather than updated as they change. A family
// it returns without samples is left out of the export.
using collector = std::function<std::vector<metric_family>()>;

// A set of metrics exported together. The registered metrics must outlive it.
// Registration takes the write lock, gather the read lock.
class registry {
 public:
  // Throws std::logic_error when the name is already registered.
  void add(const counter& metric, metric_desc desc);
  void add(const gauge& metric, metric_desc desc);
  void add(const counter_family& metric, metric_desc desc);
  // `name` identifies the collector for the duplicate check only; the
  // families it returns carry their own names. It is called under the read
  // lock, from whichever thread gathers, and must not register anything.
  void add(collector collect, std::string name);

  // Every registered metric with at least one series, by name in ascending
  // byte order; a family's series by label value.
  std::vector<metric_family> gather() const;

 private:
  struct entry {
    std::string name;
    std::string help;
    std::string label_name;
    std::variant<const counter*, const gauge*, const counter_family*, collector> metric;
  };
  void add_entry(entry e);

  mutable std::shared_mutex mutex_;
  std::vector<entry> entries_;
};

// The Prometheus text exposition (version 0.0.4) of gathered families.
std::string encode_text(const std::vector<metric_family>& families);

// The process-wide registry that the accessors below register with.
registry& default_registry();

// The service's metrics. Each call returns the same metric; the first call
// from any thread creates and registers it (concurrent first callers wait).
gauge& upstream_connected();
counter& upstream_bytes_received_total();
counter_family& events_received_total();      // label frame_type
counter_family& events_emitted_total();       // label kind
counter_family& events_dropped_total();       // label reason
counter_family& parse_errors_total();         // label class
counter_family& upstream_reconnects_total();  // label cause
gauge& cursor_seq();
gauge& upstream_lag_seconds();

// Gathers the process-wide registry and encodes it as text.
std::string encode_text();

// The Redis sink's metrics, registered by the first call, which only a
// running sink makes: without a sink the export stays exactly as it was.
struct redis_sink_metrics {
  gauge connected;             // 1 while the sink holds a connection
  counter entries_written;     // entries Redis accepted
  counter duplicates_skipped;  // entries Redis already held (a resend)
  gauge delivered_seq;         // the sequence number up to which Redis holds everything
};
redis_sink_metrics& redis_sink();

// The event log's metrics, registered by the first call, which only an open
// log makes.
struct event_log_metrics {
  gauge bytes;                // bytes of the log's data in use on disk
  gauge oldest_time_us;       // time_us of the oldest event held
  gauge newest_time_us;       // time_us of the newest event held durably
  counter events_appended;    // events committed to the log
  counter write_errors;       // failed commits (each loses its events into a recorded gap)
  counter events_lost;        // events the log could not hold, in recorded gaps
  counter syncs;              // group commits synced to disk
  counter sync_microseconds;  // time spent in those commits
};
event_log_metrics& event_log();

// The session socket's metrics, registered by the first call, which only a
// running session socket makes.
struct session_socket_metrics {
  gauge subscribers;            // connected session subscribers
  counter events_replayed;      // events sent to sessions from the log
  counter_family gap_notices;   // gap notices sent, label reason
};
session_socket_metrics& session_socket();

// The WebSocket listener's metrics, registered by the first call, which only
// a running listener makes.
struct websocket_metrics {
  gauge clients;           // WebSocket clients connected (upgraded)
  counter_family refused;  // upgrades refused, label reason
  counter messages_sent;   // text messages sent: events and notices
  counter bytes_sent;      // bytes written to clients' connections, before TLS
};
websocket_metrics& websocket();

// Opt-in metrics beyond the nine above (`translator.metrics.extended`).
// Until `enable_extended` is called none of them is registered and the hooks
// below do nothing but one atomic load, so the default export stays exactly
// the nine.

// WebSocket message types as counted per upstream message.
enum class ws_message_type : std::uint8_t { binary, text, ping, pong, close };
inline constexpr std::size_t ws_message_type_count = 5;
std::string_view label(ws_message_type type);

// Registers the extended metrics with the process-wide registry: the gauge of
// connected IPC subscribers, the upstream messages by type (every type's
// series from the start, at 0) and the time of the last upstream message
// (once there was one). The process metrics read from /proc belong to the
// set too; the caller registers their collector (`collect_process_metrics`)
// beside them. Idempotent; meant to be called once at start-up, before any
// task runs.
void enable_extended();
bool extended_enabled();

// One upstream WebSocket message of `type` arrived now. Lock-free.
void note_upstream_message(ws_message_type type);

// Counts one connected IPC subscriber for as long as it lives. Made while
// the extended metrics are off, it counts nothing, even if they are turned
// on later.
class subscriber_presence {
 public:
  subscriber_presence();
  ~subscriber_presence();
  subscriber_presence(const subscriber_presence&) = delete;
  subscriber_presence& operator=(const subscriber_presence&) = delete;

 private:
  gauge* subscribers_;
};

}  // namespace tidemark::translator::metrics
