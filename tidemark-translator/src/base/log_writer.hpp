// The way complete log lines take to a file descriptor (standard output):
// a bounded queue and a writer thread of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "log_line.hpp"

namespace tidemark::translator {

// Complete lines on their way to one file descriptor: a bounded queue
// drained by a writer thread of its own, so a reader that stops reading (a
// stuck pipe or journal) never holds up a thread that logs.
//
// When the queue is full a line is dropped and counted; the writer follows
// the lines it had when it emptied the queue with one WARN "log lines
// dropped" line whose field `dropped` gives the count, in `notice_format`.
// That line passes no filter: it stands for lines the filter let through.
// Lines are written whole and in the order they were queued.
//
// Thread safety: push, flush and set_notice_format may be called from any
// thread. Destroying the writer never waits: its thread ends after the write
// under way, and lines still queued are discarded (flush first to keep them).
class log_writer {
 public:
  struct limits {
    std::size_t max_lines;
    std::size_t max_bytes;
  };
  // A few seconds of debug logging at full stream rate while the reader is
  // stalled, and a bound on memory that stays small beside the event bus.
  static constexpr limits default_limits{8192, std::size_t{4} << 20};

  log_writer(int fd, log_format notice_format, limits bounds = default_limits);
  ~log_writer();
  log_writer(const log_writer&) = delete;
  log_writer& operator=(const log_writer&) = delete;

  // Queues one complete line (with its line feed). Returns false when the
  // queue is full and the line was dropped. A line is always taken when the
  // queue is empty, whatever its size.
  bool push(std::string line);

  // Waits up to `grace` until every queued line and any pending notice is
  // written. Returns whether that happened in time.
  bool flush(std::chrono::milliseconds grace);

  void set_notice_format(log_format notice_format);

  struct state;

 private:
  std::shared_ptr<state> state_;
};

}  // namespace tidemark::translator
