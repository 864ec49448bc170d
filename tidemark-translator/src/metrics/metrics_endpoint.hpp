// The HTTP endpoint of the "metrics" task: GET /metrics (the Prometheus text
// export) and GET /health (whether the upstream is connected), with HEAD on
// both, on the address configured as `bind`.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "service_error.hpp"

namespace tidemark::translator {

// What one client may hold of the endpoint. The defaults are the service's;
// tests shorten the timeouts.
struct http_limits {
  // Connections served at once. One more is still accepted and served, so
  // neither the backlog nor the slots can be held by clients that say
  // nothing: it takes the slot of the connection that has waited longest for
  // a request, which is closed, or, when every one is answering, of the one
  // answering longest, which ends once its answer is out.
  std::size_t max_connections = 64;
  // A request (head and body) must arrive whole within this time: the first
  // from the moment the connection is accepted, a later one from its first
  // byte. Waiting costs a client nothing, so it must not hold a slot long.
  std::chrono::milliseconds request_timeout = std::chrono::seconds(5);
  // A connection that stays idle this long between requests, or does not
  // take its answer, is closed.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(30);
};

// The connections that hold the endpoint's slots, and which of them wait
// for a request (or linger after a refused one) rather than answer one.
// Thread-safe.
class http_connection_table {
 public:
  using clock = std::chrono::steady_clock;

  struct connection {
    std::function<void()> close;  // given at admission; closes it from any thread
    // Guarded by the table's mutex.
    bool answering = false;
    bool evicted = false;
    clock::time_point since;  // of the wait or the answer under way
  };
  using handle = std::shared_ptr<connection>;

  explicit http_connection_table(std::size_t capacity) : capacity_(capacity) {}

  struct admission {
    handle admitted;
    // The connection whose slot it took, if the table was full.
    handle evicted;
    // Whether the caller closes `evicted` now: it was waiting. One that was
    // answering ends by itself once its answer is out.
    bool close_now = false;
  };
  // Admits a connection that waits from `now`. At the cap it takes the slot
  // of the one that has waited longest or, when none waits, of the one that
  // has answered longest, marked evicted.
  admission admit(clock::time_point now, std::function<void()> close);

  // The connection has read a request and starts answering it at `now`;
  // false when it was evicted meanwhile and must end instead.
  bool start_answer(const handle& c, clock::time_point now);
  // The connection waits again (for its next request, or for the client to
  // leave) from `now`; false when it was evicted while answering and must
  // end instead.
  bool wait_again(const handle& c, clock::time_point now);
  // The connection has ended; its slot is free.
  void release(const handle& c);

  std::size_t open() const;

 private:
  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::vector<handle> open_;  // guarded by mutex_
};

// Largest request head (request line and headers) read; a larger one is
// answered 431 and the connection closed.
inline constexpr std::size_t max_request_header_bytes = 8 * 1024;
// Largest request body read (and ignored); a larger one is answered 413 and
// the connection closed.
inline constexpr std::size_t max_request_body_bytes = 1024;

// The endpoint's part of the configuration file (`[translator.metrics]`).
struct metrics_endpoint_settings {
  std::string bind = "127.0.0.1:9001";
  // Exports the opt-in metrics beside the nine: subscribers, upstream
  // messages by type, the last message's time and the process metrics.
  // Whoever starts the endpoint turns them on before it serves
  // (`metrics::enable_extended` and the /proc collector).
  bool extended = false;
};

// The body of the "metrics" task. Resolves `bind` (host:port; a literal
// address is used as is, a host name goes to the system resolver), listens on
// the first resolved address that can be bound, and serves each connection
// concurrently within `limits`. Returns only with an error: `bind` cannot be
// resolved, or no address can be bound. `on_listening`, when given, is told
// the bound port (for tests that bind port 0). An exception escaping one
// connection is logged and ends only that connection.
boost::asio::awaitable<task_result> run_metrics_endpoint(
    std::string bind, std::function<void(unsigned short port)> on_listening = {},
    http_limits limits = {});

// One answer of the endpoint, before the method's effect on the body.
struct endpoint_answer {
  unsigned status = 200;
  std::string_view content_type;  // empty: no content-type header
  std::string body;
  bool allow_get_head = false;  // add the allow header of a 405
};

// The routing decision for a request line: the handler's answer for GET and
// HEAD on /metrics and /health (a query string is ignored), 405 for another
// method there, 404 for any other path. HEAD answers are sent without body.
endpoint_answer answer_request(std::string_view method, std::string_view target);

}  // namespace tidemark::translator
