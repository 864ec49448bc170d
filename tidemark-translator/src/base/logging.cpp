// The process-wide structured logger: the directive filter, the text and JSON
// line formats, and the writer thread that takes finished lines to standard
// output, so that the threads which log never wait on the reader.
#include "logging.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "file_io.hpp"
#include "service_error.hpp"
#include "tidemark/utf8.hpp"

namespace tidemark::translator {

struct log_capture::store {
  std::mutex mutex;
  std::vector<std::string> lines;
};

namespace {

constexpr int threshold_off = 5;

// ---- UTF-8 and escaping --------------------------------------------------

// display: as is, but control characters escaped so a value cannot break the
// line; quoted: also `"` and `\` escaped (the caller adds the quotes); json:
// a JSON string body.
enum class escape_mode { display, quoted, json };

bool is_control(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
}

// Characters that move the text around them on screen (bidirectional
// embeddings, overrides and isolates) or start a new line there (the line
// and paragraph separators): written raw, they could make one line read as
// another, or as two.
bool moves_or_breaks_text(char32_t cp) {
  return (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0x2028 ||
         cp == 0x2029;
}

// The escape of a control character, a character that moves or breaks the
// text, a quote or a backslash: the forms both modes share, then JSON's \b,
// \f and \uXXXX, or the text form's \0 and \u{X}.
void append_escape(std::string& out, char32_t cp, escape_mode mode) {
  switch (cp) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
  }
  if (mode == escape_mode::json) {
    if (cp == '\b') {
      out += "\\b";
    } else if (cp == '\f') {
      out += "\\f";
    } else {
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(cp));
    }
  } else if (cp == 0) {
    out += "\\0";
  } else {
    fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<unsigned>(cp));
  }
}

void append_escaped(std::string& out, std::string_view s, escape_mode mode) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Copy the longest run of bytes that need nothing.
    std::size_t run = i;
    while (run < s.size()) {
      const unsigned char c = static_cast<unsigned char>(s[run]);
      if (c < 0x20 || c >= 0x7F || (mode != escape_mode::display && (c == '"' || c == '\\'))) {
        break;
      }
      ++run;
    }
    out.append(s.data() + i, run - i);
    i = run;
    if (i == s.size()) break;

    char32_t cp = 0;
    const std::size_t len = utf8::decode(s, i, cp);
    if (len == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD for a byte that is not UTF-8
      ++i;
      continue;
    }
    if (!is_control(cp) && !moves_or_breaks_text(cp) && cp != '"' && cp != '\\') {
      out.append(s.data() + i, len);
    } else {
      append_escape(out, cp, mode);
    }
    i += len;
  }
}

// ---- Line formats ----------------------------------------------------------

constexpr std::string_view level_names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
constexpr std::string_view level_colors[] = {"\x1b[35m", "\x1b[34m", "\x1b[32m", "\x1b[33m",
                                             "\x1b[31m"};
constexpr std::string_view dim = "\x1b[2m";
constexpr std::string_view reset = "\x1b[0m";

void append_time(std::string& out, std::optional<std::int64_t> time_us) {
  if (!time_us) {
    out += "<unknown time>";
    return;
  }
  std::int64_t secs = *time_us / 1'000'000;
  std::int64_t micros = *time_us % 1'000'000;
  if (micros < 0) {
    micros += 1'000'000;
    --secs;
  }
  const time_t t = static_cast<time_t>(secs);
  struct tm tm {};
  if (::gmtime_r(&t, &tm) == nullptr) {
    out += "<unknown time>";
    return;
  }
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z",
                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                 micros);
}

void append_text_value(std::string& out, const log_field& field) {
  switch (field.type) {
    case log_field::kind::text:
      out += '"';
      append_escaped(out, field.str, escape_mode::quoted);
      out += '"';
      break;
    case log_field::kind::display:
      append_escaped(out, field.str, escape_mode::display);
      break;
    case log_field::kind::signed_integer:
      fmt::format_to(std::back_inserter(out), "{}", field.i64);
      break;
    case log_field::kind::unsigned_integer:
      fmt::format_to(std::back_inserter(out), "{}", field.u64);
      break;
    case log_field::kind::boolean:
      out += field.flag ? "true" : "false";
      break;
    case log_field::kind::floating:
      fmt::format_to(std::back_inserter(out), "{}", field.f64);
      break;
  }
}

void append_json_value(std::string& out, const log_field& field) {
  switch (field.type) {
    case log_field::kind::text:
    case log_field::kind::display:
      out += '"';
      append_escaped(out, field.str, escape_mode::json);
      out += '"';
      break;
    case log_field::kind::signed_integer:
      fmt::format_to(std::back_inserter(out), "{}", field.i64);
      break;
    case log_field::kind::unsigned_integer:
      fmt::format_to(std::back_inserter(out), "{}", field.u64);
      break;
    case log_field::kind::boolean:
      out += field.flag ? "true" : "false";
      break;
    case log_field::kind::floating:
      // JSON has no NaN or infinity: those go as strings.
      if (std::isfinite(field.f64)) {
        fmt::format_to(std::back_inserter(out), "{}", field.f64);
      } else {
        fmt::format_to(std::back_inserter(out), "\"{}\"", field.f64);
      }
      break;
  }
}

// ---- Directive parsing -----------------------------------------------------

std::string_view trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<int> parse_level(std::string_view s) {
  static constexpr std::string_view names[] = {"trace", "debug", "info", "warn", "error", "off"};
  for (int i = 0; i < 6; ++i) {
    if (s.size() == names[i].size() &&
        std::equal(s.begin(), s.end(), names[i].begin(), [](char a, char b) {
          return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
        })) {
      return i;
    }
  }
  return std::nullopt;
}

bool is_valid_target(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char ch) {
    const unsigned char c = static_cast<unsigned char>(ch);
    return c >= 0x80 || (c > 0x20 && c != 0x7F && c != ',' && c != '=' && c != '[' && c != ']' &&
                         c != '{' && c != '}' && c != '"');
  });
}

struct parsed_piece {
  std::optional<std::string> target;  // nothing: every target
  int threshold = 0;
  bool span_only = false;  // applies inside spans only, which this service never opens
};

// One directive, or the reason it is invalid.
result<parsed_piece, std::string> parse_piece(std::string_view piece) {
  parsed_piece out;
  std::string_view target = piece;
  std::optional<std::string_view> level;
  if (const auto open = piece.find('['); open != std::string_view::npos) {
    const auto close = piece.rfind(']');
    if (close == std::string_view::npos || close < open) return fail(std::string("unclosed `[`"));
    const std::string_view rest = piece.substr(close + 1);
    if (!rest.empty() && rest.front() != '=') return fail(std::string("unexpected text after `]`"));
    if (!rest.empty()) level = rest.substr(1);
    target = piece.substr(0, open);
    out.span_only = true;
  } else if (const auto eq = piece.find('='); eq != std::string_view::npos) {
    target = piece.substr(0, eq);
    level = piece.substr(eq + 1);
    if (target.empty()) return fail(std::string("missing target before `=`"));
  } else if (const auto lvl = parse_level(piece)) {
    out.threshold = *lvl;
    return out;
  }
  if (level) {
    const auto lvl = parse_level(*level);
    if (!lvl) {
      return fail(fmt::format(
          "`{}` is not a level (expected trace, debug, info, warn, error or off)", *level));
    }
    out.threshold = *lvl;
  }
  if (!target.empty()) {
    if (!is_valid_target(target)) {
      return fail(
          fmt::format("`{}` is not a target (a module path such as tidemark_translator)", target));
    }
    out.target = std::string(target);
  }
  return out;
}

template <typename F>
void for_each_piece(std::string_view text, F&& f) {
  while (true) {
    const auto comma = text.find(',');
    const std::string_view piece = trim(text.substr(0, comma));
    if (!piece.empty()) f(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
}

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

std::optional<std::int64_t> now_us() {
  struct timespec ts {};
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0) return std::nullopt;
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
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
          write_stderr("failed to write a log line to standard output: " + os_error_text(errno) +
                       "\n");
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
        batch.push_back(format_log_line(format, now_us(), log_level::warn, log_target::service,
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
  // The thread takes no signals: SIGINT and SIGTERM are for the main thread,
  // and once the service stops they must stay pending rather than end the
  // process through a thread that still writes.
  sigset_t all, previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &previous);
  try {
    std::thread(state::run, state_).detach();
  } catch (const std::system_error& e) {
    // Without a thread of its own the writer still works, as a plain
    // synchronous one.
    write_stderr(std::string("log lines are written synchronously: cannot start the log writer "
                             "thread: ") +
                 e.what() + "\n");
    state_->direct = true;
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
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

// ---- log_filter --------------------------------------------------------------

void log_filter::add(directive d) {
  std::erase_if(directives_, [&](const directive& e) { return e.target == d.target; });
  directives_.push_back(std::move(d));
}

void log_filter::finish() {
  if (directives_.empty()) directives_.push_back({"", static_cast<int>(log_level::error)});
  // Longer targets are more specific; the catch-all (empty) target sorts last.
  std::stable_sort(
      directives_.begin(), directives_.end(),
      [](const directive& a, const directive& b) { return a.target.size() > b.target.size(); });
  int lowest = threshold_off;
  for (const auto& d : directives_) lowest = std::min(lowest, d.threshold);
  min_threshold_ = lowest;
}

std::optional<log_filter> log_filter::parse_strict(std::string_view text) {
  log_filter filter;
  bool valid = true, any = false;
  for_each_piece(text, [&](std::string_view piece) {
    any = true;
    const auto parsed = parse_piece(piece);
    if (!parsed) {
      valid = false;
    } else if (!parsed->span_only) {
      filter.add({parsed->target.value_or(""), parsed->threshold});
    }
  });
  if (!valid || !any) return std::nullopt;
  filter.finish();
  return filter;
}

log_filter log_filter::parse_lossy(std::string_view text, std::vector<std::string>& complaints) {
  log_filter filter;
  for_each_piece(text, [&](std::string_view piece) {
    const auto parsed = parse_piece(piece);
    if (!parsed) {
      std::string line = "ignoring `";
      append_escaped(line, piece, escape_mode::display);
      line += "`: ";
      append_escaped(line, parsed.error(), escape_mode::display);
      complaints.push_back(std::move(line));
    } else if (!parsed->span_only) {
      filter.add({parsed->target.value_or(""), parsed->threshold});
    }
  });
  filter.finish();
  return filter;
}

bool log_filter::enabled(log_level level, std::string_view target) const {
  const int lvl = static_cast<int>(level);
  if (lvl < min_threshold_) return false;
  for (const directive& d : directives_) {
    const std::string_view t = d.target;
    if (t.empty() || (target.starts_with(t) &&
                      (target.size() == t.size() || target.substr(t.size()).starts_with("::")))) {
      return lvl >= d.threshold;
    }
  }
  return false;
}

log_filter choose_log_filter(const char* env, std::string_view level,
                             std::vector<std::string>& complaints) {
  if (env != nullptr && *env != '\0' && utf8::is_valid(env)) {
    if (auto filter = log_filter::parse_strict(env)) return std::move(*filter);
  }
  return log_filter::parse_lossy(level, complaints);
}

// ---- Formatting and writing --------------------------------------------------------

std::string format_log_line(const log_format& format, std::optional<std::int64_t> time_us,
                            log_level level, std::string_view target, std::string_view message,
                            std::initializer_list<log_field> fields) {
  const auto lvl = static_cast<std::size_t>(level);
  std::string out;
  out.reserve(128 + message.size());
  if (format.json) {
    out += "{\"timestamp\":\"";
    append_time(out, time_us);
    out += "\",\"level\":\"";
    out += level_names[lvl];
    out += "\",\"fields\":{\"message\":\"";
    append_escaped(out, message, escape_mode::json);
    out += '"';
    for (const log_field& field : fields) {
      out += ",\"";
      // A second "message" key would hide one of the two from most readers.
      append_escaped(out, field.name == "message" ? "error_message" : field.name,
                     escape_mode::json);
      out += "\":";
      append_json_value(out, field);
    }
    out += "},\"target\":\"";
    append_escaped(out, target, escape_mode::json);
    out += "\"}\n";
    return out;
  }

  if (format.color) out += dim;
  append_time(out, time_us);
  if (format.color) out += reset;
  out += ' ';
  if (format.color) out += level_colors[lvl];
  fmt::format_to(std::back_inserter(out), "{:>5}", level_names[lvl]);
  if (format.color) out += reset;
  out += ' ';
  if (format.color) out += dim;
  append_escaped(out, target, escape_mode::display);
  out += ':';
  if (format.color) out += reset;
  out += ' ';
  append_escaped(out, message, escape_mode::display);
  for (const log_field& field : fields) {
    out += ' ';
    append_escaped(out, field.name, escape_mode::display);
    out += '=';
    append_text_value(out, field);
  }
  out += '\n';
  return out;
}

bool log_enabled(log_level level, std::string_view target) {
  const logger* l = current_logger.load(std::memory_order_acquire);
  return l != nullptr && l->filter.enabled(level, target);
}

namespace {

// Formats one line of `l` and queues it, whatever the filter says.
void write_line(const logger& l, log_level level, std::string_view target, std::string_view message,
                std::initializer_list<log_field> fields) {
  std::string line = format_log_line(l.format, now_us(), level, target, message, fields);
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
  // Like the log writer's thread, it takes no signals.
  sigset_t all, previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &previous);
  try {
    std::thread(report_repeats, l).detach();
  } catch (const std::system_error&) {
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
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
