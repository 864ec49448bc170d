// The IPC listener and the per-subscriber tasks. A subscriber task drains
// whatever the bus holds for it into one buffer of frames and sends it at
// once, so a busy stream costs one system call per batch rather than one or
// two per event; the bytes are exactly those of one frame per event.
#include "ipc_server.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <exception>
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
#include "tidemark/stream_event.hpp"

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

// The frames a subscriber task has collected between two sends, back to
// back in one buffer exactly as they go on the wire. Events are written into
// it straight from the bus's slot, so a subscriber neither copies the event
// nor allocates per event.
class frame_batch {
 public:
  // Enough to amortise the send over many small events while keeping the
  // batch's memory bounded.
  static constexpr std::size_t max_bytes = 256 * 1024;

  // What became of the last event offered.
  struct verdict {
    enum class kind { framed, too_large, failed } what = kind::framed;
    std::size_t len = 0;  // too_large: the JSON text's length
    std::string error;    // failed: why the text could not be built
  };

  bool empty() const noexcept { return bytes_.empty(); }
  bool full() const noexcept { return bytes_.size() >= max_bytes; }
  std::string& bytes() noexcept { return bytes_; }
  const verdict& last() const noexcept { return last_; }

  // Appends the event's frame: a header placeholder, the JSON text, then the
  // header filled in. A text too large for a frame, or one that cannot be
  // built, is taken back out, so the batch only ever holds whole frames.
  void add(const ipc::StreamEvent& event) noexcept {
    const std::size_t start = bytes_.size();
    try {
      bytes_.append(ipc::frame_header_size, '\0');
      ipc::append_event_json(event, bytes_);
    } catch (const std::exception& e) {
      bytes_.resize(start);
      last_ = {verdict::kind::failed, 0, e.what()};
      return;
    }
    const std::size_t len = bytes_.size() - start - ipc::frame_header_size;
    if (ipc::check_frame_payload(len)) {
      bytes_.resize(start);
      last_ = {verdict::kind::too_large, len, {}};
      return;
    }
    const auto header = ipc::encode_frame_header(static_cast<std::uint32_t>(len));
    std::copy(header.begin(), header.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(start));
    last_ = {};
  }

  void clear() noexcept {
    bytes_.clear();
    // An oversized event leaves a large allocation behind; give it back.
    if (bytes_.capacity() > 4 * max_bytes) std::string().swap(bytes_);
  }

 private:
  std::string bytes_;
  verdict last_;
};

// Sends every byte on the non-blocking socket, waiting for writability when
// its buffer is full. MSG_NOSIGNAL turns a vanished peer into EPIPE instead
// of a signal. Gives the error text on failure.
asio::awaitable<std::optional<std::string>> send_all(unix_socket& sock, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(sock.native_handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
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
    if (n == 0) co_return "failed to write whole buffer";
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  co_return std::nullopt;
}

// Applies the rules for one bus outcome after the batch saw the event: an
// event that could not be serialised or framed is skipped with its log line
// and the connection kept; a lag notice is counted and logged. False for the
// closed outcome.
bool settle(const EventBus::visit_outcome& outcome, const frame_batch& batch) {
  if (std::holds_alternative<bus_taken>(outcome)) {
    const auto& v = batch.last();
    if (v.what == frame_batch::verdict::kind::failed) {
      log_error(log_target::ipc_server, "event serialize failed", {display_field("err", v.error)});
    } else if (v.what == frame_batch::verdict::kind::too_large) {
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

// One subscriber: waits for the bus, takes everything else already there
// without waiting, sends it in one go, and goes round until the bus closes or
// a send fails. Nothing the subscriber sends is ever read.
asio::awaitable<void> run_subscriber(unix_socket sock, EventBus::receiver rx) {
  log_info(log_target::ipc_server, "IPC subscriber connected");
  frame_batch batch;
  auto add = [&batch](const ipc::StreamEvent& event) noexcept { batch.add(event); };
  for (;;) {
    bool open = settle(co_await rx.receive_in_place(add), batch);
    while (open && !batch.full()) {
      auto more = rx.try_receive_in_place(add);
      if (!more) break;
      open = settle(*more, batch);
    }
    if (!batch.empty()) {
      if (auto err = co_await send_all(sock, batch.bytes())) {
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
