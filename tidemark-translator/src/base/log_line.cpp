// One log line written out: the escaping that keeps outside text on its
// line, and the text and JSON forms of a line.
#include "log_line.hpp"

#include <fmt/format.h>
#include <time.h>

#include <cmath>
#include <iterator>

#include "tidemark/utf8.hpp"

namespace tidemark::translator {

namespace {

// ---- UTF-8 and escaping --------------------------------------------------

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

}  // namespace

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

namespace {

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

}  // namespace

// ---- The line ----------------------------------------------------------------------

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

std::optional<std::int64_t> log_now_us() {
  struct timespec ts {};
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0) return std::nullopt;
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

}  // namespace tidemark::translator
