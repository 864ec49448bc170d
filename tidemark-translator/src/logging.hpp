// The process-wide structured logger: levels, targets, named fields, the
// directive filter and the text and JSON line formats.
#pragma once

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

// Writes one line if the filter lets it through. Thread-safe: lines from
// several threads never interleave.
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

struct Logging;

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
// Unix epoch; without it the line says "<unknown time>".
std::string format_log_line(const log_format& format, std::optional<std::int64_t> time_us,
                            log_level level, std::string_view target, std::string_view message,
                            std::initializer_list<log_field> fields);

// Installs the process-wide logger from `logging`, the TIDEMARK_LOG and
// NO_COLOR environment variables; invalid pieces of `logging.level` are
// reported on standard error. Lines go to standard output. Called once at
// start-up, before the first line is logged.
void setup_logging(const Logging& logging);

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
