// The WebSocket listener over real loopback connections, with a real bus, a
// history held in memory and Beast as the client: the answers before the
// upgrade (400, 401, 404, 426, 503), events with exactly their frames' bytes
// replayed then live, new filters by text message, permessage-deflate, the
// client message limit, a slow reader served from the log, pings, the
// upgrade time limit, TLS, and stop.
#include "websocket_server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "metrics.hpp"
#include "service_error.hpp"
#include "support/memory_history.hpp"
#include "support/service_harness.hpp"
#include "support/session_events.hpp"
#include "support/temp_dir.hpp"
#include "support/test_certs.hpp"

namespace tidemark::translator {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using testing::eventually;

constexpr std::int64_t t0 = 1'700'000'000'000'000;
std::int64_t time_of(int i) {
  return t0 + 10 * static_cast<std::int64_t>(i);
}

// Runs the asynchronous operation `start` begins to its end; one that has
// not ended after 20 s is cut short, so a fault fails the test instead of
// hanging it.
template <class Start>
beast::error_code run(asio::io_context& io, tcp::socket& sock, Start start) {
  std::optional<beast::error_code> result;
  start([&result](beast::error_code ec, auto&&...) { result = ec; });
  io.restart();
  io.run_for(20s);
  if (result) return *result;
  beast::error_code ignored;
  sock.close(ignored);
  io.restart();
  io.run();
  return asio::error::timed_out;
}

// A Beast client over TCP, or TLS when given a context.
template <class Next>
struct basic_client {
  asio::io_context io;
  websocket::stream<Next> ws;
  websocket::response_type response;
  beast::error_code handshake_error;
  beast::error_code end;  // why the last read failed

  template <class... Args>
  basic_client(unsigned short port, const std::string& target, std::optional<std::string> token,
               bool deflate, Args&... args)
      : ws(io, args...) {
    auto& sock = beast::get_lowest_layer(ws);
    sock.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    if constexpr (!std::is_same_v<Next, tcp::socket>) {
      handshake_error = run(io, sock, [&](auto handler) {
        ws.next_layer().async_handshake(ssl::stream_base::client, handler);
      });
      if (handshake_error) return;
    }
    websocket::permessage_deflate pmd;
    pmd.client_enable = deflate;
    ws.set_option(pmd);
    if (token) {
      ws.set_option(websocket::stream_base::decorator([t = *token](websocket::request_type& req) {
        req.set(http::field::authorization, "Bearer " + t);
      }));
    }
    handshake_error = run(io, sock, [&](auto handler) {
      ws.async_handshake(response, "127.0.0.1", target, handler);
    });
  }

  bool open() const { return !handshake_error; }

  // The next message's text; none once the connection ended (see `end`).
  std::optional<std::string> next() {
    beast::flat_buffer buffer;
    end =
        run(io, beast::get_lowest_layer(ws), [&](auto handler) { ws.async_read(buffer, handler); });
    if (end) return std::nullopt;
    EXPECT_TRUE(ws.got_text());
    return beast::buffers_to_string(buffer.data());
  }

  beast::error_code send(std::string_view text) {
    ws.text(true);
    return run(io, beast::get_lowest_layer(ws), [&](auto handler) {
      ws.async_write(asio::buffer(text.data(), text.size()), handler);
    });
  }

  // Whether the server closed the connection with `code` after what was read.
  bool closed_with(websocket::close_code code) {
    while (next()) {
    }
    return end == websocket::error::closed && ws.reason().code == code;
  }
};
using client = basic_client<tcp::socket>;
using tls_client = basic_client<ssl::stream<tcp::socket>>;

// A plain TCP connection that speaks HTTP and raw WebSocket frames itself.
struct raw_connection {
  int fd;
  explicit raw_connection(unsigned short port) : fd(testing::connect_loopback(port)) {
    timeval timeout{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~raw_connection() {
    if (fd >= 0) ::close(fd);
  }
  void send(std::string_view text) const {
    ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(text.size()));
  }
  // Everything until the server closes (or 20 s pass without a byte).
  std::string read_to_end() const {
    std::string text;
    char buffer[8192];
    for (;;) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return n == 0 || errno == ECONNRESET ? text : text + "<timed out>";
      text.append(buffer, static_cast<std::size_t>(n));
    }
  }
  // Reads up to the end of an HTTP head.
  std::string read_head() const {
    std::string text;
    char c;
    while (text.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) text += c;
    return text;
  }
};

std::string upgrade_head(const std::string& target, const std::string& extra = "") {
  return "GET " + target +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
         extra + "\r\n";
}

struct http_reply {
  int status = 0;
  std::string body;
};
http_reply http_of(const std::string& text) {
  http_reply reply;
  if (text.rfind("HTTP/1.1 ", 0) != 0) return reply;
  reply.status = std::stoi(text.substr(9, 3));
  if (const auto end = text.find("\r\n\r\n"); end != std::string::npos) {
    reply.body = text.substr(end + 4);
  }
  return reply;
}

double refused(std::string_view reason) {
  for (const auto& [label, value] : metrics::websocket().refused.snapshot()) {
    if (label == reason) return static_cast<double>(value);
  }
  return 0;
}

class WebSocketServer : public ::testing::Test {
 protected:
  explicit WebSocketServer(std::size_t bus_capacity = 1 << 12) {
    auto [sender, first] = EventBus::create(bus_capacity);
    tx_.emplace(std::move(sender));
  }
  ~WebSocketServer() override {
    if (server_) server_->stop();
  }

  void start(websocket_server_settings settings = {}, bool with_log = true) {
    settings.bind = "127.0.0.1:0";
    server_.emplace(settings, *tx_, with_log ? &history_ : nullptr, published_);
    port_ = server_->port();
  }

  // Message i: a commit (index 0) and an account event (index 1), held by
  // the log at once. Returns their frames' JSON texts.
  std::vector<std::string> publish(int i, std::string rkey = {}) {
    if (rkey.empty()) rkey = "k" + std::to_string(i);
    std::vector<event_frame> frames;
    frames.push_back(
        testing::frame_at(testing::commit_event("did:plc:0", "app.x.y", time_of(i), rkey), 0));
    frames.push_back(testing::frame_at(testing::account_event("did:plc:1", time_of(i)), 1));
    std::vector<std::string> texts;
    for (const auto& f : frames) {
      history_.add(f.position(), std::string(f.wire()));
      texts.emplace_back(testing::text_of(f.wire()));
    }
    published_->about_to_publish(frames.front().position(), frames.back().position());
    tx_->publish_all(frames);
    history_.settle_through(*published_->newest());
    return texts;
  }

  std::optional<EventBus::sender> tx_;
  std::shared_ptr<published_position> published_ = std::make_shared<published_position>();
  testing::memory_history history_;
  std::optional<websocket_server> server_;
  unsigned short port_ = 0;
};

TEST_F(WebSocketServer, RefusalsBeforeTheUpgradeAnswerWithTheirReason) {
  testing::temp_dir dir;
  std::ofstream(dir / "tokens") << "first-token\n\nsecond-token\n";
  websocket_server_settings settings;
  settings.tokens_file = dir / "tokens";
  start(settings);
  const std::string token = "Authorization: Bearer second-token\r\n";
  struct row {
    const char* name;
    std::string request;
    int status;
    std::string body;
  };
  const row rows[] = {
      {"another path", upgrade_head("/other", token), 404, "no WebSocket endpoint at this path\n"},
      {"no token", upgrade_head("/subscribe"), 401, "a valid access token is required\n"},
      {"a wrong token", upgrade_head("/subscribe", "Authorization: Bearer second\r\n"), 401,
       "a valid access token is required\n"},
      {"no upgrade",
       "GET /subscribe HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer first-token\r\n\r\n",
       426, "expected a WebSocket upgrade request\n"},
      {"a bad kind", upgrade_head("/subscribe?kind=commit&kind=post", token), 400,
       "`kind` entry \"post\": expected \"commit\", \"identity\" or \"account\"\n"},
      {"a cursor that is no number", upgrade_head("/subscribe?cursor=yesterday", token), 400,
       "`cursor` must be an integer >= 0\n"},
      {"not HTTP", "\x16\x03\x01 hello\r\n\r\n", 400,
       "the upgrade request cannot be read: bad method\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    raw_connection c(port_);
    c.send(r.request);
    const auto reply = http_of(c.read_to_end());
    EXPECT_EQ(reply.status, r.status);
    EXPECT_EQ(reply.body, r.body);
  }
  EXPECT_GE(refused("unauthorized"), 2);
  EXPECT_GE(refused("bad_request"), 3);

  // A Beast client with the token is let in; one without is told 401.
  client without(port_, "/subscribe", std::nullopt, false);
  EXPECT_EQ(without.handshake_error, websocket::error::upgrade_declined);
  EXPECT_EQ(without.response.result_int(), 401u);
  client with(port_, "/subscribe", "first-token", false);
  ASSERT_TRUE(with.open()) << with.handshake_error.message();
  EXPECT_EQ(with.next(), R"({"kind":"live"})");
}

TEST_F(WebSocketServer, ConnectionsPastTheCapAreAnswered503UntilOneLeaves) {
  websocket_server_settings settings;
  settings.max_connections = 2;
  start(settings, false);
  std::optional<client> a(std::in_place, port_, "/subscribe", std::nullopt, false);
  client b(port_, "/subscribe", std::nullopt, false);
  ASSERT_TRUE(a->open() && b.open());
  ASSERT_EQ(a->next(), R"({"kind":"live"})");
  {
    raw_connection c(port_);
    c.send(upgrade_head("/subscribe"));
    const auto reply = http_of(c.read_to_end());
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.body, "too many WebSocket connections\n");
  }
  EXPECT_TRUE(eventually([] { return metrics::websocket().clients.value() == 2; }));
  a.reset();
  ASSERT_TRUE(eventually([] { return metrics::websocket().clients.value() == 1; }));
  client d(port_, "/subscribe", std::nullopt, false);
  ASSERT_TRUE(d.open()) << d.handshake_error.message();
  EXPECT_EQ(d.next(), R"({"kind":"live"})");
}

TEST_F(WebSocketServer, EventsReplayedThenLiveByteForByteWithFiltersReplacedByTextMessages) {
  std::vector<std::string> commits;
  for (int i = 0; i < 5; ++i) commits.push_back(publish(i).front());
  start();
  client c(port_, "/subscribe?cursor=" + std::to_string(time_of(2)) + "&kind=commit", std::nullopt,
           false);
  ASSERT_TRUE(c.open()) << c.handshake_error.message();
  EXPECT_EQ(c.next(), commits[2]);
  EXPECT_EQ(c.next(), commits[3]);
  EXPECT_EQ(c.next(), commits[4]);
  EXPECT_EQ(c.next(), R"({"kind":"live"})");

  // Live, then a new filter: from some message on, accounts only.
  ASSERT_FALSE(c.send(R"({"kinds":["account"]})"));
  int i = 5;
  for (bool switched = false; !switched; ++i) {
    ASSERT_LT(i, 5000) << "the new filter never took effect";
    const auto texts = publish(i);
    const auto got = c.next();
    ASSERT_TRUE(got);
    switched = got->find(R"("kind":"account")") != std::string::npos;
    EXPECT_EQ(*got, switched ? texts.back() : texts.front());
  }
  for (int k = 0; k < 3; ++k, ++i) EXPECT_EQ(c.next(), publish(i).back());

  // A cursor in a later request is refused: an error notice, then the close.
  ASSERT_FALSE(c.send(R"({"cursor":5})"));
  EXPECT_EQ(c.next(),
            R"({"kind":"error","message":"`cursor` can only be given in the first request"})");
  EXPECT_TRUE(c.closed_with(websocket::close_code::policy_error)) << c.end.message();
}

// Every length of frame header, and events larger than the send queue,
// which go out piece by piece, arrive whole, compressed or not.
TEST_F(WebSocketServer, EventsOfEverySizeArriveWholeWithAndWithoutDeflate) {
  websocket_server_settings settings;
  settings.max_send_buffer_bytes = min_websocket_send_buffer_bytes;
  start(settings);
  for (const bool deflate : {false, true}) {
    SCOPED_TRACE(deflate ? "deflate" : "plain");
    client c(port_, "/subscribe?kind=commit", std::nullopt, deflate);
    ASSERT_TRUE(c.open()) << c.handshake_error.message();
    ASSERT_EQ(c.next(), R"({"kind":"live"})");
    for (const std::size_t size : {1, 100, 300, 70'000, 300'000}) {
      static int i = 0;
      const auto texts = publish(i++, std::string(size, 'r'));
      const auto got = c.next();
      ASSERT_TRUE(got) << size << ": " << c.end.message();
      EXPECT_EQ(*got, texts.front()) << size;
    }
  }
}

TEST_F(WebSocketServer, RequestsTheSessionSocketRefusesGetTheSameNotices) {
  start({}, false);
  client c(port_, "/subscribe?cursor=0", std::nullopt, false);
  ASSERT_TRUE(c.open());
  EXPECT_EQ(c.next(), R"({"kind":"error","message":"no event log configured"})");
  EXPECT_TRUE(c.closed_with(websocket::close_code::normal)) << c.end.message();

  client binary(port_, "/subscribe", std::nullopt, false);
  ASSERT_TRUE(binary.open());
  EXPECT_EQ(binary.next(), R"({"kind":"live"})");
  binary.ws.binary(true);
  ASSERT_FALSE(run(binary.io, binary.ws.next_layer(), [&](auto handler) {
    binary.ws.async_write(asio::buffer(std::string_view("{}")), handler);
  }));
  EXPECT_EQ(binary.next(), R"({"kind":"error","message":"a request must be a text message"})");
}

TEST_F(WebSocketServer, DeflateWhenTheClientOffersIt) {
  start();
  for (const bool offer : {true, false}) {
    SCOPED_TRACE(offer ? "offered" : "not offered");
    client c(port_, "/subscribe?kind=commit", std::nullopt, offer);
    ASSERT_TRUE(c.open()) << c.handshake_error.message();
    const auto extensions = c.response[http::field::sec_websocket_extensions];
    EXPECT_EQ(extensions.find("permessage-deflate") != beast::string_view::npos, offer)
        << extensions;
    EXPECT_EQ(c.next(), R"({"kind":"live"})");
    // The bytes come back the same, through the compressor or not.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(c.next(), publish(100 + i + (offer ? 0 : 50)).front());
  }
}

TEST_F(WebSocketServer, ClientMessagesAreLimitedTo4MiB) {
  start();
  // Exactly the limit: a request padded with spaces, taken.
  client c(port_, "/subscribe?kind=commit", std::nullopt, false);
  ASSERT_TRUE(c.open());
  EXPECT_EQ(c.next(), R"({"kind":"live"})");
  std::string request = R"({"kinds":["account"])";
  request.resize(max_websocket_client_message_bytes - 1, ' ');
  request += '}';
  ASSERT_FALSE(c.send(request));
  for (int i = 0;; ++i) {
    ASSERT_LT(i, 5000) << "the padded request never took effect";
    publish(i);
    const auto got = c.next();
    ASSERT_TRUE(got) << c.end.message();
    if (got->find(R"("kind":"account")") != std::string::npos) break;
  }
  // One byte more closes the connection as too big.
  request.insert(request.begin(), ' ');
  (void)c.send(request);
  EXPECT_TRUE(c.closed_with(websocket::close_code::too_big)) << c.end.message();
}

// A live client stops reading while the stream runs far past the bus (64
// events) and its 64 KiB send buffer; it goes on from the log with nothing
// lost. Without a log it is told of the gap instead.
class WebSocketSlowReader : public WebSocketServer {
 protected:
  WebSocketSlowReader() : WebSocketServer(64) {}
};

TEST_F(WebSocketSlowReader, IsServedFromTheLogWhileTheLogHoldsItsPosition) {
  for (const bool with_log : {true, false}) {
    SCOPED_TRACE(with_log ? "with a log" : "without a log");
    websocket_server_settings settings;
    settings.max_send_buffer_bytes = min_websocket_send_buffer_bytes;
    start(settings, with_log);
    // The stream runs before the client comes.
    const int first = with_log ? 0 : 50'000;
    publish(first);
    client c(port_, "/subscribe?kind=commit", std::nullopt, false);
    ASSERT_TRUE(c.open());
    ASSERT_EQ(c.next(), R"({"kind":"live"})");
    // Far more than the buffer, the socket and the bus hold together.
    std::vector<std::string> sent;
    for (int i = first + 1; i <= first + 40'000; ++i) sent.push_back(publish(i).front());
    const double replayed_before =
        static_cast<double>(metrics::session_socket().events_replayed.value());

    std::vector<std::string> got;
    std::vector<std::string> notices;
    while (got.size() < sent.size()) {
      auto m = c.next();
      ASSERT_TRUE(m) << c.end.message();
      if (m->starts_with(R"({"kind":"gap")")) {
        notices.push_back(*m);
        if (!with_log) break;
        continue;
      }
      got.push_back(*m);
      if (got.back() != sent[got.size() - 1]) break;
    }
    if (with_log) {
      EXPECT_EQ(got, sent);
      EXPECT_TRUE(notices.empty()) << notices.front();
      EXPECT_GT(static_cast<double>(metrics::session_socket().events_replayed.value()),
                replayed_before);
    } else {
      ASSERT_EQ(notices.size(), 1u);
      EXPECT_NE(notices.front().find(R"("reason":"lag")"), std::string::npos) << notices.front();
      EXPECT_LT(got.size(), sent.size());
    }
    server_->stop();
    server_.reset();
  }
}

TEST_F(WebSocketServer, PingsKeepAClientThatReadsAndCloseOneThatDoesNot) {
  websocket_server_settings settings;
  settings.idle_time_limit = 300ms;
  start(settings);
  // Beast answers pings while it reads: quiet for many idle limits, then
  // an event still arrives.
  client reader(port_, "/subscribe?kind=commit", std::nullopt, false);
  ASSERT_TRUE(reader.open());
  ASSERT_EQ(reader.next(), R"({"kind":"live"})");
  std::thread later([this] {
    std::this_thread::sleep_for(1500ms);
    publish(1);
  });
  const auto event = reader.next();
  later.join();
  ASSERT_TRUE(event) << reader.end.message();
  EXPECT_NE(event->find(R"("kind":"commit")"), std::string::npos);

  // A client that upgrades and then never answers is closed.
  raw_connection silent(port_);
  silent.send(upgrade_head("/subscribe"));
  EXPECT_NE(silent.read_head().find("101 Switching Protocols"), std::string::npos);
  const std::string after = silent.read_to_end();
  EXPECT_EQ(after.find("<timed out>"), std::string::npos);
  EXPECT_NE(after.find('\x89'), std::string::npos) << "no ping came before the close";
}

// Pongs keep a connection open, but not one that reads nothing: once
// nothing of what waits for it has gone out for the idle time limit, it is
// closed, and its queue with it.
TEST_F(WebSocketServer, AClientThatReadsNothingIsClosedThoughItSendsPongs) {
  websocket_server_settings settings;
  settings.idle_time_limit = 400ms;
  settings.max_send_buffer_bytes = min_websocket_send_buffer_bytes;
  start(settings);
  const auto clients_before = metrics::websocket().clients.value();
  raw_connection stuck(port_);
  const int small = 4096;
  ::setsockopt(stuck.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  stuck.send(upgrade_head("/subscribe"));
  ASSERT_NE(stuck.read_head().find("101 Switching Protocols"), std::string::npos);
  ASSERT_TRUE(
      eventually([&] { return metrics::websocket().clients.value() == clients_before + 1; }));

  std::atomic<bool> done{false};
  std::thread pongs([&] {
    // An empty pong, masked as a client's frames must be.
    const char pong[] = {'\x8a', '\x80', '\x01', '\x02', '\x03', '\x04'};
    while (!done) {
      (void)::send(stuck.fd, pong, sizeof pong, MSG_NOSIGNAL);
      std::this_thread::sleep_for(50ms);
    }
  });
  // Far more than the queue and the sockets' buffers hold.
  for (int i = 0; i < 20000; ++i) publish(i);
  EXPECT_TRUE(eventually([&] { return metrics::websocket().clients.value() == clients_before; }));
  done = true;
  pongs.join();
}

// Clients that read nothing hold together no more than the total budget
// beyond the first chunk of each queue, while a client that keeps up gets
// every event as it comes.
TEST_F(WebSocketServer, ClientsThatReadNothingShareOneBoundedBudget) {
  constexpr std::size_t total = 256 << 10;
  websocket_server_settings settings;
  // Each alone could hold more than a quarter of the total.
  settings.max_send_buffer_bytes = 192 << 10;
  settings.max_total_send_buffer_bytes = total;
  start(settings);
  std::vector<std::unique_ptr<raw_connection>> stuck;
  for (int k = 0; k < 4; ++k) {
    stuck.push_back(std::make_unique<raw_connection>(port_));
    const int small = 4096;
    ::setsockopt(stuck.back()->fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    stuck.back()->send(upgrade_head("/subscribe"));
    ASSERT_NE(stuck.back()->read_head().find("101 Switching Protocols"), std::string::npos);
  }
  client reader(port_, "/subscribe", std::nullopt, false);
  ASSERT_TRUE(reader.open()) << reader.handshake_error.message();
  ASSERT_EQ(reader.next(), R"({"kind":"live"})");
  std::size_t most = 0;
  for (int i = 0; i < 4000; ++i) {
    for (const auto& text : publish(i, std::string(800, 'r'))) {
      const auto got = reader.next();
      ASSERT_TRUE(got) << reader.end.message();
      ASSERT_EQ(*got, text);
    }
    most = std::max(most, server_->queued_bytes());
  }
  EXPECT_GT(most, total / 2) << "the clients that read nothing never filled their queues";
  EXPECT_LE(most, total + 5 * (64 << 10));
}

TEST_F(WebSocketServer, AnUpgradeNotDoneInTimeIsClosed) {
  websocket_server_settings settings;
  settings.handshake_time_limit = 200ms;
  start(settings);
  const double before = refused("timeout");
  raw_connection slow(port_);
  slow.send("GET /subscribe HTTP/1.1\r\nHost: 127.0.0.1\r\n");  // and never the rest
  EXPECT_EQ(slow.read_to_end(), "");
  EXPECT_TRUE(eventually([&] { return refused("timeout") == before + 1; }));
}

TEST_F(WebSocketServer, TlsWithTheConfiguredIdentity) {
  testing::temp_dir dir;
  const testing::test_ca ca;
  const auto identity = ca.issue("DNS:localhost,IP:127.0.0.1");
  std::ofstream(dir / "cert.pem") << identity.cert_pem;
  std::ofstream(dir / "key.pem") << identity.key_pem;
  websocket_server_settings settings;
  settings.tls_cert_file = dir / "cert.pem";
  settings.tls_key_file = dir / "key.pem";
  start(settings);

  ssl::context ctx(ssl::context::tls_client);
  const std::string ca_pem = ca.cert_pem();
  ctx.add_certificate_authority(asio::buffer(ca_pem));
  ctx.set_verify_mode(ssl::verify_peer);
  tls_client c(port_, "/subscribe?kind=commit", std::nullopt, true, ctx);
  ASSERT_TRUE(c.open()) << c.handshake_error.message();
  EXPECT_EQ(c.next(), R"({"kind":"live"})");
  EXPECT_EQ(c.next(), publish(1).front());

  // A plain client gets nowhere, and the listener goes on.
  raw_connection plain(port_);
  plain.send(upgrade_head("/subscribe"));
  EXPECT_EQ(http_of(plain.read_to_end()).status, 0);
  EXPECT_EQ(c.next(), publish(2).front());
}

TEST_F(WebSocketServer, StopClosesEveryConnection) {
  start();
  client c(port_, "/subscribe", std::nullopt, false);
  ASSERT_TRUE(c.open());
  EXPECT_EQ(c.next(), R"({"kind":"live"})");
  server_->stop();
  EXPECT_FALSE(c.next());
  EXPECT_EQ(metrics::websocket().clients.value(), 0);
  server_->stop();
}

TEST(WebSocketServerStart, FilesAndAddressesThatCannotBeUsedAreRefused) {
  testing::temp_dir dir;
  std::ofstream(dir / "empty-tokens");
  auto [tx, rx] = EventBus::create(8);
  struct row {
    const char* name;
    websocket_server_settings settings;
    std::string message;
  };
  const auto with = [](auto change) {
    websocket_server_settings s;
    s.bind = "127.0.0.1:0";
    change(s);
    return s;
  };
  const row rows[] = {
      {"no tokens", with([&](auto& s) { s.tokens_file = dir / "empty-tokens"; }),
       "load the WebSocket access tokens from " + (dir / "empty-tokens").string()},
      {"no certificate", with([&](auto& s) {
         s.tls_cert_file = dir / "missing.pem";
         s.tls_key_file = dir / "missing.pem";
       }),
       "load the WebSocket TLS identity from " + (dir / "missing.pem").string()},
      {"no port", with([](auto& s) { s.bind = "127.0.0.1"; }),
       "listen for WebSocket clients on 127.0.0.1"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    try {
      websocket_server server(r.settings, tx, nullptr, std::make_shared<published_position>());
      ADD_FAILURE() << "started";
    } catch (const service_error& e) {
      EXPECT_EQ(e.message(), r.message);
      EXPECT_EQ(e.causes().size(), 1u);
    }
  }
  // A port in use.
  websocket_server first(with([](auto&) {}), tx, nullptr, std::make_shared<published_position>());
  try {
    websocket_server second(
        with([&](auto& s) { s.bind = "127.0.0.1:" + std::to_string(first.port()); }), tx, nullptr,
        std::make_shared<published_position>());
    ADD_FAILURE() << "bound twice";
  } catch (const service_error& e) {
    ASSERT_EQ(e.causes().size(), 1u);
    EXPECT_EQ(e.causes().front(), "Address already in use (os error 98)");
  }
}

}  // namespace
}  // namespace tidemark::translator
