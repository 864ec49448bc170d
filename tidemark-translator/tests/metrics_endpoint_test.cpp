// Tests of the metrics and health endpoint: routing decisions directly, the
// HTTP exchange over loopback TCP on one persistent connection, the limits
// that keep one client from holding the endpoint (time-outs, request size,
// the connection table), binding and resolution failures.
#include "metrics_endpoint.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "logging.hpp"
#include "metrics.hpp"

namespace {

namespace asio = boost::asio;
using ::testing::HasSubstr;
using tidemark::translator::answer_request;
using tidemark::translator::task_result;
namespace metrics = tidemark::translator::metrics;

TEST(MetricsEndpoint, Routing) {
  struct row {
    const char* method;
    const char* target;
    unsigned status;
    bool allow;
  };
  const row rows[] = {
      {"GET", "/health", 503, false},
      {"HEAD", "/health", 503, false},
      {"GET", "/metrics", 200, false},
      {"GET", "/metrics?x=1", 200, false},  // query ignored
      {"GET", "/metrics/", 404, false},
      {"GET", "/", 404, false},
      {"POST", "/health", 405, true},
      {"DELETE", "/metrics", 405, true},
      {"POST", "/other", 404, false},
      {"get", "/health", 405, true},  // methods are case-sensitive
  };
  metrics::upstream_connected().set(0);
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.method) + " " + r.target);
    auto a = answer_request(r.method, r.target);
    EXPECT_EQ(a.status, r.status);
    EXPECT_EQ(a.allow_get_head, r.allow);
    if (r.status == 404 || r.status == 405) {
      EXPECT_EQ(a.body, "");
      EXPECT_EQ(a.content_type, "");
    }
  }
  auto sick = answer_request("GET", "/health");
  EXPECT_EQ(sick.body, "upstream disconnected");
  EXPECT_EQ(sick.content_type, "text/plain; charset=utf-8");
  metrics::upstream_connected().set(1);
  auto well = answer_request("GET", "/health");
  EXPECT_EQ(well.status, 200u);
  EXPECT_EQ(well.body, "ok");
  metrics::upstream_connected().set(2);  // only exactly 1 counts as connected
  EXPECT_EQ(answer_request("GET", "/health").status, 503u);
  auto export_answer = answer_request("GET", "/metrics");
  EXPECT_EQ(export_answer.content_type, "text/plain; version=0.0.4");
  EXPECT_EQ(export_answer.body, metrics::encode_text());
}

// The endpoint on its own runtime thread; `port` is where it listens.
struct running_endpoint {
  asio::io_context io;
  std::promise<unsigned short> bound;
  std::future<task_result> result;
  std::thread runners[2];
  unsigned short port = 0;

  explicit running_endpoint(std::string bind, tidemark::translator::http_limits limits = {}) {
    result = asio::co_spawn(
        io,
        tidemark::translator::run_metrics_endpoint(
            std::move(bind), [this](unsigned short p) { bound.set_value(p); }, limits),
        asio::use_future);
    // Two threads, as in the service: a connection's reads, writes and
    // time-outs must not race each other.
    for (auto& t : runners) t = std::thread([this] { io.run(); });
  }
  // Waits for the listening socket; false when the task ended instead.
  bool wait_listening() {
    auto f = bound.get_future();
    while (f.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
      if (result.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return false;
    }
    port = f.get();
    return true;
  }
  ~running_endpoint() {
    io.stop();
    for (auto& t : runners) t.join();
  }
};

// A blocking loopback HTTP client that keeps its connection.
struct http_client {
  int fd;
  std::string pending;
  explicit http_client(unsigned short port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~http_client() { ::close(fd); }

  struct response {
    std::string head;  // status line and headers, lower-cased
    std::string body;
  };
  // Sends one request and reads its response; HEAD responses have no body
  // whatever their content-length says.
  response exchange(const std::string& method, const std::string& target) {
    const std::string req = method + " " + target + " HTTP/1.1\r\nHost: test\r\n\r\n";
    EXPECT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    response r;
    std::size_t end;
    while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return r;
    }
    r.head = pending.substr(0, end + 2);
    pending.erase(0, end + 4);
    for (auto& c : r.head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t length = 0;
    if (auto at = r.head.find("content-length: "); at != std::string::npos) {
      length = std::stoul(r.head.substr(at + 16));
    }
    if (method == "HEAD") length = 0;
    while (pending.size() < length) {
      if (!fill()) return r;
    }
    r.body = pending.substr(0, length);
    pending.erase(0, length);
    return r;
  }
  bool fill() {
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  void send_text(std::string_view text) { ::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }
  // Whether the server ended the connection: reads everything still coming
  // into `pending` and sees the end of the stream (or a reset) within the
  // receive time-out.
  bool closed_by_server() {
    for (;;) {
      char buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        pending.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      return n == 0 || errno == ECONNRESET;
    }
  }
};

// Everything a client sees on one persistent connection.
TEST(MetricsEndpoint, ServesBothRoutesOnOnePersistentConnection) {
  tidemark::translator::log_capture logs("info");  // outlives the endpoint's thread
  running_endpoint ep("127.0.0.1:0");
  ASSERT_TRUE(ep.wait_listening());
  // The configured text, not the port chosen for it.
  EXPECT_TRUE(
      logs.contains(" INFO tidemark_translator: metrics endpoint listening bind=127.0.0.1:0"));
  http_client c(ep.port);

  metrics::upstream_connected().set(0);
  auto sick = c.exchange("GET", "/health");
  EXPECT_THAT(sick.head, HasSubstr("http/1.1 503 service unavailable\r\n"));
  EXPECT_THAT(sick.head, HasSubstr("content-type: text/plain; charset=utf-8\r\n"));
  EXPECT_EQ(sick.body, "upstream disconnected");

  metrics::upstream_connected().set(1);
  auto well = c.exchange("GET", "/health");
  EXPECT_THAT(well.head, HasSubstr("http/1.1 200 ok\r\n"));
  EXPECT_EQ(well.body, "ok");

  auto exported = c.exchange("GET", "/metrics");
  EXPECT_THAT(exported.head, HasSubstr("content-type: text/plain; version=0.0.4\r\n"));
  EXPECT_THAT(exported.body, HasSubstr("\ntidemark_translator_upstream_connected 1\n"));

  auto head = c.exchange("HEAD", "/health");
  EXPECT_THAT(head.head, HasSubstr("http/1.1 200 ok\r\n"));
  EXPECT_THAT(head.head, HasSubstr("content-length: 2\r\n"));

  auto not_allowed = c.exchange("POST", "/health");
  EXPECT_THAT(not_allowed.head, HasSubstr("http/1.1 405 method not allowed\r\n"));
  EXPECT_THAT(not_allowed.head, HasSubstr("allow: get,head\r\n"));
  EXPECT_EQ(not_allowed.body, "");

  auto missing = c.exchange("GET", "/metrics/");
  EXPECT_THAT(missing.head, HasSubstr("http/1.1 404 not found\r\n"));
  EXPECT_THAT(missing.head, HasSubstr("content-length: 0\r\n"));

  // Still the same connection: the HEAD answer carried no body to misread.
  EXPECT_EQ(c.exchange("GET", "/health").body, "ok");
}

// In a process where nothing has touched a metric, the export is an empty
// 200 answer, and the first health check makes the connected gauge appear.
TEST(MetricsEndpoint, ExportStartsEmpty) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto check = [] {
    running_endpoint ep("127.0.0.1:0");
    if (!ep.wait_listening()) std::exit(2);
    http_client c(ep.port);
    auto first = c.exchange("GET", "/metrics");
    c.exchange("GET", "/health");
    auto second = c.exchange("GET", "/metrics");
    const bool ok =
        first.head.starts_with("http/1.1 200 ") && first.body.empty() &&
        second.body.find("tidemark_translator_upstream_connected 0\n") != std::string::npos;
    std::exit(ok ? 0 : 1);
  };
  EXPECT_EXIT(check(), ::testing::ExitedWithCode(0), "");
}

// A client that trickles a request, or stays idle after an answer, is
// dropped once the time-out passes, and the endpoint goes on serving.
TEST(MetricsEndpoint, SlowAndIdleClientsAreDropped) {
  running_endpoint ep("127.0.0.1:0", {.max_connections = 64,
                                      .request_timeout = std::chrono::milliseconds(200),
                                      .idle_timeout = std::chrono::milliseconds(200)});
  ASSERT_TRUE(ep.wait_listening());
  metrics::upstream_connected().set(0);

  http_client idle(ep.port);
  EXPECT_EQ(idle.exchange("GET", "/health").head.substr(0, 12), "http/1.1 503");

  http_client slow(ep.port);
  const std::string request = "GET /health HTTP/1.1\r\nHost: test\r\n\r\n";
  bool dropped = false;
  // A byte every 50 ms: each one arrives within the time-out, the request
  // as a whole does not.
  for (std::size_t i = 0; i < request.size() && !dropped; ++i) {
    if (::send(slow.fd, &request[i], 1, MSG_NOSIGNAL) != 1) dropped = true;
    pollfd pfd{slow.fd, POLLIN, 0};
    if (::poll(&pfd, 1, 50) == 1) dropped = true;
  }
  EXPECT_TRUE(dropped);
  EXPECT_TRUE(slow.closed_by_server());
  EXPECT_TRUE(slow.pending.empty()) << slow.pending;
  EXPECT_TRUE(idle.closed_by_server());

  http_client fresh(ep.port);
  EXPECT_EQ(fresh.exchange("GET", "/health").head.substr(0, 12), "http/1.1 503");
}

// Requests larger than the endpoint reads are answered with their status
// code and the connection is closed.
TEST(MetricsEndpoint, OversizedRequestsAreRefused) {
  running_endpoint ep("127.0.0.1:0");
  ASSERT_TRUE(ep.wait_listening());
  struct row {
    std::string request;
    const char* status_line;
  };
  const row rows[] = {
      {"GET /health HTTP/1.1\r\nHost: test\r\nX-Filler: " + std::string(9000, 'f') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"POST /health HTTP/1.1\r\nHost: test\r\nContent-Length: 5000\r\n\r\n" +
           std::string(5000, 'b'),
       "HTTP/1.1 413 Payload Too Large\r\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.status_line);
    http_client c(ep.port);
    c.send_text(r.request);
    EXPECT_TRUE(c.closed_by_server());
    EXPECT_TRUE(c.pending.starts_with(r.status_line)) << c.pending;
  }
  // Just under the header limit a request is still served.
  metrics::upstream_connected().set(0);
  http_client c(ep.port);
  c.send_text("GET /health HTTP/1.1\r\nHost: test\r\nX-Filler: " + std::string(8000, 'f') +
              "\r\n\r\n");
  EXPECT_TRUE(c.fill());
  EXPECT_TRUE(c.pending.starts_with("HTTP/1.1 503 ")) << c.pending;
}

// A connection must send its first request sooner than it may stay idle
// between requests: one that says nothing is dropped while one that was
// answered and has been idle longer still is served.
TEST(MetricsEndpoint, FirstRequestIsDueSoonerThanTheNextOne) {
  running_endpoint ep("127.0.0.1:0", {.request_timeout = std::chrono::milliseconds(200),
                                      .idle_timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(ep.wait_listening());
  http_client answered(ep.port);
  EXPECT_FALSE(answered.exchange("GET", "/health").head.empty());
  http_client silent(ep.port);
  EXPECT_TRUE(silent.closed_by_server());
  EXPECT_TRUE(silent.pending.empty()) << silent.pending;
  EXPECT_FALSE(answered.exchange("GET", "/health").head.empty());
}

// At the cap, a newcomer takes the slot of the connection that has waited
// longest for a request, which is closed; the endpoint warns once. The
// connections that fill the cap say nothing, so they wait from the moment
// they were accepted, in the order they came.
TEST(MetricsEndpoint, AtTheCapTheLongestIdleConnectionMakesRoom) {
  tidemark::translator::log_capture logs("info");  // outlives the endpoint's threads
  running_endpoint ep("127.0.0.1:0",
                      {.max_connections = 2, .request_timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(ep.wait_listening());
  http_client first_silent(ep.port);
  http_client second_silent(ep.port);
  http_client newcomer(ep.port);
  EXPECT_FALSE(newcomer.exchange("GET", "/health").head.empty());
  EXPECT_TRUE(first_silent.closed_by_server());
  EXPECT_TRUE(first_silent.pending.empty()) << first_silent.pending;
  http_client next(ep.port);
  EXPECT_FALSE(next.exchange("GET", "/health").head.empty());
  EXPECT_TRUE(second_silent.closed_by_server());

  const auto lines = logs.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.ends_with(
                                " WARN tidemark_translator: HTTP connection limit reached; "
                                "closing the longest-idle connection limit=2");
                          }),
            1);
}

// The table's choices without sockets: a newcomer always gets a slot; it
// takes the one of the connection that has waited longest, which the caller
// closes, or, when every one answers, of the one answering longest, which
// may finish its answer and then ends.
TEST(HttpConnectionTable, EvictsTheLongestWaitingElseTheLongestAnswering) {
  using tidemark::translator::http_connection_table;
  using namespace std::chrono_literals;
  const auto t0 = http_connection_table::clock::time_point{} + 1h;
  http_connection_table table(2);
  int closed = 0;
  auto admit = [&](auto at) { return table.admit(at, [&closed] { ++closed; }); };

  const auto a = admit(t0);
  const auto b = admit(t0 + 1s);
  EXPECT_FALSE(a.evicted || b.evicted);
  EXPECT_TRUE(table.start_answer(b.admitted, t0 + 2s));
  EXPECT_TRUE(table.start_answer(a.admitted, t0 + 3s));
  // Both answer: `b` has answered longer. It finishes, then ends.
  const auto c = admit(t0 + 4s);
  EXPECT_EQ(c.evicted, b.admitted);
  EXPECT_FALSE(c.close_now);
  EXPECT_FALSE(table.wait_again(b.admitted, t0 + 5s));
  EXPECT_FALSE(table.start_answer(b.admitted, t0 + 5s));
  table.release(b.admitted);  // its coroutine ends; nothing changes
  EXPECT_EQ(table.open(), 2u);

  // `a` came first, but `c` has waited longer since: `c` goes, closed by the
  // caller.
  EXPECT_TRUE(table.wait_again(a.admitted, t0 + 6s));
  const auto d = admit(t0 + 7s);
  EXPECT_EQ(d.evicted, c.admitted);
  EXPECT_TRUE(d.close_now);
  EXPECT_EQ(closed, 0);  // closing is the caller's
  d.evicted->close();
  EXPECT_EQ(closed, 1);
  EXPECT_FALSE(table.start_answer(c.admitted, t0 + 8s));

  // A connection that ends frees its slot for a newcomer that takes none.
  table.release(a.admitted);
  const auto e = admit(t0 + 9s);
  EXPECT_FALSE(e.evicted);
  EXPECT_EQ(table.open(), 2u);
}

TEST(MetricsEndpoint, HostNameIsResolved) {
  running_endpoint ep("localhost:0");
  EXPECT_TRUE(ep.wait_listening());
}

// The port is split off at the last ":", so an IPv6 literal binds with or
// without brackets.
TEST(MetricsEndpoint, Ipv6LiteralBindsWithOrWithoutBrackets) {
  for (const std::string bind : {"[::1]:0", "::1:0"}) {
    SCOPED_TRACE(bind);
    running_endpoint ep(bind);
    EXPECT_TRUE(ep.wait_listening());
  }
}

TEST(MetricsEndpoint, AddressesThatCannotBeServedEndTheTask) {
  // A port that is taken on the one address.
  running_endpoint holder("127.0.0.1:0");
  ASSERT_TRUE(holder.wait_listening());
  struct row {
    std::string bind;
    std::optional<std::string> error;  // nullopt: any resolver error text
  };
  const row rows[] = {
      {"127.0.0.1:" + std::to_string(holder.port), "Address already in use (os error 98)"},
      {"127.0.0.1", "invalid socket address"},
      {"127.0.0.1:http", "invalid port value"},
      {"127.0.0.1:65536", "invalid port value"},
      {"no-such-host.invalid:9001", std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.bind);
    running_endpoint ep(r.bind);
    ASSERT_FALSE(ep.wait_listening());
    auto result = ep.result.get();
    ASSERT_FALSE(result);
    if (r.error) {
      EXPECT_EQ(result.error().message(), *r.error);
    }
  }
}

}  // namespace
