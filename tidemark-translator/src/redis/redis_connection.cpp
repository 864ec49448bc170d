// The hiredis calls of the Redis sink and the tail tool: connect with a
// time-out, authenticate, select the database, pipeline commands.
#include "redis_connection.hpp"

#include <hiredis/hiredis.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

namespace tidemark::translator {
namespace {

timeval to_timeval(std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

}  // namespace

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
                                                             timeouts limits) {
  const timeval connect_tv = to_timeval(limits.connect);
  redisContext* raw =
      endpoint.kind == redis_endpoint::transport::unix_socket
          ? redisConnectUnixWithTimeout(endpoint.path.c_str(), connect_tv)
          : redisConnectWithTimeout(endpoint.host.c_str(), endpoint.port, connect_tv);
  if (raw == nullptr) return fail(std::string("cannot allocate a Redis connection"));
  redis_connection connection(raw, password);
  if (raw->err != 0) return fail(connection.error());
  // The connect time-out also stays on the socket; the commands get their own.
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
      write_failed_(other.write_failed_) {}

redis_connection& redis_connection::operator=(redis_connection&& other) noexcept {
  if (this != &other) {
    if (context_ != nullptr) redisFree(context_);
    context_ = std::exchange(other.context_, nullptr);
    password_ = std::move(other.password_);
    write_failed_ = other.write_failed_;
  }
  return *this;
}

redis_connection::~redis_connection() {
  if (context_ != nullptr) redisFree(context_);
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
