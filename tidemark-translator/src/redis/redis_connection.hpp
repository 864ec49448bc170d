// One blocking connection to Redis (hiredis), with connect and command
// time-outs, the password sent with AUTH and the database selected. Used by
// the Redis sink on its own thread and by the tail tool.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "redis_url.hpp"
#include "tidemark/result.hpp"

struct redisContext;
struct redisReply;

namespace tidemark::translator {

struct redis_reply_deleter {
  void operator()(redisReply* reply) const noexcept;
};
using redis_reply_ptr = std::unique_ptr<redisReply, redis_reply_deleter>;

// Cuts short every blocking call of the connections opened with it, the
// connect and the handshake (AUTH, SELECT) included, and makes every later
// open fail at once: how a thread that owns the connections is stopped.
//
// Thread safety: any thread may call `interrupt` while another is blocked in
// a call; the socket it shuts down is the one of a connection still open.
class redis_interrupt {
 public:
  void interrupt() noexcept;
  bool interrupted() const noexcept;

  // For the connections' own use: watch `fd` from now on (false when the
  // interrupt came already).
  bool attach(int fd) noexcept;
  // Before the socket is closed, so that no later interrupt shuts down
  // another file that reuses its number.
  void detach(int fd) noexcept;

 private:
  mutable std::mutex mutex_;
  int fd_ = -1;
  bool interrupted_ = false;
};

// Thread safety: one thread uses a connection at a time. `interrupt` is the
// exception: any thread may call it while another is blocked in a call.
class redis_connection {
 public:
  struct timeouts {
    std::chrono::milliseconds connect{2000};
    // Each read or write of a command; 0: wait as long as it takes (for the
    // blocking reads of the tail tool).
    std::chrono::milliseconds command{5000};
  };

  // Connects, sends AUTH when `password` is not empty and SELECT when the
  // endpoint names a database other than 0. The error text never contains
  // the password. With `stop`, the connect, the handshake and every later
  // call of the connection end as soon as `stop` is interrupted; the
  // connection must then go before `stop` does.
  static result<redis_connection, std::string> open(const redis_endpoint& endpoint,
                                                    const std::string& password, timeouts limits,
                                                    redis_interrupt* stop = nullptr);

  redis_connection(redis_connection&& other) noexcept;
  redis_connection& operator=(redis_connection&& other) noexcept;
  ~redis_connection();

  // Queues one command without sending it; the reply is read with
  // `read_reply`, in the order the commands were queued. False when the
  // command could not be queued (out of memory).
  bool append(const std::vector<std::string_view>& args);
  // Sends whatever is queued and reads the next reply. Null when the
  // connection failed (closed, timed out, protocol error): `error()` says
  // why, and the connection is of no further use. When the server closed
  // the connection while the commands were being sent, the replies it sent
  // before closing are still read, one per call, before the null.
  redis_reply_ptr read_reply();
  // append and read_reply in one.
  redis_reply_ptr command(const std::vector<std::string_view>& args);

  // Why the connection failed.
  std::string error() const;

  // Makes a call blocked on this connection in another thread fail at once.
  void interrupt() noexcept;

 private:
  redis_connection(redisContext* context, std::string password, redis_interrupt* stop) noexcept
      : context_(context), password_(std::move(password)), stop_(stop) {}
  void close() noexcept;
  std::string masked(std::string text) const;
  // Sends what is queued; false when the write failed.
  bool flush();
  void keep_replies_sent_before_close();

  redisContext* context_ = nullptr;
  std::string password_;             // only to keep it out of error texts
  redis_interrupt* stop_ = nullptr;  // watching the socket, when given
  // The write failed: replies come only from what the server sent before it
  // closed the connection, if it did, no longer from the socket.
  bool write_failed_ = false;
};

// The text of an error or status reply, or of a string reply; empty for the
// other kinds.
std::string_view reply_text(const redisReply& reply) noexcept;
bool is_error_reply(const redisReply& reply) noexcept;

}  // namespace tidemark::translator
