// One blocking connection to Redis (hiredis), with connect and command
// time-outs, the password sent with AUTH and the database selected. Used by
// the Redis sink on its own thread and by the tail tool.
#pragma once

#include <chrono>
#include <memory>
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
  // the password.
  static result<redis_connection, std::string> open(const redis_endpoint& endpoint,
                                                    const std::string& password, timeouts limits);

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
  explicit redis_connection(redisContext* context, std::string password) noexcept
      : context_(context), password_(std::move(password)) {}
  std::string masked(std::string text) const;
  // Sends what is queued; false when the write failed.
  bool flush();
  void keep_replies_sent_before_close();

  redisContext* context_ = nullptr;
  std::string password_;  // only to keep it out of error texts
  // The write failed: replies come only from what the server sent before it
  // closed the connection, if it did, no longer from the socket.
  bool write_failed_ = false;
};

// The text of an error or status reply, or of a string reply; empty for the
// other kinds.
std::string_view reply_text(const redisReply& reply) noexcept;
bool is_error_reply(const redisReply& reply) noexcept;

}  // namespace tidemark::translator
