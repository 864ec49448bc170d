// The session socket: a second Unix-domain socket on which each subscriber
// first sends a request (a cursor and filters) and then receives the events
// from its cursor on, replayed from the event log and handed over to the
// live bus without a gap or a duplicate, plus notices about anything it
// cannot have.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>

#include "event_bus.hpp"
#include "event_history.hpp"
#include "published_position.hpp"

namespace tidemark::translator {

// The session socket's keys of the `[translator]` table.
struct session_server_settings {
  std::filesystem::path session_socket_path;
  std::size_t session_max_subscribers = 1024;
  // How long a new connection may take to send its first request. Not a
  // configuration key; tests shorten it.
  std::chrono::milliseconds request_time_limit{10'000};
};

// The bounds loading accepts.
inline constexpr std::size_t max_session_subscribers = 1'000'000;

// Serves the session socket on a thread of its own, so reading the log never
// runs on the data path.
class session_server {
 public:
  // Prepares the socket as the IPC server does (a stale socket is replaced,
  // anything else there refused), listens and starts serving. `log` may be
  // null (no event log configured) and must outlive the server. `published`
  // is what the upstream set before its last publish. Throws service_error
  // when the socket cannot be prepared.
  session_server(session_server_settings settings, EventBus::sender bus,
                 const event_history* log, std::shared_ptr<const published_position> published);
  ~session_server();
  session_server(const session_server&) = delete;
  session_server& operator=(const session_server&) = delete;

  // Closes every connection and joins the thread. Idempotent.
  void stop();

 private:
  struct state;
  std::unique_ptr<state> state_;
};

}  // namespace tidemark::translator
