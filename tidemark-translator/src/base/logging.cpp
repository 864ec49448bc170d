// The process-wide structured logger: the installed filter and line format,
// the lines it hands to the standard output's writer (or to a log_capture),
// and the per-text repeat limit with the thread that reports what it held
// back. The filter, the line forms and the writer have files of their own.
#include "logging.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "file_io.hpp"
#include "signal_free_thread.hpp"

namespace tidemark::translator {

struct log_capture::store {
  std::mutex mutex;
  std::vector<std::string> lines;
};

namespace {

// ---- The installed logger ----------------------------------------------------

// The repeat counting of one installed logger (see log_event_limited).
struct repeat_guard {
  std::mutex mutex;
  std::condition_variable wake;   // its reporter waits here for a window to end
  repeat_limiter limiter;         // guarded by mutex
  bool reporter_started = false;  // guarded by mutex
};

struct logger {
  log_filter filter;
  log_format format;
  std::shared_ptr<log_capture::store> capture;  // null: standard output
  std::unique_ptr<repeat_guard> repeats = std::make_unique<repeat_guard>();
};

std::atomic<const logger*> current_logger{nullptr};

// Replaced loggers are kept for the life of the process: another thread may
// still be writing through one it loaded a moment ago.
const logger* keep(std::unique_ptr<logger> l) {
  static std::mutex mutex;
  static auto* kept = new std::vector<std::unique_ptr<logger>>();
  std::lock_guard lock(mutex);
  kept->push_back(std::move(l));
  return kept->back().get();
}

void write_stderr(std::string_view text) {
  write_all(STDERR_FILENO, text);
}

// The writer of standard output, made by the first set-up and never
// destroyed: its thread may be blocked in a write while the process exits.
std::atomic<log_writer*> stdout_writer{nullptr};

void flush_at_exit() {
  flush_log_output(log_exit_grace);
}

}  // namespace

bool log_enabled(log_level level, std::string_view target) {
  const logger* l = current_logger.load(std::memory_order_acquire);
  return l != nullptr && l->filter.enabled(level, target);
}

namespace {

// Formats one line of `l` and queues it, whatever the filter says.
void write_line(const logger& l, log_level level, std::string_view target, std::string_view message,
                std::initializer_list<log_field> fields) {
  std::string line = format_log_line(l.format, log_now_us(), level, target, message, fields);
  if (l.capture) {
    line.pop_back();
    std::lock_guard lock(l.capture->mutex);
    l.capture->lines.push_back(std::move(line));
    return;
  }
  stdout_writer.load(std::memory_order_acquire)->push(std::move(line));
}

// Called with the logger's repeat_guard locked, so that a summary is
// written before the first line of its text's next window.
void write_summaries(const logger& l, const std::vector<repeat_limiter::held_back>& ended) {
  for (const auto& e : ended) {
    write_line(l, log_level::warn, e.target, "log lines suppressed",
               {text_field("repeated", e.message), uint_field("suppressed", e.count)});
  }
}

// Writes the summary of each window of `l` as it ends, also when no later
// line of its text comes to carry it. Runs for the life of the process, as
// long as the logger is kept.
void report_repeats(const logger* l) {
  repeat_guard& guard = *l->repeats;
  std::unique_lock lock(guard.mutex);
  for (;;) {
    if (const auto end = guard.limiter.next_end()) {
      guard.wake.wait_until(lock, *end);
    } else {
      guard.wake.wait(lock);
    }
    write_summaries(*l, guard.limiter.take_ended(repeat_limiter::clock::now()));
  }
}

// Starts the reporter of `l`. Should its thread not start, a summary is
// written with the next limited line of the logger, or when the output is
// flushed at exit.
void start_reporter(const logger* l) {
  try {
    start_signal_free_thread([l] { report_repeats(l); }).detach();
  } catch (const std::system_error&) {
  }
}

}  // namespace

void log_event(log_level level, std::string_view target, std::string_view message,
               std::initializer_list<log_field> fields) {
  const logger* l = current_logger.load(std::memory_order_acquire);
  if (l == nullptr || !l->filter.enabled(level, target)) return;
  write_line(*l, level, target, message, fields);
}

void log_event_limited(log_level level, std::string_view target, std::string_view message,
                       std::initializer_list<log_field> fields) {
  const logger* l = current_logger.load(std::memory_order_acquire);
  if (l == nullptr || !l->filter.enabled(level, target)) return;
  repeat_guard& guard = *l->repeats;
  const auto now = repeat_limiter::clock::now();
  std::lock_guard lock(guard.mutex);
  write_summaries(*l, guard.limiter.take_ended(now));
  const auto end_before = guard.limiter.next_end();
  if (guard.limiter.admit(target, message, now)) {
    write_line(*l, level, target, message, fields);
    return;
  }
  if (!guard.reporter_started) {
    guard.reporter_started = true;
    start_reporter(l);
  }
  // The reporter needs waking only when it has a nearer end to wait for.
  if (guard.limiter.next_end() != end_before) guard.wake.notify_one();
}

// ---- repeat_limiter ----------------------------------------------------------------

repeat_limiter::repeat_limiter(std::size_t per_window, clock::duration window)
    : per_window_(per_window), window_(window) {}

bool repeat_limiter::admit(std::string_view target, std::string_view message,
                           clock::time_point now) {
  auto it = std::find_if(texts_.begin(), texts_.end(),
                         [&](const text_window& w) { return w.message == message; });
  if (it == texts_.end()) {
    texts_.push_back({std::string(target), std::string(message), now, 0, 0});
    it = std::prev(texts_.end());
  } else if (now >= it->start + window_) {
    if (it->held > 0) ended_.push_back({it->target, it->message, it->held});
    it->start = now;
    it->passed = 0;
    it->held = 0;
  }
  if (it->passed < per_window_) {
    ++it->passed;
    return true;
  }
  ++it->held;
  return false;
}

std::vector<repeat_limiter::held_back> repeat_limiter::take_ended(clock::time_point now) {
  std::vector<held_back> out = std::exchange(ended_, {});
  for (text_window& w : texts_) {
    if (w.held > 0 && now >= w.start + window_) {
      out.push_back({w.target, w.message, w.held});
      w.held = 0;
    }
  }
  return out;
}

std::optional<repeat_limiter::clock::time_point> repeat_limiter::next_end() const {
  // A window already taken off its text is due at once.
  if (!ended_.empty()) return clock::time_point{};
  std::optional<clock::time_point> first;
  for (const text_window& w : texts_) {
    if (w.held > 0 && (!first || w.start + window_ < *first)) first = w.start + window_;
  }
  return first;
}

void setup_logging(const logging_settings& logging) {
  std::vector<std::string> complaints;
  auto l = std::make_unique<logger>();
  l->filter = choose_log_filter(std::getenv("TIDEMARK_LOG"), logging.level, complaints);
  for (const std::string& complaint : complaints) write_stderr(complaint + "\n");
  l->format.json = logging.format == "json";
  const char* no_color = std::getenv("NO_COLOR");
  l->format.color = !l->format.json && (no_color == nullptr || *no_color == '\0');
  if (log_writer* writer = stdout_writer.load(std::memory_order_acquire)) {
    writer->set_notice_format(l->format);
  } else {
    stdout_writer.store(new log_writer(STDOUT_FILENO, l->format), std::memory_order_release);
    // Lines logged just before the process ends (the shutdown line) must
    // still be written when the reader takes them; a blocked reader must not
    // keep the process alive.
    std::atexit(flush_at_exit);
  }
  current_logger.store(keep(std::move(l)), std::memory_order_release);
}

bool flush_log_output(std::chrono::milliseconds grace) {
  // Lines held back in a window that has not ended yet are reported now:
  // the process may be about to exit.
  if (const logger* l = current_logger.load(std::memory_order_acquire)) {
    std::lock_guard lock(l->repeats->mutex);
    write_summaries(*l, l->repeats->limiter.take_ended(repeat_limiter::clock::time_point::max()));
  }
  log_writer* writer = stdout_writer.load(std::memory_order_acquire);
  return writer == nullptr || writer->flush(grace);
}

// ---- log_capture -------------------------------------------------------------------

log_capture::log_capture(std::string_view filter, bool json)
    : store_(std::make_shared<store>()), previous_(current_logger.load()) {
  std::vector<std::string> ignored;
  auto l = std::make_unique<logger>();
  l->filter = log_filter::parse_lossy(filter, ignored);
  l->format.json = json;
  l->capture = store_;
  current_logger.store(keep(std::move(l)), std::memory_order_release);
}

log_capture::~log_capture() {
  current_logger.store(static_cast<const logger*>(previous_), std::memory_order_release);
}

std::vector<std::string> log_capture::lines() const {
  std::lock_guard lock(store_->mutex);
  return store_->lines;
}

bool log_capture::contains(std::string_view needle) const {
  std::lock_guard lock(store_->mutex);
  return std::any_of(store_->lines.begin(), store_->lines.end(), [&](const std::string& line) {
    return line.find(needle) != std::string::npos;
  });
}

}  // namespace tidemark::translator
