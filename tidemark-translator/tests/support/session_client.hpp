// A client of the service's session socket for tests: it sends request
// frames and reads what comes back, telling events from notices by their
// `kind`, with a deadline on every wait so a silent service fails the test
// instead of hanging it.
#pragma once

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service_harness.hpp"
#include "tidemark/little_endian.hpp"

namespace tidemark::translator::testing {

// One frame the session socket sent.
struct session_message {
  std::string text;  // the frame's payload, as received
  std::string kind;  // the `kind` member: an event kind or a notice kind
  bool event = false;
  std::int64_t time_us = 0;  // events only
  // Notices only: the `gap` notice's range and reason, the `error` notice's message.
  std::int64_t from = 0;
  std::int64_t to = 0;
  std::string reason;
  std::string message;
};

// Reads one frame's payload as a message. A payload that is not a JSON
// object with a text `kind` gives kind "<unreadable>", which no test expects.
inline session_message to_session_message(std::string payload) {
  session_message m;
  boost::system::error_code ec;
  const auto value = boost::json::parse(payload, ec);
  m.kind = "<unreadable>";
  if (!ec && value.is_object()) {
    const auto& object = value.get_object();
    const auto text = [&](const char* key) -> std::string {
      const auto* v = object.if_contains(key);
      return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
    };
    const auto number = [&](const char* key) -> std::int64_t {
      const auto* v = object.if_contains(key);
      if (v == nullptr) return 0;
      if (v->is_int64()) return v->get_int64();
      if (v->is_uint64()) return static_cast<std::int64_t>(v->get_uint64());
      return 0;
    };
    if (const auto* kind = object.if_contains("kind"); kind != nullptr && kind->is_string()) {
      m.kind = std::string(kind->get_string());
    }
    m.event = m.kind == "commit" || m.kind == "identity" || m.kind == "account";
    m.time_us = number("time_us");
    m.from = number("from");
    m.to = number("to");
    m.reason = text("reason");
    m.message = text("message");
  }
  m.text = std::move(payload);
  return m;
}

class session_client {
 public:
  // Connects to `socket_path`; connected() tells whether it did.
  explicit session_client(const std::filesystem::path& socket_path)
      : fd_(connect_unix(socket_path)) {}
  session_client(session_client&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)),
        ended_(other.ended_) {}
  session_client& operator=(session_client&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = std::exchange(other.fd_, -1);
      buffer_ = std::move(other.buffer_);
      ended_ = other.ended_;
    }
    return *this;
  }
  session_client(const session_client&) = delete;
  session_client& operator=(const session_client&) = delete;
  ~session_client() { close(); }

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Sends `payload` as one frame; false when the connection refused it.
  bool send(std::string_view payload) {
    const auto header = tidemark::store_u32_le(static_cast<std::uint32_t>(payload.size()));
    std::string frame(reinterpret_cast<const char*>(header.data()), header.size());
    frame.append(payload);
    return send_raw(frame);
  }
  // Sends bytes as they are.
  bool send_raw(std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  // The next message, or none when the connection ended (ended() then
  // holds) or nothing whole came within `limit`.
  std::optional<session_message> next(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (buffer_.size() >= 4) {
        const std::uint32_t len = tidemark::load_u32_le(
            reinterpret_cast<const unsigned char*>(buffer_.data()));
        if (buffer_.size() >= 4 + std::size_t{len}) {
          std::string payload = buffer_.substr(4, len);
          buffer_.erase(0, 4 + std::size_t{len});
          return to_session_message(std::move(payload));
        }
      }
      if (ended_ || fd_ < 0) return std::nullopt;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd ready{fd_, POLLIN, 0};
      const int rc = ::poll(&ready, 1, static_cast<int>(left.count()));
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) return std::nullopt;
      char chunk[64 * 1024];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ended_ = true;
        continue;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // True once the service closed the connection and everything it sent
  // before was read.
  bool ended() const { return ended_ && buffer_.size() < 4; }

  // Reads until the service closes the connection (true), or `limit` passes
  // (false); what came meanwhile goes to `seen`.
  bool wait_end(std::vector<session_message>& seen,
                std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto m = next(std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()));
      if (m) {
        seen.push_back(std::move(*m));
        continue;
      }
      if (ended_) return true;
    }
    return false;
  }

 private:
  int fd_ = -1;
  std::string buffer_;
  bool ended_ = false;
};

// What a session has received, sorted: events in arrival order, notices
// apart, and whether `live` came (and after how many events).
struct session_transcript {
  std::vector<session_message> events;
  std::vector<session_message> notices;
  std::optional<std::size_t> live_after;  // events received before the `live` notice

  void add(session_message m) {
    if (m.event) {
      events.push_back(std::move(m));
    } else {
      if (m.kind == "live" && !live_after) live_after = events.size();
      notices.push_back(std::move(m));
    }
  }

  std::vector<session_message> notices_of(std::string_view kind) const {
    std::vector<session_message> out;
    for (const auto& n : notices)
      if (n.kind == kind) out.push_back(n);
    return out;
  }
};

// Reads from `client` into `transcript` until it holds `events` events and
// `live` came (when `want_live`), the connection ended, or a wait for the
// next message passed `quiet`.
inline void read_session(session_client& client, session_transcript& transcript,
                         std::size_t events, bool want_live = true,
                         std::chrono::milliseconds quiet = std::chrono::seconds(30)) {
  while (transcript.events.size() < events || (want_live && !transcript.live_after)) {
    auto m = client.next(quiet);
    if (!m) return;
    transcript.add(std::move(*m));
  }
}

}  // namespace tidemark::translator::testing
