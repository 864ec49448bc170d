// The WebSocket listener: the session protocol for clients on other
// machines. A client opens ws[s]://host:port/subscribe with its request in
// the URL's query, then receives the events from its cursor on (replayed
// from the event log, then live) and the notices, one per text message;
// text messages it sends later replace its filters.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "event_bus.hpp"
#include "event_history.hpp"
#include "published_position.hpp"
#include "tidemark/result.hpp"

namespace tidemark::translator {

namespace log_target {
inline constexpr std::string_view websocket_server = "tidemark_translator::websocket_server";
}  // namespace log_target

// The `[translator.websocket]` table.
struct websocket_server_settings {
  std::string bind;  // host:port
  std::string path = "/subscribe";
  std::size_t max_connections = 1024;
  // Empty: no token is asked for. Otherwise one access token per line.
  std::filesystem::path tokens_file;
  // Both or neither: TLS (wss) with this certificate chain and key.
  std::filesystem::path tls_cert_file;
  std::filesystem::path tls_key_file;
  // Bytes queued for one client's socket at most.
  std::uint64_t max_send_buffer_bytes = std::uint64_t{16} << 20;

  // Not configuration keys; tests shorten them.
  // The TLS handshake, the upgrade request and the answer to it must be done
  // within this time of the connection.
  std::chrono::milliseconds handshake_time_limit{10'000};
  // A ping goes out after half of this without a message from the client;
  // a client that then sends nothing, no pong either, for the other half is
  // closed.
  std::chrono::milliseconds idle_time_limit{60'000};
  // Bytes queued for all clients together at most, beyond the first 64 KiB
  // of each connection's queue, which every connection may always fill;
  // `max_send_buffer_bytes` when that is larger.
  std::uint64_t max_total_send_buffer_bytes = std::uint64_t{256} << 20;
};

// The bounds loading accepts.
inline constexpr std::size_t max_websocket_connections = 1'000'000;
inline constexpr std::uint64_t min_websocket_send_buffer_bytes = 64 * 1024;
inline constexpr std::uint64_t max_websocket_send_buffer_bytes = std::uint64_t{1} << 30;
// The largest message a client may send.
inline constexpr std::size_t max_websocket_client_message_bytes = 4 * 1024 * 1024;

// `bind` split into host and port: "host:port", "[v6]:port" or a bare IPv6
// literal before the last ":". The error says what is wrong, for the
// configuration's message.
struct websocket_bind {
  std::string host;
  unsigned short port = 0;
};
result<websocket_bind, std::string> parse_websocket_bind(std::string_view bind);

// Whether `path` can be the URL path clients open: it begins with "/" and
// holds no "?", "#", space or control character.
result<void, std::string> check_websocket_path(std::string_view path);

// Serves WebSocket clients on a thread and an io_context of its own, so
// neither a replay's reads of the log nor compression run on the data path.
class websocket_server {
 public:
  // Loads the tokens and the TLS identity, resolves `bind` and listens, then
  // starts serving. `log` may be null (no event log) and must outlive the
  // server; `published` is what the upstream set before its last publish.
  // Throws service_error when a file cannot be used or the address cannot
  // be bound.
  websocket_server(websocket_server_settings settings, EventBus::sender bus,
                   const event_history* log, std::shared_ptr<const published_position> published);
  ~websocket_server();
  websocket_server(const websocket_server&) = delete;
  websocket_server& operator=(const websocket_server&) = delete;

  // The port it listens on (the one picked, when `bind` asked for port 0).
  unsigned short port() const noexcept;

  // Bytes queued for all clients now. Any thread may ask.
  std::size_t queued_bytes() const noexcept;

  // Closes every connection and joins the thread. Idempotent.
  void stop();

 private:
  struct state;
  std::unique_ptr<state> state_;
};

}  // namespace tidemark::translator
