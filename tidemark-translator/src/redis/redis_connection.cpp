// The hiredis calls of the Redis sink and the tail tool: connect with a
// time-out, authenticate, select the database, pipeline commands.
#include "redis_connection.hpp"

#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

namespace tidemark::translator {
namespace {

timeval to_timeval(std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

constexpr std::string_view interrupted_text = "interrupted: the Redis sink is stopping";

std::string errno_text(int err) {
  return std::system_category().message(err);
}

// One connect attempt on a socket of our own, rather than hiredis's, so that
// `stop` watches it from the start: a connect to a host that never answers
// ends when `stop` is interrupted, not after the time-out. Texts as hiredis
// gives them. The socket is left attached to `stop` on success.
result<int, std::string> connect_one(int family, const sockaddr* addr, socklen_t addr_len,
                                     std::chrono::steady_clock::time_point deadline,
                                     redis_interrupt* stop, bool tcp) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(errno_text(errno));
  const auto give_up = [&](std::string text) -> result<int, std::string> {
    if (stop != nullptr) stop->detach(fd);
    ::close(fd);
    return fail(std::move(text));
  };
  if (stop != nullptr && !stop->attach(fd)) return give_up(std::string(interrupted_text));
  if (::connect(fd, addr, addr_len) != 0) {
    if (errno != EINPROGRESS) return give_up(errno_text(errno));
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return give_up(errno_text(ETIMEDOUT));
      pollfd p{fd, POLLOUT, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return give_up(errno_text(errno));
      if (ready > 0) break;
    }
    if (stop != nullptr && stop->interrupted()) return give_up(std::string(interrupted_text));
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return give_up(errno_text(err));
  }
  if (stop != nullptr && stop->interrupted()) return give_up(std::string(interrupted_text));
  // hiredis reads and writes with blocking calls under SO_RCVTIMEO/SNDTIMEO.
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    return give_up(errno_text(errno));
  }
  if (tcp) {
    const int on = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  return fd;
}

// A connected socket to `endpoint`, trying each address of a host name in
// turn until `timeout` has passed.
result<int, std::string> connect_socket(const redis_endpoint& endpoint,
                                        std::chrono::milliseconds timeout, redis_interrupt* stop) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (endpoint.kind == redis_endpoint::transport::unix_socket) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The URL's check keeps the path within sun_path.
    std::strncpy(addr.sun_path, endpoint.path.c_str(), sizeof addr.sun_path - 1);
    return connect_one(AF_UNIX, reinterpret_cast<const sockaddr*>(&addr), sizeof addr, deadline,
                       stop, false);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(endpoint.port);
  if (const int rc = ::getaddrinfo(endpoint.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return fail(std::string(::gai_strerror(rc)));
  }
  std::string last_error = "Can't create socket";
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    auto fd = connect_one(a->ai_family, a->ai_addr, a->ai_addrlen, deadline, stop, true);
    if (fd) {
      ::freeaddrinfo(found);
      return *fd;
    }
    last_error = std::move(fd).error();
    if (last_error == interrupted_text) break;
  }
  ::freeaddrinfo(found);
  return fail(std::move(last_error));
}

}  // namespace

void redis_interrupt::interrupt() noexcept {
  std::lock_guard lock(mutex_);
  interrupted_ = true;
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

bool redis_interrupt::interrupted() const noexcept {
  std::lock_guard lock(mutex_);
  return interrupted_;
}

bool redis_interrupt::attach(int fd) noexcept {
  std::lock_guard lock(mutex_);
  if (interrupted_) return false;
  fd_ = fd;
  return true;
}

void redis_interrupt::detach(int fd) noexcept {
  std::lock_guard lock(mutex_);
  if (fd_ == fd) fd_ = -1;
}

void redis_reply_deleter::operator()(redisReply* reply) const noexcept {
  freeReplyObject(reply);
}

std::string_view reply_text(const redisReply& reply) noexcept {
  if (reply.type != REDIS_REPLY_ERROR && reply.type != REDIS_REPLY_STATUS &&
      reply.type != REDIS_REPLY_STRING) {
    return {};
  }
  return {reply.str, reply.len};
}

bool is_error_reply(const redisReply& reply) noexcept {
  return reply.type == REDIS_REPLY_ERROR;
}

result<redis_connection, std::string> redis_connection::open(const redis_endpoint& endpoint,
                                                             const std::string& password,
                                                             timeouts limits,
                                                             redis_interrupt* stop) {
  auto fd = connect_socket(endpoint, limits.connect, stop);
  if (!fd) return fail(std::move(fd).error());
  redisContext* raw = redisConnectFd(*fd);
  if (raw == nullptr) {
    if (stop != nullptr) stop->detach(*fd);
    ::close(*fd);
    return fail(std::string("cannot allocate a Redis connection"));
  }
  // From here the connection closes the socket, and detaches it first.
  redis_connection connection(raw, password, stop);
  // Each read and write of a command, the handshake's included.
  if (redisSetTimeout(raw, to_timeval(limits.command)) != REDIS_OK) return fail(connection.error());

  const auto require_ok = [&connection](redis_reply_ptr reply,
                                        std::string_view what) -> result<void, std::string> {
    if (!reply) return fail(connection.error());
    if (is_error_reply(*reply)) {
      return fail(
          connection.masked(std::string(what) + " refused: " + std::string(reply_text(*reply))));
    }
    return {};
  };
  if (!password.empty()) {
    if (auto authed = require_ok(connection.command({"AUTH", password}), "AUTH"); !authed) {
      return fail(std::move(authed).error());
    }
  }
  if (endpoint.db != 0) {
    const std::string db = std::to_string(endpoint.db);
    if (auto selected = require_ok(connection.command({"SELECT", db}), "SELECT " + db); !selected) {
      return fail(std::move(selected).error());
    }
  }
  return connection;
}

redis_connection::redis_connection(redis_connection&& other) noexcept
    : context_(std::exchange(other.context_, nullptr)),
      password_(std::move(other.password_)),
      stop_(other.stop_),
      write_failed_(other.write_failed_) {}

redis_connection& redis_connection::operator=(redis_connection&& other) noexcept {
  if (this != &other) {
    close();
    context_ = std::exchange(other.context_, nullptr);
    password_ = std::move(other.password_);
    stop_ = other.stop_;
    write_failed_ = other.write_failed_;
  }
  return *this;
}

redis_connection::~redis_connection() {
  close();
}

void redis_connection::close() noexcept {
  if (context_ == nullptr) return;
  if (stop_ != nullptr) stop_->detach(context_->fd);
  redisFree(context_);
  context_ = nullptr;
}

bool redis_connection::append(const std::vector<std::string_view>& args) {
  std::vector<const char*> argv;
  std::vector<std::size_t> lengths;
  argv.reserve(args.size());
  lengths.reserve(args.size());
  for (const auto& arg : args) {
    argv.push_back(arg.data());
    lengths.push_back(arg.size());
  }
  return redisAppendCommandArgv(context_, static_cast<int>(argv.size()), argv.data(),
                                lengths.data()) == REDIS_OK;
}

redis_reply_ptr redis_connection::read_reply() {
  void* reply = nullptr;
  if (!write_failed_ && !flush()) write_failed_ = true;
  const int status = write_failed_ ? redisReaderGetReply(context_->reader, &reply)
                                   : redisGetReply(context_, &reply);
  if (status != REDIS_OK || reply == nullptr) {
    if (reply != nullptr) freeReplyObject(reply);
    return nullptr;
  }
  return redis_reply_ptr(static_cast<redisReply*>(reply));
}

bool redis_connection::flush() {
  for (int done = 0; !done;) {
    if (redisBufferWrite(context_, &done) == REDIS_OK) continue;
    // A server that closes the connection on a command it refuses (Redis
    // does so for an argument above its proto-max-bulk-len) has answered
    // the commands before it first, and said why: those replies wait in the
    // socket although the write failed. Anything else is no such close.
    if (errno == EPIPE || errno == ECONNRESET) keep_replies_sent_before_close();
    return false;
  }
  return true;
}

void redis_connection::keep_replies_sent_before_close() {
  // A pipeline's replies are short; the bound only guards against a peer
  // that streams on.
  constexpr std::size_t max_kept = std::size_t{1} << 20;
  char buffer[16384];
  for (std::size_t kept = 0; kept < max_kept;) {
    const ssize_t got = ::read(context_->fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (redisReaderFeed(context_->reader, buffer, static_cast<std::size_t>(got)) != REDIS_OK) break;
    kept += static_cast<std::size_t>(got);
  }
}

redis_reply_ptr redis_connection::command(const std::vector<std::string_view>& args) {
  if (!append(args)) return nullptr;
  return read_reply();
}

std::string redis_connection::error() const {
  if (context_ == nullptr || context_->err == 0) return "Redis connection failed";
  std::string text = context_->errstr;
  // A read that timed out reports the system's "Resource temporarily
  // unavailable"; say what it means here.
  if (context_->err == REDIS_ERR_IO &&
      (text.find("temporarily unavailable") != std::string::npos)) {
    text = "no reply from Redis within the command time-out";
  }
  return masked(std::move(text));
}

void redis_connection::interrupt() noexcept {
  if (context_ != nullptr && context_->fd >= 0) ::shutdown(context_->fd, SHUT_RDWR);
}

std::string redis_connection::masked(std::string text) const {
  if (password_.empty()) return text;
  for (auto at = text.find(password_); at != std::string::npos; at = text.find(password_, at)) {
    text.replace(at, password_.size(), "***");
    at += 3;
  }
  return text;
}

}  // namespace tidemark::translator
