// A WebSocket client of the service's listener, for tidemark-tail --ws and
// the end-to-end benchmark: connects to a ws:// or wss:// URL (the peer
// verified against the system's roots), upgrades with an optional bearer
// token and permessage-deflate offered, then reads one text message at a
// time. Beast lives in its source file alone, so its users compile none of it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tidemark/result.hpp"

namespace tidemark::tail {

// Where to connect and what to offer.
struct ws_connect_options {
  std::string url;      // ws:// or wss://, the request in its query
  std::string token;    // sent as "Authorization: Bearer <token>" unless empty
  bool deflate = true;  // offer permessage-deflate
};

// Why a connection could not be opened. `status` is set when the service
// answered the upgrade with another HTTP status than 101; `body` is then the
// first line of its answer's body.
struct ws_open_error {
  std::string message;
  std::optional<unsigned> status;
  std::string body;
};

enum class ws_read_status {
  message,  // `text` is the next text message
  closed,   // the service closed the connection; `text` its close code and reason
  stopped,  // stop() was called (or the read was interrupted by a signal)
  failed,   // the connection broke; `text` says how
};

struct ws_read_result {
  ws_read_status status = ws_read_status::failed;
  std::string_view text;  // valid until the next read
};

// One connection, read on one thread with blocking calls.
//
// Thread safety: read() on one thread at a time; stop() from any thread,
// also while read() blocks.
class ws_subscriber {
 public:
  // Resolves, connects, does the TLS handshake for wss and the upgrade.
  static result<std::unique_ptr<ws_subscriber>, ws_open_error> open(
      const ws_connect_options& options);

  virtual ~ws_subscriber() = default;
  ws_subscriber(const ws_subscriber&) = delete;
  ws_subscriber& operator=(const ws_subscriber&) = delete;

  // Blocks until the next message, the close or a failure.
  virtual ws_read_result read() = 0;

  // Ends a read under way, and every later one, with `stopped`.
  void stop() noexcept;

  // Whether the service accepted permessage-deflate.
  bool deflate() const noexcept { return deflate_; }

  // Bytes read from the TCP connection so far: the upgrade's answer, frame
  // headers, payloads as sent (compressed when deflate() holds), and TLS
  // records for wss. For the reading thread, or after it is done.
  virtual std::uint64_t bytes_received() const noexcept = 0;

 protected:
  ws_subscriber() = default;
  // The upgrade is done: `fd` is the connection's socket.
  void upgraded(int fd, bool deflate) noexcept {
    fd_ = fd;
    deflate_ = deflate;
  }
  bool stopping() const noexcept { return stopping_.load(std::memory_order_acquire); }

 private:
  int fd_ = -1;
  bool deflate_ = false;
  std::atomic<bool> stopping_{false};
};

}  // namespace tidemark::tail
