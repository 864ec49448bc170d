// The WebSocket listener on Boost.Beast, on a thread and an io_context of
// its own: the accept loop, the upgrade (TLS handshake, request, admission,
// answer) within a time limit, then per client a session_feed whose batches
// go out one event per text message, and a watch that reads the client's
// messages (new filters) and keeps Beast's pings and time-outs going. All of
// the service's Beast WebSocket server code lives in this file.
//
// Beast writes each frame into a bounded queue of the connection's own (the
// client_stream layer under the WebSocket stream), which one gathered write
// at a time sends: frames piling up while the socket is busy leave together,
// and a client that reads slowly blocks the next frame once the queue holds
// max_send_buffer_bytes. The feed then stops taking events from the bus; once
// the bus has dropped some, the feed goes on from the log (or tells the
// client of a gap), exactly as for the session socket.
#include "websocket_server.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <deque>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "accept_errors.hpp"
#include "accept_pause.hpp"
#include "access_tokens.hpp"
#include "logging.hpp"
#include "metrics.hpp"
#include "server_tls.hpp"
#include "service_error.hpp"
#include "session_feed.hpp"
#include "session_notice.hpp"
#include "session_request.hpp"
#include "signal_free_thread.hpp"
#include "tidemark/ipc_frame.hpp"
#include "upgrade_admission.hpp"

namespace tidemark::translator {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr const char* server_name = "tidemark-translator";
// The upgrade request's head; it has no body.
constexpr std::size_t max_upgrade_request_bytes = 8 * 1024;
// Connections being refused for capacity at once; further ones are closed
// unanswered.
constexpr std::size_t max_refusing = 64;

std::int64_t wall_clock_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The bytes queued for one client's connection, in chunks that never move
// while a write of them is under way. Shared with the write under way, which
// may end after the connection did.
//
// The queues of all connections share a budget, so that clients that read
// little cannot together take more memory than it: a queue beyond its first
// chunk has room only while the budget has. Its first chunk is always there
// for it, so a client that keeps up is never held back by the others; and a
// queue held back by the budget has a write under way, whose end frees room.
class send_queue {
 public:
  static constexpr std::size_t chunk_bytes = 64 * 1024;
  static constexpr std::size_t max_chunks_per_write = 64;

  struct budget {
    explicit budget(std::size_t c) : capacity(c) {}
    const std::size_t capacity;
    std::atomic<std::size_t> queued{0};  // written on the server's thread only
  };

  send_queue(const asio::any_io_executor& ex, std::size_t capacity, std::shared_ptr<budget> shared)
      : wake_(ex, asio::steady_timer::time_point::max()),
        capacity_(capacity),
        budget_(std::move(shared)) {}
  ~send_queue() { budget_->queued -= queued_; }
  send_queue(const send_queue&) = delete;
  send_queue& operator=(const send_queue&) = delete;

  std::size_t room() const noexcept {
    const std::size_t own = queued_ >= capacity_ ? 0 : capacity_ - queued_;
    const std::size_t all = budget_->queued.load(std::memory_order_relaxed);
    const std::size_t shared = all >= budget_->capacity ? 0 : budget_->capacity - all;
    const std::size_t reserved = queued_ >= chunk_bytes ? 0 : chunk_bytes - queued_;
    return std::min(own, std::max(reserved, shared));
  }
  std::size_t queued() const noexcept { return queued_; }
  // Whether bytes have waited this long without any of them going out.
  bool stalled_for(std::chrono::steady_clock::duration limit) const noexcept {
    return queued_ > 0 && std::chrono::steady_clock::now() - last_progress_ >= limit;
  }
  const error_code& failed() const noexcept { return failed_; }
  bool detached() const noexcept { return detached_; }
  bool writing() const noexcept { return writing_; }

  // Copies as much of `buffers` as there is room for; how much that was.
  template <class ConstBuffers>
  std::size_t append(const ConstBuffers& buffers) {
    const std::size_t want = std::min(asio::buffer_size(buffers), room());
    // Bytes that find the queue empty wait from now on.
    if (queued_ == 0 && want > 0) last_progress_ = std::chrono::steady_clock::now();
    std::size_t copied = 0;
    for (auto it = asio::buffer_sequence_begin(buffers);
         it != asio::buffer_sequence_end(buffers) && copied < want; ++it) {
      const asio::const_buffer b(*it);
      const char* from = static_cast<const char*>(b.data());
      std::size_t n = std::min(b.size(), want - copied);
      copied += n;
      while (n > 0) {
        if (chunks_.empty() || chunks_.back().size() == chunk_bytes) add_chunk();
        auto& chunk = chunks_.back();
        const std::size_t take = std::min(n, chunk_bytes - chunk.size());
        // Within the reserved size: the chunk's bytes stay where they are.
        chunk.insert(chunk.end(), from, from + take);
        from += take;
        n -= take;
      }
    }
    queued_ += copied;
    budget_->queued += copied;
    return copied;
  }

  // The buffers of the next write: what is queued, from the oldest byte.
  const std::vector<asio::const_buffer>& start_write() {
    writing_ = true;
    out_.clear();
    std::size_t offset = front_offset_;
    for (const auto& chunk : chunks_) {
      if (out_.size() == max_chunks_per_write) break;
      out_.emplace_back(chunk.data() + offset, chunk.size() - offset);
      offset = 0;
    }
    return out_;
  }

  // A write ended having sent `n` bytes; wakes whoever waits for room.
  void end_write(const error_code& ec, std::size_t n) {
    writing_ = false;
    queued_ -= n;
    budget_->queued -= n;
    if (n > 0) last_progress_ = std::chrono::steady_clock::now();
    while (n > 0) {
      auto& front = chunks_.front();
      const std::size_t left = front.size() - front_offset_;
      if (n < left) {
        front_offset_ += n;
        break;
      }
      n -= left;
      front_offset_ = 0;
      spare_ = std::move(front);
      spare_.clear();
      chunks_.pop_front();
    }
    if (ec && !failed_) failed_ = ec;
    wake();
  }

  // Waits until the next write ends (or the queue is detached).
  template <class Token>
  auto async_wait(Token&& token) {
    return wake_.async_wait(std::forward<Token>(token));
  }

  // Wakes whoever waits for room or for the end of a write.
  void wake() noexcept { wake_.cancel(); }

  // The connection is gone: nothing may touch it any more.
  void detach() noexcept {
    detached_ = true;
    if (!failed_) failed_ = asio::error::operation_aborted;
    wake();
  }

 private:
  void add_chunk() {
    if (spare_.capacity() >= chunk_bytes) {
      chunks_.push_back(std::move(spare_));
      spare_ = {};
    } else {
      chunks_.emplace_back().reserve(chunk_bytes);
    }
  }

  asio::steady_timer wake_;
  std::size_t capacity_;
  std::shared_ptr<budget> budget_;
  std::deque<std::vector<char>> chunks_;
  std::vector<char> spare_;
  std::size_t front_offset_ = 0;  // bytes of the front chunk already sent
  std::size_t queued_ = 0;
  std::chrono::steady_clock::time_point last_progress_;  // the last byte sent, or queued into none
  std::vector<asio::const_buffer> out_;
  bool writing_ = false;
  bool detached_ = false;
  error_code failed_;
};

// The layer under Beast's WebSocket stream: the TCP socket, or TLS over it,
// read directly and written through the send queue. Beast's writes complete
// as soon as their bytes are queued, and wait while the queue is full.
class client_stream {
 public:
  using executor_type = asio::any_io_executor;

  client_stream(tcp::socket sock, ssl::context* tls, std::size_t send_capacity,
                std::shared_ptr<send_queue::budget> budget) {
    const auto ex = sock.get_executor();
    if (tls != nullptr) {
      tls_.emplace(std::move(sock), *tls);
    } else {
      plain_.emplace(std::move(sock));
    }
    queue_ = std::make_shared<send_queue>(ex, send_capacity, std::move(budget));
  }
  ~client_stream() { queue_->detach(); }
  client_stream(const client_stream&) = delete;
  client_stream& operator=(const client_stream&) = delete;

  executor_type get_executor() noexcept { return socket().get_executor(); }
  bool stalled_for(std::chrono::steady_clock::duration limit) const noexcept {
    return queue_->stalled_for(limit);
  }
  tcp::socket& socket() noexcept { return tls_ ? tls_->next_layer() : *plain_; }
  ssl::stream<tcp::socket>* tls() noexcept { return tls_ ? &*tls_ : nullptr; }

  void close() noexcept {
    error_code ignored;
    socket().close(ignored);
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          if (tls_) {
            tls_->async_read_some(b, std::move(handler));
          } else {
            plain_->async_read_some(b, std::move(handler));
          }
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(error_code, std::size_t)>(
        write_some_op<ConstBuffers>{this, queue_, buffers}, token, socket());
  }

  // Sends one text message as a single frame, queued directly rather than
  // through Beast's write operation, which costs far more per message. Only
  // for connections without permessage-deflate: the frame is uncompressed.
  // The error is the connection's failure, if it failed.
  asio::awaitable<error_code> send_text(std::string_view payload) {
    std::array<unsigned char, 10> header{0x81};  // FIN, text; no mask from a server
    std::size_t header_size = 2;
    const std::uint64_t size = payload.size();
    if (size < 126) {
      header[1] = static_cast<unsigned char>(size);
    } else if (size <= 0xFFFF) {
      header[1] = 126;
      header[2] = static_cast<unsigned char>(size >> 8);
      header[3] = static_cast<unsigned char>(size);
      header_size = 4;
    } else {
      header[1] = 127;
      for (int i = 0; i < 8; ++i) header[2 + i] = static_cast<unsigned char>(size >> (56 - 8 * i));
      header_size = 10;
    }
    const std::array<asio::const_buffer, 2> frame{asio::buffer(header.data(), header_size),
                                                  asio::buffer(payload.data(), payload.size())};
    const std::size_t total = header_size + payload.size();
    const std::shared_ptr<send_queue> queue = queue_;
    std::size_t done = 0;
    while (done < total) {
      if (queue->failed()) break;
      // A frame starts where it fits whole, unless it is larger than the
      // queue can hold at all: then it goes in piece by piece.
      if (queue->room() == 0 || (done == 0 && queue->room() < total && queue->queued() > 0)) {
        flush();
        (void)co_await queue->async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(frame);
      rest.consume(done);
      done += queue->append(rest);
      in_frame_ = done < total;
      if (!held_ || in_frame_) flush();
    }
    if (std::exchange(in_frame_, false)) queue->wake();
    co_return queue->failed();
  }

  // While held, queued messages wait for release() (or a full queue) to go
  // out, so that a batch of events leaves in one write rather than one
  // system call per message.
  void hold() noexcept { held_ = true; }
  void release() {
    held_ = false;
    flush();
  }

  // Beast's time-outs close the connection through this.
  friend void beast_close_socket(client_stream& s) { s.close(); }

  // Beast's closing handshake ends with this: the queue drained, then the
  // TCP (or TLS, then TCP) teardown.
  template <class Token>
  friend auto async_teardown(beast::role_type role, client_stream& s, Token&& token) {
    return asio::async_compose<Token, void(error_code)>(teardown_op{&s, s.queue_, role}, token,
                                                        s.socket());
  }

 private:
  template <class ConstBuffers>
  struct write_some_op {
    client_stream* stream;
    std::shared_ptr<send_queue> queue;
    ConstBuffers buffers;
    std::size_t copied = 0;
    bool done = false;

    template <class Self>
    void operator()(Self& self, error_code = {}) {
      if (done) {
        if (copied == 0 && queue->failed()) return self.complete(queue->failed(), 0);
        return self.complete({}, copied);
      }
      // Beast's frames never go into the middle of a frame of send_text's,
      // and a small one (a control frame) goes in whole or waits.
      const std::size_t whole = std::min<std::size_t>(asio::buffer_size(buffers), 1024);
      if (!queue->failed() &&
          (stream->in_frame_ || queue->room() < std::max<std::size_t>(whole, 1))) {
        // Held back by a batch: what is queued must go out to make room.
        stream->flush();
        return queue->async_wait(std::move(self));
      }
      if (!queue->failed()) {
        copied = queue->append(buffers);
        if (!stream->held_) stream->flush();
      }
      done = true;
      // Never completes inside the call that started it.
      asio::post(stream->get_executor(), std::move(self));
    }
  };

  struct teardown_op {
    client_stream* stream;
    std::shared_ptr<send_queue> queue;
    beast::role_type role;
    bool drained = false;

    template <class Self>
    void operator()(Self& self, error_code ec = {}) {
      if (drained) return self.complete(ec);
      if (queue->queued() > 0 && !queue->failed()) return queue->async_wait(std::move(self));
      drained = true;
      if (stream->tls_) {
        beast::async_teardown(role, *stream->tls_, std::move(self));
      } else {
        websocket::async_teardown(role, *stream->plain_, std::move(self));
      }
    }
  };

  // Starts a gathered write of what is queued, unless one is under way.
  void flush() {
    send_queue& q = *queue_;
    if (q.writing() || q.queued() == 0 || q.failed()) return;
    auto done = [queue = queue_, this](error_code ec, std::size_t n) {
      queue->end_write(ec, n);
      metrics::websocket().bytes_sent.add(n);
      if (!queue->detached() && !ec) flush();
    };
    if (tls_) {
      asio::async_write(*tls_, q.start_write(), std::move(done));
    } else {
      asio::async_write(*plain_, q.start_write(), std::move(done));
    }
  }

  std::optional<tcp::socket> plain_;
  std::optional<ssl::stream<tcp::socket>> tls_;
  std::shared_ptr<send_queue> queue_;
  bool held_ = false;
  bool in_frame_ = false;  // a frame of send_text's is partly queued
};

using ws_stream = websocket::stream<client_stream>;

std::string peer_of(tcp::socket& sock) {
  error_code ec;
  const auto endpoint = sock.remote_endpoint(ec);
  if (ec) return "unknown";
  const auto address = endpoint.address();
  const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host + ":" + std::to_string(endpoint.port());
}

void report_end(const std::exception_ptr& failure) {
  if (!failure) return;
  log_error(log_target::websocket_server, "WebSocket client failed",
            {display_field("err", exception_text(failure))});
}

}  // namespace

result<websocket_bind, std::string> parse_websocket_bind(std::string_view bind) {
  const auto colon = bind.rfind(':');
  if (colon == std::string_view::npos) return fail(std::string("expected host:port"));
  std::string_view host = bind.substr(0, colon);
  const std::string_view port_text = bind.substr(colon + 1);
  unsigned short port = 0;
  const auto [end, ec] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size()) {
    return fail(std::string("the port must be a number between 0 and 65535"));
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) return fail(std::string("expected host:port"));
  return websocket_bind{std::string(host), port};
}

result<void, std::string> check_websocket_path(std::string_view path) {
  if (!path.starts_with('/')) return fail(std::string("the path must begin with \"/\""));
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '?' || c == '#' || c == ' ' || byte < 0x20 || byte == 0x7F) {
      return fail(std::string("the path must not hold \"?\", \"#\", spaces or control characters"));
    }
  }
  return {};
}

struct websocket_server::state {
  state(websocket_server_settings s, EventBus::sender b, const event_history* l,
        std::shared_ptr<const published_position> p)
      : settings(std::move(s)), bus(std::move(b)), log(l), published(std::move(p)) {}

  // One client, shared by its session and the watch on it; both run on the
  // server's one thread, so nothing here needs a lock.
  struct connection {
    connection(tcp::socket sock, ssl::context* tls, std::size_t send_capacity,
               std::shared_ptr<send_queue::budget> budget, std::size_t& count)
        : ws(std::move(sock), tls, send_capacity, std::move(budget)),
          deadline(ws.get_executor()),
          count_(count) {
      ++count_;
    }
    ~connection() {
      --count_;
      if (upgraded) metrics::websocket().clients.add(-1);
    }
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;

    ws_stream ws;
    asio::steady_timer deadline;
    std::optional<session_feed> feed;
    std::optional<std::string> problem;  // a later request's fault: an error notice, then close
    std::optional<std::string> gone;     // why the client is gone, once the watch saw it
    bool handshaking = true;             // the upgrade is not done yet
    bool timed_out = false;              // and was not done in time
    bool upgraded = false;
    bool finished = false;  // the session has ended

   private:
    std::size_t& count_;
  };

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(std::shared_ptr<connection> conn, bool over_capacity);
  asio::awaitable<void> refuse(connection& conn, const upgrade_refusal& refusal, unsigned version);
  asio::awaitable<void> stream_events(std::shared_ptr<connection> conn, session_request request,
                                      std::string peer, bool deflate_offered);
  asio::awaitable<void> watch(std::shared_ptr<connection> conn);
  void watch_sending(std::weak_ptr<connection> weak, std::string peer);

  websocket_server_settings settings;
  EventBus::sender bus;
  const event_history* log;
  std::shared_ptr<const published_position> published;
  std::optional<access_tokens> tokens;
  std::optional<ssl::context> tls;
  std::shared_ptr<send_queue::budget> send_budget =
      std::make_shared<send_queue::budget>(static_cast<std::size_t>(
          std::max(settings.max_total_send_buffer_bytes, settings.max_send_buffer_bytes)));
  std::size_t connections = 0;  // accepted and not refused for capacity
  std::size_t refusing = 0;     // being answered 503
  unsigned short port = 0;
  std::optional<asio::io_context> io;
  std::optional<tcp::acceptor> acceptor;
  std::thread thread;
};

// Answers the refusal, then closes once the answer is out.
asio::awaitable<void> websocket_server::state::refuse(connection& conn,
                                                      const upgrade_refusal& refusal,
                                                      unsigned version) {
  metrics::websocket().refused.with_label(refusal.label).inc();
  log_debug(log_target::websocket_server, "WebSocket upgrade refused",
            {uint_field("status", refusal.status), display_field("reason", refusal.reason)});
  http::response<http::string_body> res{static_cast<http::status>(refusal.status), version};
  res.set(http::field::server, server_name);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  if (refusal.status == 401) res.set(http::field::www_authenticate, "Bearer");
  if (refusal.status == 426) {
    res.set(http::field::upgrade, "websocket");
    res.set(http::field::connection, "upgrade, close");
  } else {
    res.keep_alive(false);
  }
  res.body() = refusal.reason + "\n";
  res.prepare_payload();
  auto& stream = conn.ws.next_layer();
  auto [ec, n] = co_await http::async_write(stream, res, use_tuple);
  if (ec) co_return;
  // Within the upgrade's time limit, which still runs.
  (void)co_await async_teardown(beast::role_type::server, stream, use_tuple);
}

asio::awaitable<void> websocket_server::state::serve(std::shared_ptr<connection> conn,
                                                     bool over_capacity) {
  auto& stream = conn->ws.next_layer();
  const std::string peer = peer_of(stream.socket());
  conn->deadline.expires_after(settings.handshake_time_limit);
  conn->deadline.async_wait([weak = std::weak_ptr<connection>(conn)](error_code ec) {
    const auto c = weak.lock();
    if (ec || !c || !c->handshaking) return;
    c->timed_out = true;
    c->ws.next_layer().close();
  });
  const auto timed_out = [&] {
    metrics::websocket().refused.with_label("timeout").inc();
    log_debug(log_target::websocket_server, "WebSocket upgrade timed out",
              {display_field("peer", peer)});
  };

  if (auto* tls_stream = stream.tls()) {
    auto [ec] = co_await tls_stream->async_handshake(ssl::stream_base::server, use_tuple);
    if (ec) {
      if (conn->timed_out) {
        timed_out();
        co_return;
      }
      metrics::websocket().refused.with_label("tls").inc();
      log_debug(log_target::websocket_server, "WebSocket TLS handshake failed",
                {display_field("peer", peer), display_field("err", error_code_text(ec))});
      co_return;
    }
  }

  beast::flat_buffer buffer(max_upgrade_request_bytes + 1024);
  http::request_parser<http::empty_body> parser;
  parser.header_limit(max_upgrade_request_bytes);
  auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
  if (ec) {
    if (conn->timed_out) {
      timed_out();
    } else if (ec != http::error::end_of_stream && ec != asio::error::eof &&
               ec.category() != boost::system::system_category()) {
      // A request that is no HTTP, or too large: the client still hears why.
      const upgrade_refusal unreadable{400, "the upgrade request cannot be read: " + ec.message(),
                                       "bad_request"};
      co_await refuse(*conn, unreadable, 11);
    }
    co_return;
  }
  const auto& req = parser.get();
  upgrade_request asked;
  asked.target = std::string_view(req.target().data(), req.target().size());
  if (const auto it = req.find(http::field::authorization); it != req.end()) {
    asked.authorization = std::string_view(it->value().data(), it->value().size());
  }
  asked.is_upgrade = websocket::is_upgrade(req);
  bool deflate_offered = false;
  for (auto it = req.find(http::field::sec_websocket_extensions);
       it != req.end() && it->name() == http::field::sec_websocket_extensions; ++it) {
    deflate_offered =
        deflate_offered || it->value().find("permessage-deflate") != beast::string_view::npos;
  }
  auto admitted = admit_upgrade(asked, settings.path, tokens ? &*tokens : nullptr, over_capacity);
  if (!admitted) {
    // Named: g++ 12 destroys a temporary argument of a co_await twice.
    const upgrade_refusal refusal = admitted.error();
    co_await refuse(*conn, refusal, req.version());
    co_return;
  }

  websocket::permessage_deflate deflate;
  deflate.server_enable = true;
  // Cheap compression: a client's events compress well enough at a low
  // level, against the shared window of the messages before.
  deflate.compLevel = 3;
  conn->ws.set_option(deflate);
  conn->ws.set_option(websocket::stream_base::timeout{settings.handshake_time_limit,
                                                      settings.idle_time_limit, true});
  conn->ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::server, server_name); }));
  conn->ws.read_message_max(max_websocket_client_message_bytes);
  conn->ws.auto_fragment(false);
  conn->ws.text(true);
  auto [accept_ec] = co_await conn->ws.async_accept(req, use_tuple);
  conn->handshaking = false;
  conn->deadline.cancel();
  if (accept_ec) {
    if (conn->timed_out) {
      timed_out();
      co_return;
    }
    log_debug(log_target::websocket_server, "WebSocket upgrade failed",
              {display_field("peer", peer), display_field("err", error_code_text(accept_ec))});
    co_return;
  }
  co_await stream_events(std::move(conn), std::move(*admitted), peer, deflate_offered);
}

asio::awaitable<void> websocket_server::state::stream_events(std::shared_ptr<connection> conn,
                                                             session_request request,
                                                             std::string peer,
                                                             bool deflate_offered) {
  conn->upgraded = true;
  metrics::websocket().clients.add(1);
  log_info(log_target::websocket_server, "WebSocket client connected",
           {display_field("peer", peer)});
  const auto gone = [&peer](const std::string& why) {
    log_debug(log_target::websocket_server, "WebSocket client gone",
              {display_field("peer", peer), display_field("err", why)});
  };
  // Subscribe first, then read the position: every event after it reaches
  // the receiver.
  auto rx = bus.subscribe();
  const auto at = published->newest();
  conn->feed.emplace(std::move(rx), at, log, published, request.filter(), request.cursor,
                     wall_clock_us());
  asio::co_spawn(conn->ws.get_executor(), watch(conn),
                 [](std::exception_ptr failure) { report_end(failure); });
  watch_sending(conn, peer);

  static metrics::counter& sent = metrics::websocket().messages_sent;
  // Without compression a message is one plain frame, queued directly.
  const auto send = [&conn,
                     deflate_offered](std::string_view frame) -> asio::awaitable<error_code> {
    const std::string_view text = frame.substr(ipc::frame_header_size);
    if (!deflate_offered) co_return co_await conn->ws.next_layer().send_text(text);
    auto [ec, n] = co_await conn->ws.async_write(asio::buffer(text.data(), text.size()), use_tuple);
    co_return ec;
  };
  session_batch batch;
  for (bool open = true; open;) {
    if (!co_await conn->feed->next(batch)) {
      if (conn->problem) {
        const std::string notice = error_notice(*conn->problem);
        const error_code ec = co_await send(notice);
        if (!ec) {
          sent.inc();
          (void)co_await conn->ws.async_close(websocket::close_code::policy_error, use_tuple);
        }
      } else {
        gone(conn->gone.value_or("interrupted"));
      }
      break;
    }
    conn->ws.next_layer().hold();
    for (const session_piece& piece : batch.pieces) {
      const error_code ec = co_await send(bytes_of(piece));
      if (ec) {
        gone(error_code_text(ec));
        open = false;
        break;
      }
      sent.inc();
    }
    conn->ws.next_layer().release();
    if (open && batch.last) {
      (void)co_await conn->ws.async_close(websocket::close_code::normal, use_tuple);
      break;
    }
  }
  // Stops the watch: it holds the connection, and with it the socket, until then.
  conn->finished = true;
  conn->ws.next_layer().close();
}

// Closes a client that takes nothing of what waits for it for the idle time
// limit. Pongs keep a connection open, but not one that reads nothing: its
// queue would stay full for good.
void websocket_server::state::watch_sending(std::weak_ptr<connection> weak, std::string peer) {
  const auto c = weak.lock();
  if (!c || c->finished) return;
  const auto limit = settings.idle_time_limit;
  c->deadline.expires_after(limit / 4);
  c->deadline.async_wait(
      [this, weak = std::move(weak), peer = std::move(peer), limit](error_code ec) mutable {
        const auto c = weak.lock();
        if (ec || !c || c->finished) return;
        if (c->ws.next_layer().stalled_for(limit)) {
          log_info(log_target::websocket_server, "WebSocket client closed: it reads nothing",
                   {display_field("peer", peer),
                    uint_field("idle_ms", static_cast<std::uint64_t>(limit.count()))});
          c->gone = "read nothing for the idle time limit";
          c->ws.next_layer().close();
          return;
        }
        watch_sending(std::move(weak), std::move(peer));
      });
}

// Reads the client's messages: a valid request replaces the filter from the
// next event on; a faulty one ends the session with an error notice. Its
// pending read also lets Beast see pongs and the closing handshake.
asio::awaitable<void> websocket_server::state::watch(std::shared_ptr<connection> conn) {
  beast::flat_buffer buffer;
  const auto end_session = [&conn] { conn->feed->interrupt(); };
  for (;;) {
    auto [ec, n] = co_await conn->ws.async_read(buffer, use_tuple);
    if (conn->finished) co_return;
    if (ec) {
      conn->gone = ec == websocket::error::closed ? std::string("client closed the connection")
                                                  : error_code_text(ec);
      end_session();
      co_return;
    }
    if (!conn->ws.got_text()) {
      conn->problem = "a request must be a text message";
      end_session();
      co_return;
    }
    const auto data = buffer.cdata();
    auto parsed = parse_session_request(
        std::string_view(static_cast<const char*>(data.data()), data.size()), false);
    buffer.consume(buffer.size());
    if (!parsed) {
      conn->problem = std::move(parsed).error();
      end_session();
      co_return;
    }
    conn->feed->set_filter(parsed->filter());
  }
}

asio::awaitable<void> websocket_server::state::accept_loop() {
  auto executor = co_await asio::this_coro::executor;
  accept_pause shortage(executor, log_target::websocket_server,
                        "WebSocket accept failed; retrying");
  for (;;) {
    auto [ec, sock] = co_await acceptor->async_accept(use_tuple);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      if (classify_accept_error(ec) == accept_failure::skip) continue;
      co_await shortage.after(ec);
      continue;
    }
    shortage.accepted();
    // Frames are gathered into few writes already; none waits for more.
    sock.set_option(tcp::no_delay(true), ec);
    const bool over_capacity = connections >= settings.max_connections;
    if (over_capacity && refusing >= max_refusing) continue;  // closed unanswered
    auto conn =
        std::make_shared<connection>(std::move(sock), tls ? &*tls : nullptr,
                                     static_cast<std::size_t>(settings.max_send_buffer_bytes),
                                     send_budget, over_capacity ? refusing : connections);
    asio::co_spawn(executor, serve(std::move(conn), over_capacity),
                   [](std::exception_ptr failure) { report_end(failure); });
  }
}

websocket_server::websocket_server(websocket_server_settings settings, EventBus::sender bus,
                                   const event_history* log,
                                   std::shared_ptr<const published_position> published)
    : state_(
          std::make_unique<state>(std::move(settings), std::move(bus), log, std::move(published))) {
  state& s = *state_;
  if (!s.published) throw service_error("the WebSocket listener needs the published position");
  if (!s.settings.tokens_file.empty()) {
    auto loaded = access_tokens::load(s.settings.tokens_file);
    if (!loaded) {
      throw service_error(std::move(loaded).error())
          .context("load the WebSocket access tokens from " + s.settings.tokens_file.string());
    }
    s.tokens.emplace(std::move(*loaded));
  }
  if (!s.settings.tls_cert_file.empty() || !s.settings.tls_key_file.empty()) {
    auto loaded = load_server_tls(s.settings.tls_cert_file, s.settings.tls_key_file);
    if (!loaded) {
      const auto& file =
          loaded.error().key_file ? s.settings.tls_key_file : s.settings.tls_cert_file;
      throw service_error(loaded.error().reason)
          .context("load the WebSocket TLS identity from " + file.string());
    }
    s.tls.emplace(loaded->release());
  }
  const auto listen_failed = [&s](std::string why) {
    return service_error(std::move(why))
        .context("listen for WebSocket clients on " + s.settings.bind);
  };
  auto bind = parse_websocket_bind(s.settings.bind);
  if (!bind) throw listen_failed(std::move(bind).error());

  s.io.emplace(1);
  std::vector<tcp::endpoint> endpoints;
  error_code ec;
  if (const auto literal = asio::ip::make_address(bind->host, ec); !ec) {
    endpoints.emplace_back(literal, bind->port);
  } else {
    tcp::resolver resolver(*s.io);
    const auto results = resolver.resolve(bind->host, std::to_string(bind->port),
                                          tcp::resolver::numeric_service, ec);
    if (ec) throw listen_failed("failed to look up address " + bind->host + ": " + ec.message());
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }
  std::string last_error = "could not resolve to any address";
  for (const auto& endpoint : endpoints) {
    tcp::acceptor acceptor(*s.io);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) {
      s.port = acceptor.local_endpoint(ec).port();
      s.acceptor.emplace(std::move(acceptor));
      break;
    }
    last_error = error_code_text(ec);
  }
  if (!s.acceptor) throw listen_failed(std::move(last_error));

  // Registered now, so the export shows the listener's metrics from the
  // start; its sessions count in the session metrics too.
  metrics::websocket();
  metrics::session_socket();
  log_info(log_target::websocket_server, "WebSocket listener listening",
           {display_field("bind", s.settings.bind), display_field("path", s.settings.path)});
  asio::co_spawn(*s.io, s.accept_loop(), [](std::exception_ptr failure) {
    if (failure) {
      log_error(log_target::websocket_server, "WebSocket listener failed",
                {display_field("err", exception_text(failure))});
    }
  });
  // The thread leaves SIGINT and SIGTERM to the shell's handler.
  s.thread = start_signal_free_thread([&s] { s.io->run(); });
}

websocket_server::~websocket_server() {
  stop();
}

unsigned short websocket_server::port() const noexcept {
  return state_->port;
}

std::size_t websocket_server::queued_bytes() const noexcept {
  return state_->send_budget->queued.load(std::memory_order_relaxed);
}

void websocket_server::stop() {
  state& s = *state_;
  if (!s.io) return;
  s.io->stop();
  if (s.thread.joinable()) s.thread.join();
  // Closes the listener, then drops every connection where it waits: their
  // sockets close and their receivers leave the bus.
  s.acceptor.reset();
  s.io.reset();
}

}  // namespace tidemark::translator
