// Plumbing shared by the tests of the event log and the session socket
// through the real executables: a capture of generated frames with the
// events the service must make of them, the replay upstream serving it, and
// a service configured with a log directory and a session socket.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "capture_file.hpp"
#include "service_harness.hpp"
#include "session_client.hpp"
#include "tidemark/event_json.hpp"
#include "tidemark/firehose_frame.hpp"
#include "tidemark/testing/realistic_stream.hpp"

namespace tidemark::translator::testing {

// An event's text with its time_us set to 0: the one part that depends on
// when the service received it.
inline std::string without_time(std::string_view json) {
  constexpr std::string_view head = "{\"did\":\"";
  constexpr std::string_view key = "\",\"time_us\":";
  std::string out(json);
  if (!json.starts_with(head)) return out;
  const auto at = json.find(key, head.size());
  if (at == std::string_view::npos) return out;
  const auto digits = at + key.size();
  auto end = digits;
  if (end < json.size() && json[end] == '-') ++end;
  while (end < json.size() && json[end] >= '0' && json[end] <= '9') ++end;
  return out.replace(digits, end - digits, "0");
}

// One event the capture makes, with what the session filters look at.
struct expected_event {
  std::string text;  // without time (see without_time)
  std::string kind;  // "commit", "identity" or "account"
  std::string did;
  std::string collection;  // commits only
  std::size_t frame = 0;   // index of its message in the capture
};

// A capture file of generated frames and the events they make, in order.
struct capture_stream {
  std::vector<expected_event> events;
  std::size_t frames = 0;
};

inline capture_stream write_capture(const harness_fs::path& path, std::uint64_t seed,
                                    std::size_t count) {
  capture_stream out;
  tidemark::capture::capture_writer writer(path);
  const auto frames = tidemark::testing::realistic_frames(seed, count);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    writer.append(frames[i]);
    auto decoded = tidemark::decode::decode_frame(frames[i], 0);
    if (!decoded) continue;
    for (const auto& event : decoded->events) {
      auto json = tidemark::ipc::event_to_json(event);
      if (!json) continue;
      out.events.push_back({without_time(*json), std::string(ipc::label(event.kind)), event.did,
                            event.commit ? event.commit->collection : std::string(), i});
    }
  }
  writer.flush();
  out.frames = frames.size();
  return out;
}

// The texts of `events`, without time.
inline std::vector<std::string> texts_of(const std::vector<expected_event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.text);
  return out;
}
inline std::vector<std::string> texts_of(const std::vector<session_message>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(without_time(e.text));
  return out;
}

// A service in `dir` with the replay upstream on a port of its own, an event
// log in dir/log and a session socket.
struct session_service {
  explicit session_service(harness_fs::path dir) : setup{std::move(dir)} {}

  service_setup setup;
  unsigned short replay_port = free_tcp_port();
  harness_fs::path log_dir = setup.dir / "log";

  harness_fs::path capture_path() const { return setup.dir / "frames.capture"; }
  harness_fs::path session_socket_path() const { return setup.dir / "session.sock"; }
  std::string upstream_url() const {
    return "ws://127.0.0.1:" + std::to_string(replay_port) + "/subscribe";
  }

  // Writes the configuration: `translator_extra` lines in [translator] and,
  // unless `with_log` is false, a [translator.log] table with `log_extra`.
  void write_config(const std::string& translator_extra = "", const std::string& log_extra = "",
                    bool with_log = true) const {
    std::string text = setup.config_text(
        upstream_url(), "cursor_flush_secs = 0\nreconnect_min_delay_ms = 50\n"
                        "reconnect_max_delay_ms = 200\nsession_socket_path = \"" +
                            session_socket_path().string() + "\"\n" + translator_extra);
    if (with_log) text += "[translator.log]\npath = \"" + log_dir.string() + "\"\n" + log_extra;
    setup.write_config(text);
  }

  child_process start_replay(std::vector<std::string> extra = {}) const {
    return testing::start_replay(capture_path(), replay_port, setup.dir / "replay.log",
                                 std::move(extra));
  }

  // A session connected to the running `service` (retrying while the socket
  // is not there yet) that sent `request` as its first frame. Throws with
  // the service's log when it cannot connect.
  session_client open_session(child_process& service, std::string_view request) const {
    std::optional<session_client> client;
    if (!eventually([&] {
          if (!service.running()) return true;
          client.emplace(session_socket_path());
          return client->connected();
        }) ||
        !service.running() || !client->send(request)) {
      throw std::runtime_error("cannot open a session on " + session_socket_path().string() +
                               "; the service's log:\n" + service.log());
    }
    return std::move(*client);
  }

  // The value of a metric series of the running service, or -1.
  double metric(const std::string& series) const {
    return metric_value(setup.metrics(), series).value_or(-1);
  }
};

// The request of a session that wants everything from `cursor` on.
inline std::string cursor_request(std::int64_t cursor) {
  return "{\"cursor\":" + std::to_string(cursor) + "}";
}

}  // namespace tidemark::translator::testing
