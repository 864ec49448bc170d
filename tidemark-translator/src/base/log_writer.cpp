// The writer of complete log lines: a bounded queue drained by a thread of
// its own, so that the threads which log never wait on the reader.
#include "log_writer.hpp"

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "file_io.hpp"
#include "logging.hpp"
#include "signal_free_thread.hpp"
#include "tidemark/os_error.hpp"

namespace tidemark::translator {

// ---- log_writer --------------------------------------------------------------

struct log_writer::state {
  state(int out, log_format format, limits bounds)
      : fd(out), max_lines(bounds.max_lines), max_bytes(bounds.max_bytes), notice_format(format) {}

  const int fd;
  const std::size_t max_lines;
  const std::size_t max_bytes;

  std::mutex mutex;
  std::condition_variable wake;     // the writer waits here for work
  std::condition_variable drained;  // flush waits here for the writer
  std::vector<std::string> queue;   // guarded by mutex
  std::size_t queued_bytes = 0;     // guarded by mutex
  std::uint64_t dropped = 0;        // guarded by mutex; not yet reported
  bool busy = false;                // guarded by mutex; a batch is being written
  bool stopping = false;            // guarded by mutex
  bool direct = false;              // no writer thread: push writes itself, under mutex
  log_format notice_format;         // guarded by mutex
  bool failing = false;             // touched only by the one thread that writes

  bool idle() const { return queue.empty() && dropped == 0 && !busy; }

  // Writes every line whole, in order, with as few system calls as the
  // descriptor allows. A descriptor in non-blocking mode is waited on.
  void write_lines(const std::vector<std::string>& lines) {
    std::size_t next = 0;        // first line not yet handed to writev
    std::size_t offset = 0;      // bytes of lines[next] already written
    constexpr int max_iov = 64;  // well under IOV_MAX; a batch takes a few calls
    iovec iov[max_iov];
    while (next < lines.size()) {
      int count = 0;
      for (std::size_t k = next; k < lines.size() && count < max_iov; ++k, ++count) {
        const std::size_t skip = k == next ? offset : 0;
        iov[count].iov_base = const_cast<char*>(lines[k].data() + skip);
        iov[count].iov_len = lines[k].size() - skip;
      }
      const ssize_t n = ::writev(fd, iov, count);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
        ::poll(&p, 1, -1);
        continue;
      }
      if (n < 0) {
        // Report once per run of failures, not once per line; the lines of
        // this batch are lost with the descriptor.
        if (!failing) {
          write_all(STDERR_FILENO, "failed to write a log line to standard output: " +
                                       os_error_text(errno) + "\n");
        }
        failing = true;
        return;
      }
      failing = false;
      auto left = static_cast<std::size_t>(n);
      while (next < lines.size() && left >= lines[next].size() - offset) {
        left -= lines[next].size() - offset;
        offset = 0;
        ++next;
      }
      offset += left;
    }
  }

  // The writer thread: takes the whole queue at once, so the lines counted
  // as dropped at that moment all came after the ones it took, and reports
  // them right behind those.
  static void run(std::shared_ptr<state> self) {
    std::vector<std::string> batch;
    std::unique_lock lock(self->mutex);
    for (;;) {
      self->wake.wait(lock,
                      [&] { return self->stopping || !self->queue.empty() || self->dropped > 0; });
      if (self->stopping) return;
      batch.swap(self->queue);
      self->queued_bytes = 0;
      const std::uint64_t dropped = std::exchange(self->dropped, 0);
      const log_format format = self->notice_format;
      self->busy = true;
      lock.unlock();
      if (dropped > 0) {
        batch.push_back(format_log_line(format, log_now_us(), log_level::warn, log_target::service,
                                        "log lines dropped", {uint_field("dropped", dropped)}));
      }
      self->write_lines(batch);
      batch.clear();
      lock.lock();
      self->busy = false;
      self->drained.notify_all();
    }
  }
};

log_writer::log_writer(int fd, log_format notice_format, limits bounds)
    : state_(std::make_shared<state>(fd, notice_format, bounds)) {
  try {
    start_signal_free_thread([s = state_] { state::run(s); }).detach();
  } catch (const std::system_error& e) {
    // Without a thread of its own the writer still works, as a plain
    // synchronous one.
    write_all(STDERR_FILENO,
              std::string("log lines are written synchronously: cannot start the log writer "
                          "thread: ") +
                  e.what() + "\n");
    state_->direct = true;
  }
}

log_writer::~log_writer() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_one();
}

bool log_writer::push(std::string line) {
  state& s = *state_;
  std::unique_lock lock(s.mutex);
  if (s.direct) {
    s.write_lines({std::move(line)});
    return true;
  }
  const bool was_empty = s.queue.empty();
  if (!was_empty && (s.queue.size() >= s.max_lines || s.queued_bytes + line.size() > s.max_bytes)) {
    ++s.dropped;
    return false;
  }
  s.queued_bytes += line.size();
  s.queue.push_back(std::move(line));
  lock.unlock();
  // The writer sleeps only on an empty queue.
  if (was_empty) s.wake.notify_one();
  return true;
}

bool log_writer::flush(std::chrono::milliseconds grace) {
  std::unique_lock lock(state_->mutex);
  return state_->drained.wait_for(lock, grace, [&] { return state_->idle(); });
}

void log_writer::set_notice_format(log_format notice_format) {
  std::lock_guard lock(state_->mutex);
  state_->notice_format = notice_format;
}

}  // namespace tidemark::translator
