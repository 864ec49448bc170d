// The IPC listener and the per-subscriber tasks. A subscriber task drains
// whatever the bus holds for it (frames the publisher built once for all)
// and sends it in one gathered write, so a busy stream costs one system call
// per batch rather than one or two per event. While it
// waits for the bus it also watches its connection, so a subscriber that
// hangs up releases its descriptor at once rather than at the next event.
#include "ipc_server.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "accept_errors.hpp"
#include "accept_pause.hpp"
#include "event_frame.hpp"
#include "fd_guard.hpp"
#include "gathered_send.hpp"
#include "logging.hpp"
#include "metrics.hpp"
#include "service_error.hpp"
#include "unix_listener.hpp"

namespace tidemark::translator {

namespace {

namespace asio = boost::asio;
using unix_socket = asio::local::stream_protocol::socket;
using unix_acceptor = asio::local::stream_protocol::acceptor;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The frames a subscriber task has collected between two sends. Each
// event's frame was built once by the publisher; the batch only holds
// counted references to those frames and sends them in one gathered write,
// so a subscriber neither serialises nor copies an event.
class frame_batch {
 public:
  // Enough to amortise the send over many small events while keeping what
  // one subscriber pins bounded; one send takes at most this many pieces.
  static constexpr std::size_t max_bytes = 256 * 1024;
  static constexpr std::size_t max_frames = 1024;

  // What became of the last frame offered.
  struct verdict {
    enum class kind { framed, too_large, failed } what = kind::framed;
    std::size_t len = 0;  // too_large: the JSON text's length
    std::string error;    // failed: why the frame could not be added
  };

  frame_batch() { frames_.reserve(max_frames); }

  bool empty() const noexcept { return frames_.empty(); }
  bool full() const noexcept { return bytes_ >= max_bytes || frames_.size() >= max_frames; }
  std::span<const EventBus::held> frames() const noexcept { return frames_; }
  const verdict& last() const noexcept { return last_; }

  // Adds the frame. An event too large for a frame has no bytes and is
  // only noted; an add that fails (out of memory) leaves the batch as it
  // was, so the batch only ever holds whole frames.
  void add(EventBus::held frame) noexcept {
    if (frame->too_large()) {
      last_ = {verdict::kind::too_large, frame->oversize_len(), {}};
      return;
    }
    try {
      frames_.push_back(std::move(frame));
    } catch (const std::exception& e) {
      last_ = {verdict::kind::failed, 0, e.what()};
      return;
    }
    bytes_ += frames_.back()->wire().size();
    last_ = {};
  }

  void clear() noexcept {
    frames_.clear();
    bytes_ = 0;
  }

 private:
  std::vector<EventBus::held> frames_;
  std::size_t bytes_ = 0;
  verdict last_;
};

// Sends every byte of `frames`, the frames the publisher built once.
asio::awaitable<result<void, std::string>> send_all(unix_socket& sock,
                                                    std::span<const EventBus::held> frames) {
  return send_gathered<frame_batch::max_frames>(
      sock, frames, [](const EventBus::held& frame) { return frame->wire(); });
}

// Applies the rules for one bus outcome after the batch saw the event: an
// event too large for a frame is skipped with its log line and the
// connection kept; a lag notice is counted and logged. False when the
// subscriber must end: the bus closed, or a frame could not be added (the
// subscriber would otherwise miss it unnoticed).
bool settle(const EventBus::visit_outcome& outcome, const frame_batch& batch) {
  if (std::holds_alternative<bus_taken>(outcome)) {
    const auto& v = batch.last();
    if (v.what == frame_batch::verdict::kind::failed) {
      log_error(log_target::ipc_server, "IPC subscriber failed", {display_field("err", v.error)});
      return false;
    }
    if (v.what == frame_batch::verdict::kind::too_large) {
      // The size is known before any byte of the frame is sent, so the
      // stream is intact: only this event is skipped, for this subscriber.
      static metrics::counter& oversize =
          metrics::events_dropped_total().with_label("ipc_oversize");
      oversize.inc();
      log_warn(log_target::ipc_server, "IPC event too large; skipped", {uint_field("len", v.len)});
    }
    return true;
  }
  if (auto* lag = std::get_if<bus_lagged>(&outcome)) {
    static metrics::counter& lagged = metrics::events_dropped_total().with_label("ipc_lag");
    lagged.add(lag->missed);
    log_warn(log_target::ipc_server, "IPC subscriber lagged", {uint_field("lag", lag->missed)});
    return true;
  }
  return false;
}

// What a subscriber's task and the watch on its connection share. Both run
// on the connection's strand, so nothing here needs a lock.
struct subscriber_link {
  subscriber_link(unix_socket s, EventBus::receiver r) : sock(std::move(s)), rx(std::move(r)) {}
  unix_socket sock;
  EventBus::receiver rx;
  std::optional<std::string> gone;  // why the peer is gone, once the watch saw it
  bool finished = false;            // the subscriber task has ended
  // A connected subscriber, counted until both the task and the watch end.
  metrics::subscriber_presence presence;
};

// Watches a subscriber's connection while its task waits for the bus.
// Subscribers send nothing meaningful, so whatever arrives is read and
// dropped. When the peer hangs up or the connection fails, it records why and
// interrupts the task's wait on the bus. A peer that merely shut down its
// sending side still reads, so it stays; the watch then waits for the full
// close alone. Readability would report the end of stream over and over,
// whereas a wait for an error condition wakes only for a hang-up or an error
// (epoll reports those as they happen, whatever was asked for).
asio::awaitable<void> watch_peer(std::shared_ptr<subscriber_link> link) {
  std::array<char, 4096> discard;
  const auto peer_gone = [&link](std::string reason) {
    link->gone = std::move(reason);
    link->rx.interrupt();
  };
  bool half_closed = false;
  while (!half_closed) {
    auto [ec] = co_await link->sock.async_wait(unix_socket::wait_read, use_tuple);
    if (link->finished) co_return;
    if (ec) {
      peer_gone(error_code_text(ec));
      co_return;
    }
    for (;;) {
      const ssize_t n =
          ::recv(link->sock.native_handle(), discard.data(), discard.size(), MSG_DONTWAIT);
      if (n > 0) continue;
      if (n < 0) {
        const int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) break;
        peer_gone(os_error_text(err));
        co_return;
      }
      // End of stream: a full close also shows as a hang-up.
      if (peer_hung_up(link->sock.native_handle())) {
        peer_gone("peer closed the connection");
        co_return;
      }
      half_closed = true;
      break;
    }
  }
  for (;;) {
    auto [ec] = co_await link->sock.async_wait(unix_socket::wait_error, use_tuple);
    if (link->finished) co_return;
    if (ec) {
      peer_gone(error_code_text(ec));
      co_return;
    }
    if (peer_hung_up(link->sock.native_handle())) {
      peer_gone("peer closed the connection");
      co_return;
    }
  }
}

// One subscriber: waits for the bus (or for its peer to hang up), takes
// everything else already there without waiting, sends it in one go, and goes
// round until the bus closes, a send fails or the peer is gone.
asio::awaitable<void> run_subscriber(std::shared_ptr<subscriber_link> link) {
  log_info(log_target::ipc_server, "IPC subscriber connected");
  frame_batch batch;
  auto add = [&batch](EventBus::held frame) noexcept { batch.add(std::move(frame)); };
  // Stops the watch: it holds the link, and with it the socket, until then.
  const auto finish = [&link] {
    link->finished = true;
    boost::system::error_code ignored;
    link->sock.cancel(ignored);
  };
  for (;;) {
    auto first = link->rx.try_receive_in_place(add);
    if (!first) first = co_await link->rx.receive_in_place_or_interrupt(add);
    if (!first) {
      log_debug(log_target::ipc_server, "IPC subscriber gone",
                {display_field("err", link->gone.value_or("interrupted"))});
      finish();
      co_return;
    }
    bool open = settle(*first, batch);
    while (open && !batch.full()) {
      auto more = link->rx.try_receive_in_place(add);
      if (!more) break;
      open = settle(*more, batch);
    }
    if (!batch.empty()) {
      if (auto sent = co_await send_all(link->sock, batch.frames()); !sent) {
        log_debug(log_target::ipc_server, "IPC subscriber gone",
                  {display_field("err", sent.error())});
        finish();
        co_return;
      }
      batch.clear();
    }
    if (!open) {
      finish();
      co_return;
    }
  }
}

// Reports an exception that escaped a subscriber task; the listener and the
// other subscribers go on.
void report_subscriber_end(const std::exception_ptr& failure) {
  if (!failure) return;
  log_error(log_target::ipc_server, "IPC subscriber failed",
            {display_field("err", exception_text(failure))});
}

}  // namespace

asio::awaitable<task_result> run_ipc_server(std::filesystem::path socket_path,
                                            EventBus::sender bus) {
  auto opened = open_listener(socket_path, "IPC socket path is empty");
  if (!opened) co_return fail(std::move(opened).error());
  fd_guard listen_fd(*opened);

  auto executor = co_await asio::this_coro::executor;
  unix_acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.assign(asio::local::stream_protocol(), listen_fd.get(), ec);
  if (ec) co_return fail(service_error(error_code_text(ec)));
  listen_fd.release();
  log_info(log_target::ipc_server, "IPC socket listening",
           {display_field("path", socket_path.native())});

  accept_pause shortage(executor, log_target::ipc_server, "IPC accept failed; retrying");
  for (;;) {
    auto [accept_ec, sock] = co_await acceptor.async_accept(asio::make_strand(executor), use_tuple);
    if (accept_ec) {
      const accept_failure failure = classify_accept_error(accept_ec);
      // The listener itself may be broken: ending the task stops the service
      // with exit status 1, so a supervising restart brings a new listener.
      if (failure == accept_failure::unexpected) {
        co_return fail(service_error(error_code_text(accept_ec)));
      }
      if (failure == accept_failure::skip) continue;
      // Out of descriptors or memory: the connection waits in the backlog
      // until subscribers leave; the listener must outlive the shortage.
      co_await shortage.after(accept_ec);
      continue;
    }
    shortage.accepted();
    sock.non_blocking(true, ec);
    if (ec) co_return fail(service_error(error_code_text(ec)));
    // Subscribe now: the subscriber's stream starts with the first event
    // published after its connection was accepted.
    auto rx = bus.subscribe();
    auto strand = sock.get_executor();
    auto link = std::make_shared<subscriber_link>(std::move(sock), std::move(rx));
    asio::co_spawn(strand, watch_peer(link),
                   [](std::exception_ptr failure) { report_subscriber_end(failure); });
    asio::co_spawn(strand, run_subscriber(std::move(link)),
                   [](std::exception_ptr failure) { report_subscriber_end(failure); });
  }
}

}  // namespace tidemark::translator
