// A session metrics sink for tests: keeps what one session (or one message
// handler) reported, so a test sees exactly its own counts, whatever else
// the process counted meanwhile.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "session_metrics.hpp"

namespace tidemark::translator::testing {

// What was reported, by label.
struct recorded_counts {
  std::uint64_t bytes = 0;
  std::map<std::string, std::uint64_t> frames;        // by frame type
  std::map<std::string, std::uint64_t> parse_errors;  // by error class
  std::map<std::string, std::uint64_t> dropped;       // by reason
  std::map<std::string, std::uint64_t> emitted;       // by event kind
  std::map<std::string, std::uint64_t> messages;      // by WebSocket message type
  std::optional<std::int64_t> cursor;                 // the last reported
  std::optional<std::int64_t> lag;                    // the last reported
  std::uint64_t upgrades = 0;
};

// May be read from another thread while a session reports to it.
class recording_metrics final : public session_metrics {
 public:
  recorded_counts snapshot() const {
    std::lock_guard lock(mutex_);
    return counts_;
  }

  void bytes_received(std::uint64_t n) override {
    record([&](auto& c) { c.bytes += n; });
  }
  void frame_received(decode::FrameKind kind) override {
    record([&](auto& c) { ++c.frames[std::string(decode::label(kind))]; });
  }
  void parse_error(std::string_view error_class) override {
    record([&](auto& c) { ++c.parse_errors[std::string(error_class)]; });
  }
  void event_dropped(drop_reason reason) override {
    record([&](auto& c) { ++c.dropped[std::string(label(reason))]; });
  }
  void event_emitted(ipc::EventKind kind) override {
    record([&](auto& c) { ++c.emitted[std::string(ipc::label(kind))]; });
  }
  void cursor_moved(std::int64_t seq) override {
    record([&](auto& c) { c.cursor = seq; });
  }
  void lag_measured(std::int64_t seconds) override {
    record([&](auto& c) { c.lag = seconds; });
  }
  void message_received(metrics::ws_message_type type) override {
    record([&](auto& c) { ++c.messages[std::string(metrics::label(type))]; });
  }
  void upgraded() override {
    record([](auto& c) { ++c.upgrades; });
  }

 private:
  template <class Change>
  void record(Change change) {
    std::lock_guard lock(mutex_);
    change(counts_);
  }

  mutable std::mutex mutex_;
  recorded_counts counts_;
};

}  // namespace tidemark::translator::testing
