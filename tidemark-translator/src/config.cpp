// Command-line parsing and configuration loading: maps the TOML document onto
// `Config` key by key, in file order, and stops at the first problem with a
// message that points into the file.
#include "config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <toml++/toml.h>
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "service_error.hpp"

namespace tidemark::translator {
namespace {

constexpr std::string_view program_name = "tidemark-translator";
// Written out by hand rather than built from the options in parse_args, so a new required option
// has to be added here as well.
constexpr std::string_view usage_line = "Usage: tidemark-translator [OPTIONS] --config <CONFIG>";

// Help shows the same usage line as a usage error, naming the required option.
class usage_formatter : public CLI::Formatter {
 public:
  // Both arguments are ignored, so the line stays the same however the options are declared;
  // `app.help()` reaches it through the formatter set in parse_args.
  std::string make_usage(const CLI::App*, std::string) const override {
    return std::string(usage_line) + "\n";
  }
};

// Length of the UTF-8 sequence starting at `s[i]`, or 0 when the bytes there
// are not a valid sequence (overlong forms and surrogates included).
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  // Plain `char` may be signed, in which case bytes from 0x80 up would compare as negative
  // numbers; the cast keeps the range checks below right.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return 1;
  std::size_t len;
  // Bounds for the second byte only. Four lead bytes narrow them, while any later byte may be
  // anything from 0x80 to 0xBF.
  unsigned char lo = 0x80, hi = 0xBF;
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII characters.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    // After 0xE0, a second byte below 0xA0 would encode a value under U+0800, which fits in two
    // bytes and is therefore overlong.
    if (b0 == 0xE0) lo = 0xA0;
    // After 0xED, second bytes from 0xA0 up would give the surrogates U+D800 to U+DFFF.
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    // The four-byte limits work alike: 0xF0 followed by less than 0x90 is overlong (below
    // U+10000), and 0xF4 followed by more than 0x8F lies beyond U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Must come before the reads below, which would otherwise run past the end on a cut-off
  // sequence. The subtraction cannot wrap as long as the caller keeps `i` below `s.size()`.
  if (s.size() - i < len) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return len;
}

// Steps from sequence to sequence and stops at the first bad one; empty text counts as valid.
bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = utf8_sequence_length(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// The text with every byte that is not part of valid UTF-8 replaced by U+FFFD,
// and control characters too, so a path or a line prints as one line.
std::string printable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = utf8_sequence_length(s, i);
    const unsigned char b0 = static_cast<unsigned char>(s[i]);
    // A tab is kept as it is because positioned_message puts a tab in the marker's padding at the
    // same place.
    if (len == 0 || (len == 1 && (b0 < 0x20 || b0 == 0x7F) && b0 != '\t')) {
      out += "\xEF\xBF\xBD";
      // After a bad byte only that byte is skipped, so the next one is judged afresh: E2 82 41
      // becomes two U+FFFD followed by "A".
      i += len == 0 ? 1 : len;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

// Renders an error that points into the file: the position, the offending
// line with a marker under the span, then the reason.
std::string positioned_message(std::string_view text, const toml::source_region& region,
                               std::string_view reason) {
  // Lines and columns count from 1; the column is raised to 1 if it is 0.
  const std::size_t line_no = region.begin.line;
  const std::size_t column = std::max<std::size_t>(region.begin.column, 1);

  std::string_view line;
  std::size_t start = 0;
  for (std::size_t n = 1; n < line_no && start != std::string_view::npos; ++n) {
    start = text.find('\n', start);
    if (start != std::string_view::npos) ++start;
  }
  // `start` may equal the text's size when the error is just after a final line feed; the excerpt
  // is then an empty line, as it is for npos.
  if (start != std::string_view::npos && start <= text.size()) {
    line = text.substr(start);
    line = line.substr(0, line.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }

  // Columns count characters, so skip continuation bytes when padding; tabs
  // stay tabs to keep the marker aligned.
  std::string pad;
  std::size_t chars = 0;
  // Pads `column - 1` characters, so column 5 gets four. On a shorter line the padding stops at
  // its end and the marker stands right after the last character.
  for (std::size_t i = 0; i < line.size() && chars + 1 < column; ++i) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    if ((c & 0xC0) == 0x80) continue;
    pad += c == '\t' ? '\t' : ' ';
    ++chars;
  }
  std::size_t width = 1;
  // The end column is taken as one past the span: columns 9 to 12 give three carets. A span that
  // is empty or runs over several lines gets a single caret.
  if (region.end.line == region.begin.line && region.end.column > region.begin.column) {
    width = region.end.column - region.begin.column;
  }

  const std::string number = std::to_string(line_no);
  const std::string gutter(number.size(), ' ');
  std::string out = "TOML parse error at line " + number + ", column " + std::to_string(column);
  out += "\n" + gutter + " |\n";
  out += number + " | " + printable(line) + "\n";
  out += gutter + " | " + pad + std::string(width, '^') + "\n";
  out += reason;
  return out;
}

// The names carry their article because wrong_kind and strings_of put them straight after "found".
std::string_view kind_name(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return "a string";
    case toml::node_type::integer:
      return "an integer";
    case toml::node_type::floating_point:
      return "a floating-point number";
    case toml::node_type::boolean:
      return "a boolean";
    case toml::node_type::date:
      return "a date";
    case toml::node_type::time:
      return "a time";
    case toml::node_type::date_time:
      return "a date-time";
    case toml::node_type::array:
      return "an array";
    case toml::node_type::table:
      return "a table";
    default:
      return "an unknown value";
  }
}

using entry = std::pair<const toml::key*, const toml::node*>;

// Tables iterate in key order; problems must be reported in file order.
std::vector<entry> in_file_order(const toml::table& table) {
  std::vector<entry> entries;
  // The entries point into `table`, so they are valid only while it lives unchanged.
  for (auto&& [key, node] : table) entries.emplace_back(&key, &node);
  std::stable_sort(entries.begin(), entries.end(), [](const entry& a, const entry& b) {
    const auto& pa = a.first->source().begin;
    const auto& pb = b.first->source().begin;
    // The column decides between keys on one line, as in an inline table.
    return std::pair(pa.line, pa.column) < std::pair(pb.line, pb.column);
  });
  return entries;
}

// Reads one document onto `Config`, stopping at the first problem.
class config_reader {
 public:
  // Keeps only a view, so the text must outlive the reader. It must also be the text `root` was
  // parsed from, or the positions in messages would point at the wrong lines.
  explicit config_reader(std::string_view text) : text_(text) {}

  Config read(const toml::table& root) {
    Config config;
    bool have_translator = false;
    // Keys other than these two are passed over without an error. A problem in whichever table
    // comes first in the file is the one reported.
    for (const auto& [key, node] : in_file_order(root)) {
      if (key->str() == "logging") {
        read_logging(table_of(*key, *node), config.logging);
      } else if (key->str() == "translator") {
        read_translator(table_of(*key, *node), config.translator);
        have_translator = true;
      }
    }
    // An absent table has no position to point at, so this message goes without an excerpt.
    if (!have_translator) throw service_error("missing field `translator`");
    return config;
  }

 private:
  [[noreturn]] void fail(const toml::source_region& where, std::string_view reason) const {
    if (where.begin.line == 0) throw service_error(std::string(reason));
    throw service_error(positioned_message(text_, where, reason));
  }

  // Never returns, which lets the callers use their pointer right after the null check.
  [[noreturn]] void wrong_kind(const toml::key& key, const toml::node& node,
                               std::string_view expected) const {
    fail(node.source(), "invalid type for `" + std::string(key.str()) + "`: expected " +
                            std::string(expected) + ", found " + std::string(kind_name(node)));
  }

  const toml::table& table_of(const toml::key& key, const toml::node& node) const {
    const toml::table* table = node.as_table();
    if (table == nullptr) wrong_kind(key, node, "a table");
    return *table;
  }

  std::string string_of(const toml::key& key, const toml::node& node) const {
    const auto* value = node.as_string();
    if (value == nullptr) wrong_kind(key, node, "a string");
    return value->get();
  }

  std::uint64_t unsigned_of(const toml::key& key, const toml::node& node) const {
    const auto* value = node.as_integer();
    if (value == nullptr) wrong_kind(key, node, "a non-negative integer");
    // Has to come before the cast, which would turn -1 into 18446744073709551615.
    if (value->get() < 0) {
      fail(node.source(), "invalid value for `" + std::string(key.str()) +
                              "`: expected a non-negative integer, found " +
                              std::to_string(value->get()));
    }
    return static_cast<std::uint64_t>(value->get());
  }

  std::vector<std::string> strings_of(const toml::key& key, const toml::node& node) const {
    const toml::array* array = node.as_array();
    if (array == nullptr) wrong_kind(key, node, "an array of strings");
    std::vector<std::string> out;
    out.reserve(array->size());
    for (const toml::node& element : *array) {
      const auto* value = element.as_string();
      if (value == nullptr) {
        // Points at the offending element rather than at the whole array.
        fail(element.source(), "invalid type for an element of `" + std::string(key.str()) +
                                   "`: expected a string, found " +
                                   std::string(kind_name(element)));
      }
      out.push_back(value->get());
    }
    return out;
  }

  void read_logging(const toml::table& table, Logging& logging) const {
    for (const auto& [key, node] : in_file_order(table)) {
      if (key->str() == "level") {
        logging.level = string_of(*key, *node);
      } else if (key->str() == "format") {
        logging.format = string_of(*key, *node);
      }
    }
  }

  void read_metrics(const toml::table& table, Metrics& metrics) const {
    for (const auto& [key, node] : in_file_order(table)) {
      if (key->str() == "bind") metrics.bind = string_of(*key, *node);
    }
  }

  void read_translator(const toml::table& table, Translator& translator) const {
    // Flags record that a key was present, not what it held: an empty string counts as given.
    // Optional keys that are absent leave the fields of `translator` as they were.
    bool have_url = false, have_cursor = false, have_socket = false;
    for (const auto& [key, node] : in_file_order(table)) {
      const std::string_view name = key->str();
      if (name == "upstream_url") {
        translator.upstream_url = string_of(*key, *node);
        have_url = true;
      } else if (name == "cursor_path") {
        translator.cursor_path = string_of(*key, *node);
        have_cursor = true;
      } else if (name == "cursor_flush_secs") {
        translator.cursor_flush_secs = unsigned_of(*key, *node);
      } else if (name == "reconnect_min_delay_ms") {
        translator.reconnect_min_delay_ms = unsigned_of(*key, *node);
      } else if (name == "reconnect_max_delay_ms") {
        translator.reconnect_max_delay_ms = unsigned_of(*key, *node);
      } else if (name == "wanted_collections") {
        translator.wanted_collections = strings_of(*key, *node);
      } else if (name == "ipc_socket_path") {
        translator.ipc_socket_path = string_of(*key, *node);
        have_socket = true;
      } else if (name == "broadcast_buffer") {
        translator.broadcast_buffer = buffer_size_of(*key, *node);
      } else if (name == "metrics") {
        read_metrics(table_of(*key, *node), translator.metrics);
      }
    }
    // The table's own position (its header) is where a missing key belongs.
    if (!have_url) fail(table.source(), "missing field `upstream_url`");
    // Checked in a fixed order, so when several keys are missing only the first of them is named.
    if (!have_cursor) fail(table.source(), "missing field `cursor_path`");
    if (!have_socket) fail(table.source(), "missing field `ipc_socket_path`");
  }

  // The event bus needs at least one slot and rounds its capacity up to a
  // power of two, which must stay within the size type: refuse such values
  // here, where the user can see which line is wrong.
  std::size_t buffer_size_of(const toml::key& key, const toml::node& node) const {
    // With a 64-bit size type this is 2^63 - 1, which rounds up to 2^63 and still fits; allowing
    // anything above 2^63 would need 2^64, which does not.
    constexpr std::uint64_t max_capacity = std::numeric_limits<std::size_t>::max() / 2;
    const std::uint64_t value = unsigned_of(key, node);
    if (value == 0 || value > max_capacity) {
      fail(node.source(),
           "invalid value for `broadcast_buffer`: the event bus capacity must be "
           "between 1 and " +
               std::to_string(max_capacity) + ", found " + std::to_string(value));
    }
    return static_cast<std::size_t>(value);
  }

  std::string_view text_;
};

// Reads the whole file; the error is the operating system's.
std::string read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw service_error(os_error_text(errno));
  std::string data;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A signal interrupted the read before any data came; nothing is lost by trying again.
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      throw service_error(os_error_text(err));
    }
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace

args_outcome parse_args(int argc, const char* const* argv) {
  CLI::App app{"tidemark translator", std::string(program_name)};
  app.formatter(std::make_shared<usage_formatter>());
  Args args;
  // The command line wins over TIDEMARK_CONFIG, and the variable alone is enough to satisfy
  // `required`.
  app.add_option("--config", args.config)
      ->type_name("CONFIG")
      ->envname("TIDEMARK_CONFIG")
      ->required();
  app.set_version_flag("-V,--version", std::string(program_name) + " " + TIDEMARK_VERSION);

  args_outcome outcome;
  try {
    // CLI11 reports help and version requests as exceptions derived from ParseError, so their
    // handlers must stand before the general one or they would end as usage errors with status 2.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    outcome.out = app.help();
    return outcome;
  } catch (const CLI::CallForAllHelp&) {
    outcome.out = app.help("", CLI::AppFormatMode::All);
    return outcome;
  } catch (const CLI::CallForVersion& e) {
    outcome.out = std::string(e.what()) + "\n";
    return outcome;
  } catch (const CLI::ParseError& e) {
    outcome.exit_status = 2;
    outcome.err = "error: " + std::string(e.what()) + "\n\n" + std::string(usage_line) +
                  "\n\nFor more information, try '--help'.\n";
    return outcome;
  }
  // Reached only when parsing succeeded, so the other outcomes leave `outcome.args` unset.
  outcome.args = std::move(args);
  return outcome;
}

Config parse_config(std::string_view text) {
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    // Syntax errors take the same form as the reader's own, with position, excerpt and reason.
    throw service_error(positioned_message(text, e.source(), e.description()));
  }
  return config_reader(text).read(root);
}

Config load_config(const std::string& path) {
  try {
    const std::string text = read_file(path);
    // Checked before parsing, so bad encoding is reported for the file as a whole, without a
    // position.
    if (!is_valid_utf8(text)) throw service_error("stream did not contain valid UTF-8");
    return parse_config(text);
  } catch (const service_error& e) {
    // The path becomes the message and the reason its first cause, so a report reads "Error: load
    // config from ..." with, say, "No such file or directory (os error 2)" under "Caused by:". The
    // path passes through printable because file names may hold arbitrary bytes.
    throw e.context("load config from " + printable(path));
  }
}

}  // namespace tidemark::translator
