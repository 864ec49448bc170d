// The HTTP endpoint of the "metrics" task: GET /metrics (the Prometheus text
// export) and GET /health (whether the upstream is connected), with HEAD on
// both, on the address configured as `bind`.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "service_error.hpp"

namespace tidemark::translator {

// What one client may hold of the endpoint. The defaults are the service's;
// tests shorten the timeout.
struct http_limits {
  // Connections served at once; one more is accepted and closed at once, so
  // the backlog never fills with connections nobody will serve.
  std::size_t max_connections = 64;
  // A connection that completes no request within this time, or stays idle
  // this long between requests, or does not take its answer, is closed.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(30);
};

// Largest request head (request line and headers) read; a larger one is
// answered 431 and the connection closed.
inline constexpr std::size_t max_request_header_bytes = 8 * 1024;
// Largest request body read (and ignored); a larger one is answered 413 and
// the connection closed.
inline constexpr std::size_t max_request_body_bytes = 1024;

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

// What the accept loop does after a failed accept with this errno: failures
// caused by one peer are skipped at once; running out of descriptors,
// buffers or memory waits briefly, warning once per episode; anything else is
// logged and retried after a pause.
enum class accept_failure { skip, wait_for_resources, pause };
accept_failure classify_accept_error(int err);

}  // namespace tidemark::translator
