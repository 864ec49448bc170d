// The session socket's listener and connections, on a thread and an
// io_context of their own. A connection reads its first request (within a
// time limit), then runs a session_feed and sends each batch it fills in one
// gathered write; meanwhile a watch reads later requests, which replace the
// filter, and notices a peer that hangs up.
#include "session_server.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "accept_errors.hpp"
#include "accept_pause.hpp"
#include "fd_guard.hpp"
#include "gathered_send.hpp"
#include "logging.hpp"
#include "metrics.hpp"
#include "service_error.hpp"
#include "session_feed.hpp"
#include "session_notice.hpp"
#include "session_request.hpp"
#include "signal_free_thread.hpp"
#include "tidemark/ipc_frame.hpp"
#include "unix_listener.hpp"

namespace tidemark::translator {

namespace {

namespace asio = boost::asio;
using unix_socket = asio::local::stream_protocol::socket;
using unix_acceptor = asio::local::stream_protocol::acceptor;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// "10 s", or "250 ms" for a limit of no whole seconds.
std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

std::int64_t wall_clock_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

asio::awaitable<result<void, std::string>> send_pieces(unix_socket& sock,
                                                       std::span<const session_piece> pieces) {
  return send_gathered<session_batch::max_pieces>(
      sock, pieces, [](const session_piece& piece) { return bytes_of(piece); });
}

asio::awaitable<result<void, std::string>> send_notice(unix_socket& sock, std::string notice) {
  const session_piece piece(std::move(notice));
  co_return co_await send_pieces(sock, std::span(&piece, 1));
}

// Why no request frame could be read.
struct request_failure {
  std::string text;
  // The subscriber broke the protocol and gets an error notice; otherwise the
  // connection ended or failed.
  bool notice = false;
};

// Reads one request frame's payload, refusing one above the frame limit
// before reading it.
asio::awaitable<result<std::string, request_failure>> read_request(unix_socket& sock) {
  std::array<unsigned char, ipc::frame_header_size> header{};
  auto [ec, n] = co_await asio::async_read(sock, asio::buffer(header), use_tuple);
  if (ec) {
    co_return fail(request_failure{
        ec == asio::error::eof ? std::string("peer closed the connection") : error_code_text(ec)});
  }
  const std::uint32_t len = ipc::decode_frame_header(header.data());
  if (auto refused = ipc::check_frame_payload(len)) {
    co_return fail(request_failure{"request frame of " + std::to_string(len) +
                                       " bytes exceeds the limit of " +
                                       std::to_string(ipc::MAX_FRAME_BYTES),
                                   true});
  }
  std::string payload(len, '\0');
  auto [ec2, n2] = co_await asio::async_read(sock, asio::buffer(payload), use_tuple);
  if (ec2) {
    co_return fail(request_failure{ec2 == asio::error::eof
                                       ? std::string("peer closed the connection")
                                       : error_code_text(ec2)});
  }
  co_return payload;
}

}  // namespace

struct session_server::state {
  state(session_server_settings s, EventBus::sender b, const event_history* l,
        std::shared_ptr<const published_position> p)
      : settings(std::move(s)), bus(std::move(b)), log(l), published(std::move(p)) {}

  // One connection, shared by its session and the watch on it; both run on
  // the server's one thread, so nothing here needs a lock.
  struct connection {
    connection(unix_socket s, std::size_t& count) : sock(std::move(s)), count_(count) {
      ++count_;
      metrics::session_socket().subscribers.add(1);
    }
    ~connection() {
      --count_;
      metrics::session_socket().subscribers.add(-1);
    }
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;

    unix_socket sock;
    std::optional<session_feed> feed;
    std::optional<std::string> problem;  // a later request's fault: an error notice, then close
    std::optional<std::string> gone;     // why the peer is gone, once the watch saw it
    bool finished = false;               // the session has ended
    bool awaiting_request = true;        // the first request has not been read yet
    bool timed_out = false;              // and did not come in time

   private:
    std::size_t& count_;
  };

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> refuse(unix_socket sock);
  asio::awaitable<void> serve(std::shared_ptr<connection> conn);
  asio::awaitable<void> watch(std::shared_ptr<connection> conn);

  session_server_settings settings;
  EventBus::sender bus;
  const event_history* log;
  std::shared_ptr<const published_position> published;
  std::size_t connections = 0;
  std::optional<asio::io_context> io;
  std::optional<unix_acceptor> acceptor;
  std::thread thread;
};

namespace {

void report_end(const std::exception_ptr& failure) {
  if (!failure) return;
  log_error(log_target::session_server, "session subscriber failed",
            {display_field("err", exception_text(failure))});
}

}  // namespace

asio::awaitable<void> session_server::state::refuse(unix_socket sock) {
  // Best effort: the subscriber may already be gone.
  (void)co_await send_notice(sock, error_notice("too many session subscribers"));
}

// Reads the later requests: a valid one replaces the filter from the next
// event on; a faulty one ends the session with an error notice. Notices a
// peer that hangs up while the session waits. A peer that shut down only its
// sending side still reads, so it stays; the watch then waits for the full
// close alone, as a wait for readability would report the end of stream
// over and over.
asio::awaitable<void> session_server::state::watch(std::shared_ptr<connection> conn) {
  const auto end_session = [&conn] {
    if (conn->feed) conn->feed->interrupt();
  };
  for (;;) {
    auto request = co_await read_request(conn->sock);
    if (conn->finished) co_return;
    if (!request) {
      if (request.error().notice) {
        conn->problem = request.error().text;
        end_session();
        co_return;
      }
      if (request.error().text != "peer closed the connection" ||
          peer_hung_up(conn->sock.native_handle())) {
        conn->gone = request.error().text;
        end_session();
        co_return;
      }
      break;
    }
    auto parsed = parse_session_request(*request, false);
    if (!parsed) {
      conn->problem = std::move(parsed).error();
      end_session();
      co_return;
    }
    conn->feed->set_filter(parsed->filter());
  }
  for (;;) {
    auto [ec] = co_await conn->sock.async_wait(unix_socket::wait_error, use_tuple);
    if (conn->finished) co_return;
    if (ec || peer_hung_up(conn->sock.native_handle())) {
      conn->gone = ec ? error_code_text(ec) : std::string("peer closed the connection");
      end_session();
      co_return;
    }
  }
}

asio::awaitable<void> session_server::state::serve(std::shared_ptr<connection> conn) {
  log_info(log_target::session_server, "session subscriber connected");
  const auto gone = [](const std::string& why) {
    log_debug(log_target::session_server, "session subscriber gone", {display_field("err", why)});
  };
  // The first request, within the time limit.
  asio::steady_timer deadline(conn->sock.get_executor(), settings.request_time_limit);
  deadline.async_wait([conn](boost::system::error_code ec) {
    // A deadline that fell due as the request arrived has nothing to cancel.
    if (ec || !conn->awaiting_request) return;
    conn->timed_out = true;
    conn->sock.cancel(ec);
  });
  auto request = co_await read_request(conn->sock);
  conn->awaiting_request = false;
  deadline.cancel();
  std::optional<std::string> refusal;
  if (conn->timed_out) {
    refusal = "no request within " + duration_text(settings.request_time_limit);
  } else if (!request) {
    if (!request.error().notice) {
      gone(request.error().text);
      co_return;
    }
    refusal = request.error().text;
  }
  std::optional<session_request> first;
  if (!refusal) {
    auto parsed = parse_session_request(*request, true);
    if (parsed) {
      first = std::move(*parsed);
    } else {
      refusal = std::move(parsed).error();
    }
  }
  if (refusal) {
    if (auto sent = co_await send_notice(conn->sock, error_notice(*refusal)); !sent) {
      gone(sent.error());
    }
    co_return;
  }

  // Subscribe first, then read the position: every event after it reaches
  // the receiver.
  auto rx = bus.subscribe();
  const auto at = published->newest();
  conn->feed.emplace(std::move(rx), at, log, published, first->filter(), first->cursor,
                     wall_clock_us());
  first.reset();
  asio::co_spawn(conn->sock.get_executor(), watch(conn),
                 [](std::exception_ptr failure) { report_end(failure); });

  session_batch batch;
  for (;;) {
    if (!co_await conn->feed->next(batch)) {
      if (conn->problem) {
        if (auto sent = co_await send_notice(conn->sock, error_notice(*conn->problem)); !sent) {
          gone(sent.error());
        }
      } else {
        gone(conn->gone.value_or("interrupted"));
      }
      break;
    }
    if (auto sent = co_await send_pieces(conn->sock, batch.pieces); !sent) {
      gone(sent.error());
      break;
    }
    if (batch.last) break;
  }
  // Stops the watch: it holds the connection, and with it the socket, until then.
  conn->finished = true;
  boost::system::error_code ignored;
  conn->sock.cancel(ignored);
}

asio::awaitable<void> session_server::state::accept_loop() {
  auto executor = co_await asio::this_coro::executor;
  accept_pause shortage(executor, log_target::session_server,
                        "session socket accept failed; retrying");
  for (;;) {
    auto [ec, sock] = co_await acceptor->async_accept(use_tuple);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      if (classify_accept_error(ec) == accept_failure::skip) continue;
      // The listener cannot end the service from its own thread: it keeps
      // trying, slowly, and says so once per episode.
      co_await shortage.after(ec);
      continue;
    }
    shortage.accepted();
    sock.non_blocking(true, ec);
    if (ec) continue;
    if (connections >= settings.session_max_subscribers) {
      asio::co_spawn(executor, refuse(std::move(sock)),
                     [](std::exception_ptr failure) { report_end(failure); });
      continue;
    }
    auto conn = std::make_shared<connection>(std::move(sock), connections);
    asio::co_spawn(executor, serve(std::move(conn)),
                   [](std::exception_ptr failure) { report_end(failure); });
  }
}

session_server::session_server(session_server_settings settings, EventBus::sender bus,
                               const event_history* log,
                               std::shared_ptr<const published_position> published)
    : state_(
          std::make_unique<state>(std::move(settings), std::move(bus), log, std::move(published))) {
  state& s = *state_;
  if (!s.published) throw service_error("the session socket needs the published position");
  auto opened = open_listener(s.settings.session_socket_path, "session socket path is empty");
  if (!opened) throw std::move(opened).error();
  fd_guard listen_fd(*opened);
  s.io.emplace(1);
  s.acceptor.emplace(*s.io);
  boost::system::error_code ec;
  s.acceptor->assign(asio::local::stream_protocol(), listen_fd.get(), ec);
  if (ec) throw service_error(error_code_text(ec));
  listen_fd.release();
  // Registered now, so the export shows the socket's metrics from the start.
  metrics::session_socket();
  log_info(log_target::session_server, "session socket listening",
           {display_field("path", s.settings.session_socket_path.native())});
  asio::co_spawn(*s.io, s.accept_loop(), [](std::exception_ptr failure) {
    if (failure) {
      log_error(log_target::session_server, "session socket failed",
                {display_field("err", exception_text(failure))});
    }
  });
  // The thread leaves SIGINT and SIGTERM to the shell's handler.
  s.thread = start_signal_free_thread([&s] { s.io->run(); });
}

session_server::~session_server() {
  stop();
}

void session_server::stop() {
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
