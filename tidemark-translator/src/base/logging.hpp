// The process-wide structured logger: targets, the calls that log, the
// per-text repeat limit, the set-up from the configuration and the test
// capture. A line's level, fields and forms are in log_line.hpp, the
// directive filter in log_filter.hpp, the way to standard output in
// log_writer.hpp; this header includes all three.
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

#include "log_filter.hpp"
#include "log_line.hpp"
#include "log_writer.hpp"

namespace tidemark::translator {

// Targets of the service's own lines.
namespace log_target {
inline constexpr std::string_view service = "tidemark_translator";
inline constexpr std::string_view upstream = "tidemark_translator::upstream";
inline constexpr std::string_view ipc_server = "tidemark_translator::ipc_server";
}  // namespace log_target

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
