// The process-wide structured logger: levels, targets, named fields, the
// directive filter, the text and JSON line formats, and the queue that takes
// finished lines to standard output.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tidemark::translator {

enum class log_level { trace, debug, info, warn, error };

// Targets of the service's own lines.
namespace log_target {
inline constexpr std::string_view service = "tidemark_translator";
inline constexpr std::string_view upstream = "tidemark_translator::upstream";
inline constexpr std::string_view ipc_server = "tidemark_translator::ipc_server";
}  // namespace log_target

// One named value on a log line. `text` values are written quoted with
// escapes in text lines; `display` values (addresses, paths, error messages)
// are written as they are. Outside text never breaks a line in either form.
struct log_field {
  enum class kind { text, display, signed_integer, unsigned_integer, boolean, floating };
  std::string_view name;
  kind type = kind::display;
  std::string_view str{};
  std::int64_t i64 = 0;
  std::uint64_t u64 = 0;
  bool flag = false;
  double f64 = 0;
};

inline log_field text_field(std::string_view name, std::string_view value) {
  return {.name = name, .type = log_field::kind::text, .str = value};
}
inline log_field display_field(std::string_view name, std::string_view value) {
  return {.name = name, .type = log_field::kind::display, .str = value};
}
inline log_field int_field(std::string_view name, std::int64_t value) {
  return {.name = name, .type = log_field::kind::signed_integer, .i64 = value};
}
inline log_field uint_field(std::string_view name, std::uint64_t value) {
  return {.name = name, .type = log_field::kind::unsigned_integer, .u64 = value};
}
inline log_field bool_field(std::string_view name, bool value) {
  return {.name = name, .type = log_field::kind::boolean, .flag = value};
}
inline log_field float_field(std::string_view name, double value) {
  return {.name = name, .type = log_field::kind::floating, .f64 = value};
}

// Whether a line of this level and target passes the installed filter.
// Before logging is set up nothing passes. Cheap: call it before building
// costly fields on hot paths.
bool log_enabled(log_level level, std::string_view target);

// Formats one line if the filter lets it through and queues it for standard
// output; never waits for the write. Thread-safe: lines from several threads
// never interleave, and one thread's lines keep their order.
void log_event(log_level level, std::string_view target, std::string_view message,
               std::initializer_list<log_field> fields = {});

inline void log_trace(std::string_view target, std::string_view message,
                      std::initializer_list<log_field> fields = {}) {
  log_event(log_level::trace, target, message, fields);
}
inline void log_debug(std::string_view target, std::string_view message,
                      std::initializer_list<log_field> fields = {}) {
  log_event(log_level::debug, target, message, fields);
}
inline void log_info(std::string_view target, std::string_view message,
                     std::initializer_list<log_field> fields = {}) {
  log_event(log_level::info, target, message, fields);
}
inline void log_warn(std::string_view target, std::string_view message,
                     std::initializer_list<log_field> fields = {}) {
  log_event(log_level::warn, target, message, fields);
}
inline void log_error(std::string_view target, std::string_view message,
                      std::initializer_list<log_field> fields = {}) {
  log_event(log_level::error, target, message, fields);
}

// Lines of one message text written per second by log_event_limited.
inline constexpr std::size_t repeat_limit_per_second = 10;

// Like log_event, for a line that outside input can repeat at its own pace
// (one per upstream message, say); `message` must be a fixed text. Of each
// message text, the first repeat_limit_per_second lines that pass the filter
// within a second are written as log_event writes them; the rest of that
// second are counted instead. Once the second is over, one WARN line "log
// lines suppressed" on the same target says how many, with the message text
// in field `repeated` and the count in `suppressed`; that line passes no
// filter, since it stands for lines the filter let through.
void log_event_limited(log_level level, std::string_view target, std::string_view message,
                       std::initializer_list<log_field> fields = {});

inline void log_warn_limited(std::string_view target, std::string_view message,
                             std::initializer_list<log_field> fields = {}) {
  log_event_limited(log_level::warn, target, message, fields);
}

// The counting behind log_event_limited, on a clock the caller gives. Each
// message text has windows of `window` that begin with its first line after
// the last window ended; within one, the first `per_window` lines pass.
// Texts are few (fixed messages), so they are kept in a short list. Not
// thread-safe on its own.
class repeat_limiter {
 public:
  using clock = std::chrono::steady_clock;

  // Lines of one text held back in a window that has ended.
  struct held_back {
    std::string target;
    std::string message;
    std::uint64_t count = 0;
  };

  explicit repeat_limiter(std::size_t per_window = repeat_limit_per_second,
                          clock::duration window = std::chrono::seconds(1));

  // Whether a line of `message` may be written at `now`; when not, it is
  // counted against its window.
  bool admit(std::string_view target, std::string_view message, clock::time_point now);

  // The texts whose window had ended by `now` with lines held back, each
  // once; their counts start again from zero.
  std::vector<held_back> take_ended(clock::time_point now);

  // When the first window holding back lines ends; none while none does.
  std::optional<clock::time_point> next_end() const;

 private:
  struct text_window {
    std::string target;
    std::string message;
    clock::time_point start;
    std::size_t passed = 0;
    std::uint64_t held = 0;
  };
  std::size_t per_window_;
  clock::duration window_;
  std::vector<text_window> texts_;
  std::vector<held_back> ended_;  // windows that ended as a new line of their text came
};

// A directive filter: each directive names a level and optionally a target;
// a target directive covers that target and the targets below it in the `::`
// path. The most specific matching directive decides; among directives with
// the same target the last one given wins. An event no directive matches is
// not written. A filter without any directive lets ERROR lines through.
class log_filter {
 public:
  // Parses comma-separated directives, skipping empty pieces. Returns nothing
  // when any piece is invalid or no directive is given.
  static std::optional<log_filter> parse_strict(std::string_view text);

  // Parses comma-separated directives, keeping the valid ones; each invalid
  // piece adds one "ignoring `piece`: reason" line to `complaints`.
  static log_filter parse_lossy(std::string_view text, std::vector<std::string>& complaints);

  bool enabled(log_level level, std::string_view target) const;

 private:
  struct directive {
    std::string target;  // empty: every target
    int threshold;       // lowest level written; above error means off
  };
  void add(directive d);
  void finish();

  std::vector<directive> directives_;  // most specific first
  int min_threshold_ = 0;              // nothing below it passes, whatever the target
};

// The filter from the TIDEMARK_LOG value (`env`, may be null) when it is a
// non-empty, valid UTF-8, wholly valid filter; else from `level`, with one
// complaint per invalid piece.
log_filter choose_log_filter(const char* env, std::string_view level,
                             std::vector<std::string>& complaints);

struct log_format {
  bool json = false;   // JSON objects instead of text lines
  bool color = false;  // terminal colour codes in text lines
};

// One complete line with its line feed. `time_us` is microseconds since the
// Unix epoch; without it the line says "<unknown time>". In JSON lines a field
// named "message" is written as "error_message", since the "fields" object
// already holds the line's own message under that key.
std::string format_log_line(const log_format& format, std::optional<std::int64_t> time_us,
                            log_level level, std::string_view target, std::string_view message,
                            std::initializer_list<log_field> fields);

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

// How long the process's exit waits for queued lines to reach standard
// output; a reader that does not take them by then loses them.
inline constexpr std::chrono::milliseconds log_exit_grace{200};

// Logging's part of the configuration file (`[logging]`).
struct logging_settings {
  // Filter directives; TIDEMARK_LOG takes their place when it is a valid filter.
  std::string level = "info";
  // "json" for JSON lines; anything else is the text format.
  std::string format = "pretty";
};

// Installs the process-wide logger from `logging`, the TIDEMARK_LOG and
// NO_COLOR environment variables; invalid pieces of `logging.level` are
// reported on standard error right away. Lines go to standard output through
// a log_writer; at process exit the lines still queued get up to
// log_exit_grace to be written. Called once at start-up, before the first
// line is logged.
void setup_logging(const logging_settings& logging);

// Waits up to `grace` for the lines queued for standard output to be
// written; returns whether they were. True when logging is not set up.
bool flush_log_output(std::chrono::milliseconds grace = log_exit_grace);

// Test hook: while alive, lines that pass `filter` are kept here instead of
// being written (text without colour, or JSON). Restores the previous logger
// when destroyed. Create and destroy it while no other thread logs.
class log_capture {
 public:
  explicit log_capture(std::string_view filter = "trace", bool json = false);
  ~log_capture();
  log_capture(const log_capture&) = delete;
  log_capture& operator=(const log_capture&) = delete;

  // The captured lines, without their line feeds, in the order written.
  std::vector<std::string> lines() const;
  // Whether any captured line contains `needle`.
  bool contains(std::string_view needle) const;

  struct store;

 private:
  std::shared_ptr<store> store_;
  const void* previous_;
};

}  // namespace tidemark::translator
