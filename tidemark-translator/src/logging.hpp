// The process-wide structured logger: levels, targets, named fields, the
// directive filter and the text and JSON line formats.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>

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

}  // namespace tidemark::translator
