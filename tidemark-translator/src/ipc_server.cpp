// The IPC listener and the per-subscriber tasks. A subscriber task drains
// whatever the bus holds for it into one batch of frames and sends the batch
// with a single gathered send, so a busy stream costs one system call per
// batch rather than two per event; the bytes are those of one frame per event.
#include "ipc_server.hpp"

#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logging.hpp"
#include "metrics.hpp"
#include "tidemark/event_json.hpp"
#include "tidemark/ipc_frame.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frame
// allocator (operator new and delete of awaitable frames) once inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace tidemark::translator {

namespace {

namespace asio = boost::asio;
using unix_socket = asio::local::stream_protocol::socket;
using unix_acceptor = asio::local::stream_protocol::acceptor;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::string error_text(const boost::system::error_code& ec) {
  return ec.category() == boost::system::system_category() ? os_error_text(ec.value())
                                                           : ec.message();
}

// Closes a descriptor unless ownership was handed on.
struct fd_guard {
  int fd;
  ~fd_guard() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// Removes the stale socket file, then binds and listens at `path`. Returns the
// listening descriptor (non-blocking, close-on-exec) or the error that ends
// the task.
std::variant<int, service_error> open_listener(const std::filesystem::path& path) {
  const std::string& name = path.native();
  if (name.find('\0') != std::string::npos) {
    return service_error("file name contained an unexpected NUL byte");
  }
  // An empty path would bind an automatically named abstract socket that no
  // subscriber could find.
  if (name.empty()) return service_error("IPC socket path is empty");
  if (::unlink(name.c_str()) != 0 && errno != ENOENT) return service_error(os_error_text(errno));

  fd_guard sock{::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
  if (sock.fd < 0) return service_error(os_error_text(errno));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (name.size() >= sizeof addr.sun_path) {
    return service_error("path must be shorter than SUN_LEN");
  }
  name.copy(addr.sun_path, name.size());
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
  if (::bind(sock.fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    return service_error(os_error_text(errno));
  }
  // The kernel caps the backlog at its configured maximum.
  if (::listen(sock.fd, std::numeric_limits<int>::max()) != 0) {
    return service_error(os_error_text(errno));
  }
  return sock.release();
}

// The frames a subscriber task has collected between two sends: the JSON
// texts and their headers, referenced by one gather list at send time.
class frame_batch {
 public:
  // Enough to amortise the send over many small events while keeping the
  // gather list well under the system's limit and the batch's memory bounded.
  static constexpr std::size_t max_frames = 64;
  static constexpr std::size_t max_bytes = 1 << 20;

  bool empty() const noexcept { return payloads_.empty(); }
  bool full() const noexcept { return payloads_.size() >= max_frames || bytes_ >= max_bytes; }

  void add(std::string payload) {
    headers_.push_back(ipc::encode_frame_header(static_cast<std::uint32_t>(payload.size())));
    bytes_ += ipc::frame_header_size + payload.size();
    payloads_.push_back(std::move(payload));
  }

  // Header and payload of every frame, in order. Valid until the next add.
  std::vector<iovec>& gather() {
    iov_.clear();
    for (std::size_t i = 0; i < payloads_.size(); ++i) {
      iov_.push_back({headers_[i].data(), headers_[i].size()});
      iov_.push_back({payloads_[i].data(), payloads_[i].size()});
    }
    return iov_;
  }

  void clear() noexcept {
    headers_.clear();
    payloads_.clear();
    bytes_ = 0;
  }

 private:
  std::vector<std::array<unsigned char, ipc::frame_header_size>> headers_;
  std::vector<std::string> payloads_;
  std::vector<iovec> iov_;
  std::size_t bytes_ = 0;
};

// Sends every byte of `iov` on the non-blocking socket, waiting for
// writability when its buffer is full. MSG_NOSIGNAL turns a vanished peer
// into EPIPE instead of a signal. Gives the error text on failure.
asio::awaitable<std::optional<std::string>> send_all(unix_socket& sock, std::vector<iovec>& iov) {
  std::size_t first = 0;
  while (first < iov.size()) {
    msghdr msg{};
    msg.msg_iov = iov.data() + first;
    msg.msg_iovlen = std::min<std::size_t>(iov.size() - first, IOV_MAX);
    const ssize_t n = ::sendmsg(sock.native_handle(), &msg, MSG_NOSIGNAL);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        auto [ec] = co_await sock.async_wait(unix_socket::wait_write, use_tuple);
        if (ec) co_return error_text(ec);
        continue;
      }
      co_return os_error_text(err);
    }
    auto sent = static_cast<std::size_t>(n);
    if (sent == 0) co_return "failed to write whole buffer";
    while (first < iov.size() && sent >= iov[first].iov_len) {
      sent -= iov[first].iov_len;
      ++first;
    }
    if (first < iov.size()) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + sent;
      iov[first].iov_len -= sent;
    }
  }
  co_return std::nullopt;
}

// Applies the rules for one bus outcome: an event becomes a frame in the
// batch unless it cannot be serialised or framed (then it is skipped and the
// connection kept); a lag notice is counted and logged. False for the closed
// outcome.
bool collect(EventBus::received& outcome, frame_batch& batch) {
  if (auto* event = std::get_if<ipc::StreamEvent>(&outcome)) {
    auto json = ipc::event_to_json(*event);
    if (!json) {
      log_error(log_target::ipc_server, "event serialize failed",
                {display_field("err", json.error())});
      return true;
    }
    // The size check precedes any byte of the frame, so the stream is still
    // intact: skip this event for this subscriber only.
    if (ipc::check_frame_payload(json->size())) {
      static metrics::counter& oversize =
          metrics::events_dropped_total().with_label("ipc_oversize");
      oversize.inc();
      log_warn(log_target::ipc_server, "IPC event too large; skipped",
               {uint_field("len", json->size())});
      return true;
    }
    batch.add(std::move(*json));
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

// One subscriber: waits for the bus, takes everything else already there
// without waiting, sends it as one batch, and goes round until the bus
// closes or a send fails. Nothing the subscriber sends is ever read.
asio::awaitable<void> run_subscriber(unix_socket sock, EventBus::receiver rx) {
  log_info(log_target::ipc_server, "IPC subscriber connected");
  frame_batch batch;
  for (;;) {
    auto outcome = co_await rx.receive();
    bool open = collect(outcome, batch);
    while (open && !batch.full()) {
      auto more = rx.try_receive();
      if (!more) break;
      open = collect(*more, batch);
    }
    if (!batch.empty()) {
      if (auto err = co_await send_all(sock, batch.gather())) {
        log_debug(log_target::ipc_server, "IPC subscriber gone", {display_field("err", *err)});
        co_return;
      }
      batch.clear();
    }
    if (!open) co_return;
  }
}

}  // namespace

asio::awaitable<task_result> run_ipc_server(std::filesystem::path socket_path,
                                            EventBus::sender bus) {
  auto opened = open_listener(socket_path);
  if (auto* err = std::get_if<service_error>(&opened)) co_return std::move(*err);
  fd_guard listen_fd{std::get<int>(opened)};

  auto executor = co_await asio::this_coro::executor;
  unix_acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.assign(asio::local::stream_protocol(), listen_fd.fd, ec);
  if (ec) co_return service_error(error_text(ec));
  listen_fd.release();
  log_info(log_target::ipc_server, "IPC socket listening",
           {display_field("path", socket_path.native())});

  for (;;) {
    auto [accept_ec, sock] = co_await acceptor.async_accept(use_tuple);
    if (accept_ec) co_return service_error(error_text(accept_ec));
    sock.non_blocking(true, ec);
    if (ec) co_return service_error(error_text(ec));
    // Subscribe now: the subscriber's stream starts with the first event
    // published after its connection was accepted.
    auto rx = bus.subscribe();
    asio::co_spawn(executor, run_subscriber(std::move(sock), std::move(rx)), asio::detached);
  }
}

}  // namespace tidemark::translator
