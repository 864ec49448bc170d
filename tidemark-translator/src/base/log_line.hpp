// One log line: its level, its named fields, and its two written forms (a
// text line, coloured for a terminal or not, and a JSON object), with the
// escaping that keeps outside text from breaking a line.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace tidemark::translator {

enum class log_level { trace, debug, info, warn, error };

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

// The time a line written now carries, in microseconds since the Unix epoch;
// none when the clock cannot be read.
std::optional<std::int64_t> log_now_us();

// How append_escaped writes outside text. display: as is, but control
// characters (and characters that move or break the text) escaped so a
// value cannot break the line; quoted: also `"` and `\` escaped (the caller
// adds the quotes); json: a JSON string body. A byte that is not UTF-8
// becomes U+FFFD.
enum class escape_mode { display, quoted, json };
void append_escaped(std::string& out, std::string_view s, escape_mode mode);

}  // namespace tidemark::translator
