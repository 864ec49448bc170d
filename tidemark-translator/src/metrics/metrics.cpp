// Metric storage, the registry's gather and the text encoder, and the
// process-wide metric definitions with their names and help texts.
#include "metrics.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

namespace tidemark::translator::metrics {

// Keeps process-wide counters and gauges and renders them as Prometheus text. An accessor such as
// cursor_seq creates its metric on the first call, registers it with the default registry and
// returns the same object from then on. The registry holds only pointers or collector functions,
// so encode_text first has gather read the current values into metric_family objects and then
// turns those into lines. Registered objects are never freed, because gather follows these
// pointers for as long as the process runs. The extended metrics stay off until enable_extended
// publishes them through one atomic pointer.
counter& counter_family::with_label(std::string_view label_value) {
  {
    // The usual case, a label value seen before, needs only the shared lock, so threads looking up
    // existing series do not block each other. The scope ends before the exclusive lock is taken,
    // as a shared lock cannot be upgraded in place.
    std::shared_lock lock(mutex_);
    // Callers keep this reference: settle holds it in a static and enable_extended stores its
    // address. A series must therefore never be erased or moved to another address.
    if (auto it = series_.find(label_value); it != series_.end()) return it->second;
  }
  std::unique_lock lock(mutex_);
  // Another thread may have inserted it between the two locks; try_emplace
  // then returns the existing series.
  return series_.try_emplace(std::string(label_value)).first->second;
}

// Copies the values out so that the caller can format them without the family's lock. The lock
// only keeps the set of series stable: counters are raised through kept references without it, so
// the copied values need not all belong to one instant.
std::vector<std::pair<std::string, std::uint64_t>> counter_family::snapshot() const {
  std::shared_lock lock(mutex_);
  std::vector<std::pair<std::string, std::uint64_t>> out;
  out.reserve(series_.size());
  for (const auto& [label, c] : series_) out.emplace_back(label, c.value());
  return out;
}

// The three overloads for metrics copy the texts but store the metric's address, so the metric
// must outlive the registry. The pointer type stored here decides which branch gather takes.
void registry::add(const counter& metric, metric_desc desc) {
  add_entry({std::string(desc.name), std::string(desc.help), {}, &metric});
}

void registry::add(const gauge& metric, metric_desc desc) {
  add_entry({std::string(desc.name), std::string(desc.help), {}, &metric});
}

void registry::add(const counter_family& metric, metric_desc desc) {
  add_entry(
      {std::string(desc.name), std::string(desc.help), std::string(desc.label_name), &metric});
}

// The name given here serves only the duplicate check in add_entry. gather exports whatever names
// the collector puts into its families, so the two have to be kept the same by hand.
void registry::add(collector collect, std::string name) {
  add_entry({std::move(name), {}, {}, std::move(collect)});
}

// The duplicate check and the insertion share one exclusive lock, so two threads cannot both
// register the same name. A duplicate throws before anything is added and leaves the registry as
// it was.
void registry::add_entry(entry e) {
  std::unique_lock lock(mutex_);
  for (const auto& existing : entries_) {
    if (existing.name == e.name) throw std::logic_error("metric already registered: " + e.name);
  }
  entries_.push_back(std::move(e));
}

// Reads every registered metric into plain values, sorted by family name. Collectors run while the
// registry's shared lock is held, so a collector must not register a metric: that needs the same
// lock exclusively.
std::vector<metric_family> registry::gather() const {
  std::vector<metric_family> out;
  {
    std::shared_lock lock(mutex_);
    out.reserve(entries_.size());
    for (const auto& e : entries_) {
      metric_family f{e.name, e.help, metric_kind::counter, e.label_name, {}};
      if (auto c = std::get_if<const counter*>(&e.metric)) {
        // Samples are doubles, so a count above 2^53 may be rounded: 9007199254740993 becomes
        // 9007199254740992.
        f.samples.push_back({{}, static_cast<double>((*c)->value())});
      } else if (auto g = std::get_if<const gauge*>(&e.metric)) {
        f.kind = metric_kind::gauge;
        f.samples.push_back({{}, static_cast<double>((*g)->value())});
      } else if (auto fam = std::get_if<const counter_family*>(&e.metric)) {
        for (auto& [label, value] : (*fam)->snapshot()) {
          f.samples.push_back({std::move(label), static_cast<double>(value)});
        }
      } else {
        // A collector returns complete families with their own name, help and kind, so the
        // prepared f is dropped by the continue below. A collector reports "no value yet" by
        // returning a family without samples.
        for (auto& computed : std::get<collector>(e.metric)()) {
          if (!computed.samples.empty()) out.push_back(std::move(computed));
        }
        continue;
      }
      // A family before the first use of any label value is not exported.
      if (!f.samples.empty()) out.push_back(std::move(f));
    }
  }
  // Registration order depends on which accessor happened to be called first; sorting makes the
  // output order independent of that. It works on the local copy, after the lock has been
  // released.
  std::sort(out.begin(), out.end(),
            [](const metric_family& a, const metric_family& b) { return a.name < b.name; });
  return out;
}

namespace {

// Help texts escape backslash and line feed; label values also the quote.
void append_escaped(std::string& out, std::string_view text, bool escape_quote) {
  // Each input character is looked at once, so the backslashes added here are not escaped again.
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && escape_quote) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

// Integral values print without a fraction part (5, not 5.0), so integers up
// to 2^53 come out exactly.
void append_value(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    // Infinity must be caught before the trunc test, which it would pass, and would then be
    // printed in fmt's own spelling instead of the one used here.
    out += v > 0 ? "+Inf" : "-Inf";
  } else if (std::trunc(v) == v) {
    fmt::format_to(std::back_inserter(out), "{:.0f}", v);
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

}  // namespace

// Writes a HELP and a TYPE line per family, then one line per sample. A sample of 3 for the reason
// ipc_lag becomes tidemark_translator_events_dropped_total{reason="ipc_lag"} 3, while an
// unlabelled one is just name, space and value. Metric and label names are written unescaped, so
// they must already be valid.
std::string encode_text(const std::vector<metric_family>& families) {
  std::string out;
  for (const auto& f : families) {
    out += "# HELP ";
    out += f.name;
    out += ' ';
    append_escaped(out, f.help, false);
    out += "\n# TYPE ";
    out += f.name;
    // Every kind other than counter is written as a gauge, so a new kind needs its own branch
    // here.
    out += f.kind == metric_kind::counter ? " counter\n" : " gauge\n";
    for (const auto& s : f.samples) {
      out += f.name;
      // The family's label name, not the sample's value, decides whether braces appear; an empty
      // label value is still written, as a pair of quotes.
      if (!f.label_name.empty()) {
        out += '{';
        out += f.label_name;
        out += "=\"";
        append_escaped(out, s.label_value, true);
        out += "\"}";
      }
      out += ' ';
      append_value(out, s.value);
      out += '\n';
    }
  }
  return out;
}

registry& default_registry() {
  // Never destroyed: metrics may be touched by threads still running while
  // the process exits.
  static registry* const r = new registry;
  return *r;
}

namespace {

// Creates a metric, registers it with the process-wide registry and keeps it
// for the life of the process. Called once per metric from a function-local
// static initialiser, which makes concurrent first callers wait for it.
template <typename Metric>
Metric& make_registered(metric_desc desc) {
  auto* m = new Metric;
  default_registry().add(*m, desc);
  return *m;
}

}  // namespace

// Registration happens on the first call, so the metric is missing from the output until some code
// has called this. After that it is exported even while its value is 0.
gauge& upstream_connected() {
  static gauge& m =
      make_registered<gauge>({"tidemark_translator_upstream_connected",
                              "1 if the translator holds an upstream WS connection, else 0"});
  return m;
}

counter& upstream_bytes_received_total() {
  static counter& m = make_registered<counter>(
      {"tidemark_translator_upstream_bytes_received_total",
       "Cumulative bytes received from the upstream WS (binary frames only)"});
  return m;
}

counter_family& events_received_total() {
  static counter_family& m = make_registered<counter_family>(
      {"tidemark_translator_events_received_total",
       "Firehose frames received from upstream, labelled by frame type", "frame_type"});
  return m;
}

counter_family& events_emitted_total() {
  static counter_family& m = make_registered<counter_family>(
      {"tidemark_translator_events_emitted_total",
       "JSON events emitted to the IPC channel, labelled by kind", "kind"});
  return m;
}

// Subscriber tasks in the IPC server count here one by one, so the total is per subscriber, not
// per event: one oversized event taken by three subscribers adds 3.
counter_family& events_dropped_total() {
  static counter_family& m = make_registered<counter_family>(
      {"tidemark_translator_events_dropped_total",
       "Events dropped before reaching a downstream subscriber", "reason"});
  return m;
}

counter_family& parse_errors_total() {
  static counter_family& m = make_registered<counter_family>(
      {"tidemark_translator_parse_errors_total",
       "Firehose frames that failed to decode, labelled by error class", "class"});
  return m;
}

counter_family& upstream_reconnects_total() {
  static counter_family& m = make_registered<counter_family>(
      {"tidemark_translator_upstream_reconnects_total",
       "Upstream WS reconnect attempts, labelled by trigger", "cause"});
  return m;
}

gauge& cursor_seq() {
  static gauge& m = make_registered<gauge>(
      {"tidemark_translator_cursor_seq", "Latest firehose sequence number observed"});
  return m;
}

gauge& upstream_lag_seconds() {
  static gauge& m = make_registered<gauge>(
      {"tidemark_translator_upstream_lag_seconds",
       "Wall-clock lag in seconds between upstream event time and translator receipt"});
  return m;
}

// Covers only metrics registered so far. gather returns copies, so no registry lock is held while
// the text is built.
std::string encode_text() {
  return encode_text(default_registry().gather());
}

redis_sink_metrics& redis_sink() {
  // The metrics are members of one object, registered by address, so that object is never deleted.
  // The explicit reference return type is needed: a deduced one would return by value instead of
  // handing out the registered object.
  static redis_sink_metrics& m = []() -> redis_sink_metrics& {
    auto* r = new redis_sink_metrics;
    registry& reg = default_registry();
    reg.add(r->connected, {"tidemark_translator_redis_connected",
                           "1 if the Redis sink holds a connection to Redis, else 0"});
    reg.add(r->entries_written, {"tidemark_translator_redis_entries_written_total",
                                 "Stream entries the Redis sink added to Redis"});
    reg.add(r->duplicates_skipped,
            {"tidemark_translator_redis_duplicates_skipped_total",
             "Events resent to Redis that the stream already held, skipped"});
    reg.add(r->delivered_seq, {"tidemark_translator_redis_delivered_seq",
                               "Sequence number up to which Redis holds every published event"});
    return *r;
  }();
  return m;
}

// Built like redis_sink: the first caller creates and registers the whole group while concurrent
// first callers wait. A metric added to the struct is exported only if it is also registered here.
event_log_metrics& event_log() {
  static event_log_metrics& m = []() -> event_log_metrics& {
    auto* r = new event_log_metrics;
    registry& reg = default_registry();
    reg.add(r->bytes, {"tidemark_translator_log_bytes", "Bytes of the event log's data in use"});
    reg.add(r->oldest_time_us,
            {"tidemark_translator_log_oldest_time_us", "time_us of the oldest event the log holds"});
    reg.add(r->newest_time_us, {"tidemark_translator_log_newest_time_us",
                                "time_us of the newest event the log holds durably"});
    reg.add(r->events_appended, {"tidemark_translator_log_events_appended_total",
                                 "Events committed to the event log"});
    reg.add(r->write_errors, {"tidemark_translator_log_write_errors_total",
                              "Event log commits that failed; their events are recorded as a gap"});
    reg.add(r->events_lost, {"tidemark_translator_log_events_lost_total",
                             "Published events the event log could not hold, recorded as gaps"});
    reg.add(r->syncs, {"tidemark_translator_log_syncs_total",
                       "Group commits of the event log synced to disk"});
    reg.add(r->sync_microseconds, {"tidemark_translator_log_sync_microseconds_total",
                                   "Microseconds spent in the event log's group commits"});
    return *r;
  }();
  return m;
}

session_socket_metrics& session_socket() {
  static session_socket_metrics& m = []() -> session_socket_metrics& {
    auto* r = new session_socket_metrics;
    registry& reg = default_registry();
    reg.add(r->subscribers, {"tidemark_translator_session_subscribers",
                             "Subscribers connected to the session socket"});
    reg.add(r->events_replayed, {"tidemark_translator_session_events_replayed_total",
                                 "Events sent to session subscribers from the event log"});
    reg.add(r->gap_notices, {"tidemark_translator_session_gap_notices_total",
                             "Gap notices sent to session subscribers", "reason"});
    return *r;
  }();
  return m;
}

websocket_metrics& websocket() {
  static websocket_metrics& m = []() -> websocket_metrics& {
    auto* r = new websocket_metrics;
    registry& reg = default_registry();
    reg.add(r->clients, {"tidemark_translator_websocket_clients", "WebSocket clients connected"});
    reg.add(r->refused, {"tidemark_translator_websocket_refused_total",
                         "WebSocket connections refused before the upgrade", "reason"});
    reg.add(r->messages_sent, {"tidemark_translator_websocket_messages_sent_total",
                               "Messages sent to WebSocket clients: events and notices"});
    reg.add(r->bytes_sent, {"tidemark_translator_websocket_sent_bytes_total",
                            "Bytes sent to WebSocket clients, after compression, before TLS"});
    return *r;
  }();
  return m;
}

// These strings become label values in the exported text, so changing one starts a different
// series. A value outside the enumerators falls through to "unknown".
std::string_view label(ws_message_type type) {
  switch (type) {
    case ws_message_type::binary:
      return "binary";
    case ws_message_type::text:
      return "text";
    case ws_message_type::ping:
      return "ping";
    case ws_message_type::pong:
      return "pong";
    case ws_message_type::close:
      return "close";
  }
  return "unknown";
}

namespace {

// The extended metrics, created together and kept for the life of the
// process. The data path reaches the series through plain pointers, never
// through the family's lock.
struct extended_metrics {
  gauge ipc_subscribers;
  counter_family upstream_messages;
  // Indexed by the enumerator's integer value. The pointers lead into upstream_messages of the
  // same object, so this struct must not be copied or moved once they are set.
  std::array<counter*, ws_message_type_count> messages_by_type{};
  // Microseconds since the Unix epoch; 0 until the first message.
  gauge last_message_us;
};

// Null means the extended metrics are off. It is set once and never reset, so a reader that has
// seen a pointer may keep using it.
std::atomic<extended_metrics*> extended{nullptr};

// Computes the exported value at gather time, because the gauge holds microseconds and the metric
// is in seconds: 1700000000250000 becomes 1700000000.25. With no message yet the family has no
// samples and gather leaves it out.
std::vector<metric_family> collect_last_message(const gauge& last_message_us) {
  metric_family f{"tidemark_translator_upstream_last_message_timestamp_seconds",
                  "Unix time in seconds of the last WebSocket message received from upstream",
                  metric_kind::gauge,
                  {},
                  {}};
  // Absent until there was a message: 0 would read as a message in 1970.
  if (const auto us = last_message_us.value(); us != 0) {
    f.samples.push_back({{}, static_cast<double>(us) / 1e6});
  }
  std::vector<metric_family> out;
  out.push_back(std::move(f));
  return out;
}

}  // namespace

// Later calls do nothing, and concurrent first calls wait until the set-up is complete.
void enable_extended() {
  static const bool once = [] {
    auto* m = new extended_metrics;
    registry& r = default_registry();
    r.add(m->ipc_subscribers,
          {"tidemark_translator_ipc_subscribers", "IPC subscribers currently connected"});
    r.add(m->upstream_messages,
          {"tidemark_translator_upstream_messages_received_total",
           "WebSocket messages received from upstream, labelled by type", "message_type"});
    // Creating every series up front makes each type appear in the output before its first
    // message, and lets note_upstream_message skip the label lookup. The cast needs enumerators
    // that run from 0 to ws_message_type_count - 1 without holes.
    for (std::size_t i = 0; i < ws_message_type_count; ++i) {
      m->messages_by_type[i] =
          &m->upstream_messages.with_label(label(static_cast<ws_message_type>(i)));
    }
    r.add([m] { return collect_last_message(m->last_message_us); },
          "tidemark_translator_upstream_last_message_timestamp_seconds");
    // Must stay the last step. The release store pairs with the acquire loads elsewhere, so a
    // thread that sees the pointer also sees messages_by_type filled in; stored earlier, it could
    // lead to a null counter being used.
    extended.store(m, std::memory_order_release);
    return true;
  }();
  (void)once;
}

bool extended_enabled() {
  return extended.load(std::memory_order_acquire) != nullptr;
}

// Costs one atomic load while the extended metrics are off. The type indexes the array without a
// range check, so it must be a real enumerator.
void note_upstream_message(ws_message_type type) {
  extended_metrics* m = extended.load(std::memory_order_acquire);
  if (m == nullptr) return;
  m->messages_by_type[static_cast<std::size_t>(type)]->inc();
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  m->last_message_us.set(
      std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count());
}

// Counts one subscriber for as long as this object lives. The gauge pointer is remembered so that
// the destructor undoes exactly what was done here: an object made before enable_extended is never
// counted, and asking again at destruction would take the gauge from 0 to -1.
subscriber_presence::subscriber_presence() {
  extended_metrics* m = extended.load(std::memory_order_acquire);
  subscribers_ = m == nullptr ? nullptr : &m->ipc_subscribers;
  if (subscribers_ != nullptr) subscribers_->add(1);
}

subscriber_presence::~subscriber_presence() {
  if (subscribers_ != nullptr) subscribers_->add(-1);
}

}  // namespace tidemark::translator::metrics
