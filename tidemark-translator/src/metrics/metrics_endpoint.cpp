// The metrics and health endpoint on Boost.Beast: address resolution and
// binding, the accept loop with its error rules and connection table, one
// coroutine per HTTP connection with its time-outs and request size limits,
// and the routing of its two read-only routes. All of the service's Beast
// server code lives in this file.
#include "metrics_endpoint.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "accept_errors.hpp"
#include "fd_guard.hpp"
#include "logging.hpp"
#include "metrics.hpp"
#include "service_error.hpp"
#include "tidemark/result.hpp"

namespace tidemark::translator {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr int listen_backlog = 128;
constexpr std::string_view text_utf8 = "text/plain; charset=utf-8";

// `bind` split into host and port; brackets around an IPv6 literal removed.
struct bind_address {
  std::string host;
  unsigned short port = 0;
};

// Split at the last ":", so that a bare IPv6 literal such as "::1:9001"
// works as well as "[::1]:9001". That is not a URL authority, which is why
// Boost.URL's authority parser, which refuses the bare form, is not used here.
result<bind_address, service_error> split_bind(std::string_view bind) {
  const auto colon = bind.rfind(':');
  if (colon == std::string_view::npos) return fail(service_error("invalid socket address"));
  std::string_view host = bind.substr(0, colon);
  const std::string_view port_text = bind.substr(colon + 1);
  unsigned short port = 0;
  const auto [end, ec] = std::from_chars(port_text.begin(), port_text.end(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.end()) {
    return fail(service_error("invalid port value"));
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return bind_address{std::string(host), port};
}

// The socket addresses for `bind`, in the resolver's order. The system
// resolver runs on Asio's own resolver thread, not on a worker thread.
asio::awaitable<result<std::vector<tcp::endpoint>, service_error>> resolve_bind(std::string bind) {
  auto split = split_bind(bind);
  if (!split) co_return fail(std::move(split).error());
  const auto& [host, port] = *split;

  boost::system::error_code ec;
  const auto literal = asio::ip::make_address(host, ec);
  if (!ec) co_return std::vector<tcp::endpoint>{tcp::endpoint(literal, port)};

  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [resolve_ec, results] = co_await resolver.async_resolve(
      host, std::to_string(port), tcp::resolver::numeric_service, use_tuple);
  if (resolve_ec) {
    co_return fail(
        service_error("failed to look up address " + host + ": " + resolve_ec.message()));
  }
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  co_return endpoints;
}

// A listening socket on `endpoint` (non-blocking, close-on-exec, address
// reuse, backlog 128), or the text of the step that failed.
result<int, std::string> listen_on(const tcp::endpoint& endpoint) {
  fd_guard fd(::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC,
                       IPPROTO_TCP));
  if (fd.get() < 0) return fail(os_error_text(errno));
  const int on = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd.get(), endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0 ||
      ::listen(fd.get(), listen_backlog) != 0) {
    return fail(os_error_text(errno));
  }
  return fd.release();
}

// Opens `acceptor` on the first of `endpoints` that takes a listening socket;
// fails with the last one's error.
result<void, service_error> listen_on_first(tcp::acceptor& acceptor,
                                            const std::vector<tcp::endpoint>& endpoints) {
  if (endpoints.empty()) return fail(service_error("could not resolve to any address"));
  std::string last_error;
  for (const auto& endpoint : endpoints) {
    auto listening = listen_on(endpoint);
    if (!listening) {
      last_error = std::move(listening).error();
      continue;
    }
    fd_guard fd(*listening);
    boost::system::error_code ec;
    acceptor.assign(endpoint.protocol(), fd.get(), ec);
    if (!ec) {
      fd.release();
      return {};
    }
    last_error = error_code_text(ec);
  }
  return fail(service_error(std::move(last_error)));
}

// A connection's hold on its slot of the table, for as long as its
// coroutine lives.
class connection_ticket {
 public:
  connection_ticket(std::shared_ptr<http_connection_table> table,
                    http_connection_table::handle connection)
      : table_(std::move(table)), connection_(std::move(connection)) {}
  connection_ticket(connection_ticket&& other) noexcept = default;
  connection_ticket& operator=(connection_ticket&&) = delete;
  ~connection_ticket() {
    if (table_) table_->release(connection_);
  }

  bool start_answer() {
    return table_->start_answer(connection_, http_connection_table::clock::now());
  }
  bool wait_again() { return table_->wait_again(connection_, http_connection_table::clock::now()); }

 private:
  std::shared_ptr<http_connection_table> table_;
  http_connection_table::handle connection_;
};

// Answers a request that was too large to read, then ends the connection:
// what follows it on the stream cannot be trusted to be a request. The rest
// of what the client sent is read and dropped for a moment before closing,
// because closing with unread input resets the connection, and a reset can
// destroy the answer before the client reads it. While it lingers so, the
// connection may give its slot to a newcomer.
asio::awaitable<void> refuse_request(beast::tcp_stream& stream, http::status status,
                                     connection_ticket& ticket,
                                     std::chrono::milliseconds idle_timeout) {
  constexpr std::size_t max_drained_bytes = 64 * 1024;
  constexpr std::chrono::milliseconds max_linger{2000};
  if (!ticket.start_answer()) co_return;
  http::response<http::string_body> res{status, 11};
  res.keep_alive(false);
  res.prepare_payload();
  stream.expires_after(idle_timeout);
  auto [write_ec, written] = co_await http::async_write(stream, res, use_tuple);
  if (write_ec || !ticket.wait_again()) co_return;
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(std::min(idle_timeout, max_linger));
  std::array<char, 4096> discard;
  for (std::size_t drained = 0; drained < max_drained_bytes;) {
    auto [read_ec, n] = co_await stream.async_read_some(asio::buffer(discard), use_tuple);
    if (read_ec) break;
    drained += n;
  }
}

// Serves one HTTP/1.1 connection until the peer closes it, a request cannot
// be read in time or within the size limits, a response that does not keep
// the connection alive was sent, or a newcomer took its slot while it
// waited. Reading a request is bounded by `request_timeout` (the first from
// the start, a later one from its first byte), the wait between requests
// and every write by `idle_timeout`, so a client that trickles a request or
// sits on an idle connection cannot hold its slot.
asio::awaitable<void> serve_connection(std::shared_ptr<beast::tcp_stream> stream_owner,
                                       connection_ticket ticket, http_limits limits) {
  beast::tcp_stream& stream = *stream_owner;
  beast::flat_buffer buffer;
  for (bool first = true;; first = false) {
    if (!first && buffer.size() == 0) {
      stream.expires_after(limits.idle_timeout);
      auto [idle_ec, n] =
          co_await stream.async_read_some(buffer.prepare(max_request_header_bytes), use_tuple);
      if (idle_ec) break;
      buffer.commit(n);
    }
    http::request_parser<http::string_body> parser;
    parser.header_limit(max_request_header_bytes);
    parser.body_limit(max_request_body_bytes);
    stream.expires_after(limits.request_timeout);
    auto [read_ec, read_bytes] = co_await http::async_read(stream, buffer, parser, use_tuple);
    if (read_ec == http::error::header_limit) {
      co_await refuse_request(stream, http::status::request_header_fields_too_large, ticket,
                              limits.idle_timeout);
      break;
    }
    if (read_ec == http::error::body_limit) {
      co_await refuse_request(stream, http::status::payload_too_large, ticket, limits.idle_timeout);
      break;
    }
    if (read_ec || !ticket.start_answer()) break;
    const auto& req = parser.get();

    auto answer = answer_request(req.method_string(), req.target());
    http::response<http::string_body> res{static_cast<http::status>(answer.status), req.version()};
    if (!answer.content_type.empty()) res.set(http::field::content_type, answer.content_type);
    if (answer.allow_get_head) res.set(http::field::allow, "GET,HEAD");
    res.keep_alive(req.keep_alive());
    res.body() = std::move(answer.body);
    res.prepare_payload();

    stream.expires_after(limits.idle_timeout);
    boost::system::error_code write_ec;
    if (req.method() == http::verb::head) {
      // The GET answer's status and headers, content-length included, but
      // no body.
      http::response_serializer<http::string_body> head(res);
      std::tie(write_ec, std::ignore) = co_await http::async_write_header(stream, head, use_tuple);
    } else {
      std::tie(write_ec, std::ignore) = co_await http::async_write(stream, res, use_tuple);
    }
    if (write_ec) break;
    if (!res.keep_alive()) {
      boost::system::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      break;
    }
    if (!ticket.wait_again()) break;
  }
}

// Closes `stream` on its own strand from any thread, unless its connection
// has ended by then.
std::function<void()> closer_of(const std::shared_ptr<beast::tcp_stream>& stream) {
  return [strand = stream->get_executor(), weak = std::weak_ptr(stream)] {
    asio::post(strand, [weak] {
      if (const auto stream = weak.lock()) stream->close();
    });
  };
}

// Reports an exception that escaped a connection's coroutine; the endpoint
// and the other connections go on.
void report_connection_end(const std::exception_ptr& failure) {
  if (!failure) return;
  log_error(log_target::service, "HTTP connection failed",
            {display_field("err", exception_text(failure))});
}

}  // namespace

endpoint_answer answer_request(std::string_view method, std::string_view target) {
  const std::string_view path = target.substr(0, target.find('?'));
  const bool metrics_route = path == "/metrics";
  if (!metrics_route && path != "/health") return {404, {}, {}, false};
  if (method != "GET" && method != "HEAD") return {405, {}, {}, true};

  if (metrics_route) {
    try {
      return {200, "text/plain; version=0.0.4", metrics::encode_text(), false};
    } catch (const std::exception& e) {
      return {500, text_utf8, std::string("encode failed: ") + e.what(), false};
    }
  }
  if (metrics::upstream_connected().value() == 1) return {200, text_utf8, "ok", false};
  return {503, text_utf8, "upstream disconnected", false};
}

http_connection_table::admission http_connection_table::admit(clock::time_point now,
                                                              std::function<void()> close) {
  std::lock_guard lock(mutex_);
  admission out;
  if (!open_.empty() && open_.size() >= capacity_) {
    // A waiting connection before an answering one, then the earliest.
    const auto victim =
        std::min_element(open_.begin(), open_.end(), [](const auto& a, const auto& b) {
          return std::tie(a->answering, a->since) < std::tie(b->answering, b->since);
        });
    (*victim)->evicted = true;
    out.close_now = !(*victim)->answering;
    out.evicted = std::move(*victim);
    open_.erase(victim);
  }
  out.admitted = std::make_shared<connection>();
  out.admitted->close = std::move(close);
  out.admitted->since = now;
  open_.push_back(out.admitted);
  return out;
}

bool http_connection_table::start_answer(const handle& c, clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (c->evicted) return false;
  c->answering = true;
  c->since = now;
  return true;
}

bool http_connection_table::wait_again(const handle& c, clock::time_point now) {
  std::lock_guard lock(mutex_);
  c->answering = false;
  c->since = now;
  return !c->evicted;
}

void http_connection_table::release(const handle& c) {
  std::lock_guard lock(mutex_);
  std::erase(open_, c);
}

std::size_t http_connection_table::open() const {
  std::lock_guard lock(mutex_);
  return open_.size();
}

namespace {

// How long to wait after a failed accept, logged once per episode of
// exhaustion; none when the next accept may follow at once. An unexpected
// failure is logged and retried after a second: the endpoint serves the
// service's observers and never ends the service itself.
std::optional<std::chrono::milliseconds> pause_after_accept_error(
    const boost::system::error_code& ec, bool& exhausted) {
  const accept_failure failure = classify_accept_error(ec);
  if (failure == accept_failure::skip) return std::nullopt;
  if (failure == accept_failure::wait_for_resources) {
    // Out of descriptors or memory: pending clients wait in the backlog
    // until connections end.
    if (!exhausted) {
      log_warn(log_target::service, "HTTP accept failed; retrying",
               {display_field("err", error_code_text(ec))});
      exhausted = true;
    }
    return resource_exhaustion_pause;
  }
  log_error(log_target::service, "accept error: " + error_code_text(ec));
  return std::chrono::milliseconds(1000);
}

}  // namespace

asio::awaitable<task_result> run_metrics_endpoint(
    std::string bind, std::function<void(unsigned short port)> on_listening, http_limits limits) {
  auto resolved = co_await resolve_bind(bind);
  if (!resolved) co_return fail(std::move(resolved).error());
  auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor);
  if (auto opened = listen_on_first(acceptor, *resolved); !opened) {
    co_return fail(std::move(opened).error());
  }

  log_info(log_target::service, "metrics endpoint listening", {display_field("bind", bind)});
  if (on_listening) on_listening(acceptor.local_endpoint().port());

  asio::steady_timer pause(executor);
  auto table = std::make_shared<http_connection_table>(limits.max_connections);
  bool exhausted = false;    // within an episode of failed accepts, warned once
  bool at_capacity = false;  // within an episode of a full table, warned once
  for (;;) {
    // Each connection gets a strand: its reads, writes and time-out timer
    // must not run on two worker threads at once.
    auto [ec, accepted] = co_await acceptor.async_accept(asio::make_strand(executor), use_tuple);
    if (ec) {
      if (const auto wait = pause_after_accept_error(ec, exhausted)) {
        pause.expires_after(*wait);
        co_await pause.async_wait(use_tuple);
      }
      continue;
    }
    exhausted = false;
    auto stream = std::make_shared<beast::tcp_stream>(std::move(accepted));
    auto [admitted, evicted, close_now] =
        table->admit(http_connection_table::clock::now(), closer_of(stream));
    if (evicted) {
      if (!at_capacity) {
        log_warn(log_target::service,
                 "HTTP connection limit reached; closing the longest-idle connection",
                 {uint_field("limit", limits.max_connections)});
        at_capacity = true;
      }
      if (close_now) evicted->close();
    } else {
      at_capacity = false;
    }
    boost::system::error_code nodelay_ec;
    stream->socket().set_option(tcp::no_delay(true), nodelay_ec);
    if (nodelay_ec) {
      log_trace(log_target::service, "failed to set TCP_NODELAY",
                {display_field("err", error_code_text(nodelay_ec))});
    }
    auto strand = stream->get_executor();
    asio::co_spawn(
        strand,
        serve_connection(std::move(stream), connection_ticket(table, std::move(admitted)), limits),
        [](std::exception_ptr failure) { report_connection_end(failure); });
  }
}

}  // namespace tidemark::translator
