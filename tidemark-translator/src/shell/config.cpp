// Command-line parsing and configuration loading: maps the TOML document onto
// `Config` key by key, in file order, and stops at the first problem with a
// message that points into the file.
#include "config.hpp"

#include <sys/stat.h>
#include <toml++/toml.h>
#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>
#include <variant>

#include "access_tokens.hpp"
#include "cursor_file.hpp"
#include "event_log.hpp"
#include "event_filter.hpp"
#include "file_io.hpp"
#include "redis_url.hpp"
#include "server_tls.hpp"
#include "service_error.hpp"
#include "tidemark/utf8.hpp"
#include "upstream_url.hpp"
#include "websocket_server.hpp"

namespace tidemark::translator {
namespace {

constexpr std::string_view program_name = "tidemark-translator";
constexpr std::string_view usage_line = "Usage: tidemark-translator [OPTIONS] --config <CONFIG>";

// Help shows the same usage line as a usage error, naming the required option.
class usage_formatter : public CLI::Formatter {
 public:
  std::string make_usage(const CLI::App*, std::string) const override {
    return std::string(usage_line) + "\n";
  }
};

// The text with every byte that is not part of valid UTF-8 replaced by U+FFFD,
// and control characters too, so a path or a line prints as one line.
std::string printable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = utf8::sequence_length(s, i);
    const unsigned char b0 = static_cast<unsigned char>(s[i]);
    if (len == 0 || (len == 1 && (b0 < 0x20 || b0 == 0x7F) && b0 != '\t')) {
      out += "\xEF\xBF\xBD";
      i += len == 0 ? 1 : len;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

// The user information of every URL in a quoted line ("user:password" in
// "ws://user:password@host") as byte spans, so an error never copies a
// password to standard error. Looser than URL parsing on purpose: it masks
// up to the last "@" before the first "/", "?" or "#" after "://", whatever
// quotes or comments stand between, since masking too much only hides text.
std::vector<std::pair<std::size_t, std::size_t>> user_info_spans(std::string_view line) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  for (auto at = line.find("://"); at != std::string_view::npos; at = line.find("://", at + 3)) {
    const std::size_t begin = at + 3;
    const std::string_view authority = line.substr(begin, line.find_first_of("/?#", begin) - begin);
    if (const auto last = authority.rfind('@'); last != std::string_view::npos) {
      spans.emplace_back(begin, begin + last);
    }
  }
  return spans;
}

constexpr std::string_view user_info_mask = "***";

// `line` with each span replaced by the mask.
std::string masked(std::string_view line,
                   const std::vector<std::pair<std::size_t, std::size_t>>& spans) {
  std::string out;
  std::size_t from = 0;
  for (const auto& [begin, end] : spans) {
    if (begin < from) continue;
    out.append(line.substr(from, begin - from));
    out.append(user_info_mask);
    from = end;
  }
  out.append(line.substr(from));
  return out;
}

// Where byte `offset` of the original line lands in the masked line; an
// offset inside a span lands on its mask.
std::size_t masked_offset(std::size_t offset,
                          const std::vector<std::pair<std::size_t, std::size_t>>& spans) {
  std::size_t shift = 0;
  std::size_t from = 0;
  for (const auto& [begin, end] : spans) {
    if (begin < from || offset < begin) continue;
    if (offset < end) return begin - shift;
    shift += (end - begin) - user_info_mask.size();
    from = end;
  }
  return offset - shift;
}

// The byte offset of 1-based character `column` in `line` (its end when the
// line is shorter).
std::size_t byte_of_column(std::string_view line, std::size_t column) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) continue;
    if (++chars == column) return i;
  }
  return line.size();
}

// Renders an error that points into the file: the position, the offending
// line with a marker under the span, then the reason.
std::string positioned_message(std::string_view text, const toml::source_region& region,
                               std::string_view reason) {
  const std::size_t line_no = region.begin.line;
  const std::size_t column = std::max<std::size_t>(region.begin.column, 1);

  std::string_view line;
  std::size_t start = 0;
  for (std::size_t n = 1; n < line_no && start != std::string_view::npos; ++n) {
    start = text.find('\n', start);
    if (start != std::string_view::npos) ++start;
  }
  if (start != std::string_view::npos && start <= text.size()) {
    line = text.substr(start);
    line = line.substr(0, line.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }

  // The marker's span in bytes of the line as written, then moved onto the
  // line as shown, where user information is masked.
  std::size_t first = byte_of_column(line, column);
  std::size_t last = first + 1;
  if (region.end.line == region.begin.line && region.end.column > region.begin.column) {
    last = byte_of_column(line, region.end.column);
  }
  const auto spans = user_info_spans(line);
  const std::string shown = masked(line, spans);
  first = masked_offset(first, spans);
  last = std::max(masked_offset(last, spans), first + 1);

  // Columns count characters, so skip continuation bytes when padding; tabs
  // stay tabs to keep the marker aligned.
  const auto is_char_start = [&](std::size_t i) {
    return i >= shown.size() || (static_cast<unsigned char>(shown[i]) & 0xC0) != 0x80;
  };
  std::string pad;
  for (std::size_t i = 0; i < first; ++i) {
    if (i < shown.size() && !is_char_start(i)) continue;
    pad += i < shown.size() && shown[i] == '\t' ? '\t' : ' ';
  }
  std::size_t width = 0;
  for (std::size_t i = first; i < last; ++i) {
    if (is_char_start(i)) ++width;
  }

  const std::string number = std::to_string(line_no);
  const std::string gutter(number.size(), ' ');
  std::string out = "TOML parse error at line " + number + ", column " + std::to_string(column);
  out += "\n" + gutter + " |\n";
  out += number + " | " + printable(shown) + "\n";
  out += gutter + " | " + pad + std::string(width, '^') + "\n";
  out += reason;
  return out;
}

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

// Whether `a` and `b` name the same entry of one directory: the same file
// name in parent directories that are one directory (device and inode),
// however each path reaches it. The parents are looked up as the kernel
// will, ".." after a symbolic link included; a parent that does not exist
// (yet) names no entry, and neither does a path ending in "/", "." or "..".
bool same_directory_entry(const std::filesystem::path& a, const std::filesystem::path& b) {
  const auto name = a.filename();
  if (name != b.filename() || name.empty() || name == "." || name == "..") return false;
  const auto parent_of = [](const std::filesystem::path& p) {
    return p.has_parent_path() ? p.parent_path() : std::filesystem::path(".");
  };
  struct stat sa {};
  struct stat sb {};
  if (::stat(parent_of(a).c_str(), &sa) != 0 || ::stat(parent_of(b).c_str(), &sb) != 0) {
    return false;
  }
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// A number as short as it reads back exactly: 0.001, 87600.
std::string number_text(double value) {
  char text[32];
  const auto written = std::to_chars(text, text + sizeof text, value);
  return std::string(text, written.ptr);
}

using entry = std::pair<const toml::key*, const toml::node*>;

// Tables iterate in key order; problems must be reported in file order.
std::vector<entry> in_file_order(const toml::table& table) {
  std::vector<entry> entries;
  for (auto&& [key, node] : table) entries.emplace_back(&key, &node);
  std::stable_sort(entries.begin(), entries.end(), [](const entry& a, const entry& b) {
    const auto& pa = a.first->source().begin;
    const auto& pb = b.first->source().begin;
    return std::pair(pa.line, pa.column) < std::pair(pb.line, pb.column);
  });
  return entries;
}

// Reads one document onto `Config`, stopping at the first problem.
class config_reader {
 public:
  explicit config_reader(std::string_view text) : text_(text) {}

  Config read(const toml::table& root) {
    Config config;
    bool have_translator = false;
    for (const auto& [key, node] : in_file_order(root)) {
      if (key->str() == "logging") {
        read_logging(table_of(*key, *node), config.logging);
      } else if (key->str() == "translator") {
        read_translator(table_of(*key, *node), config.translator);
        have_translator = true;
      }
    }
    if (!have_translator) throw service_error("missing field `translator`");
    return config;
  }

 private:
  [[noreturn]] void fail(const toml::source_region& where, std::string_view reason) const {
    if (where.begin.line == 0) throw service_error(std::string(reason));
    throw service_error(positioned_message(text_, where, reason));
  }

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
    if (value->get() < 0) {
      fail(node.source(), "invalid value for `" + std::string(key.str()) +
                              "`: expected a non-negative integer, found " +
                              std::to_string(value->get()));
    }
    return static_cast<std::uint64_t>(value->get());
  }

  bool bool_of(const toml::key& key, const toml::node& node) const {
    const auto* value = node.as_boolean();
    if (value == nullptr) wrong_kind(key, node, "a boolean");
    return value->get();
  }

  std::vector<std::string> strings_of(const toml::key& key, const toml::node& node) const {
    const toml::array* array = node.as_array();
    if (array == nullptr) wrong_kind(key, node, "an array of strings");
    std::vector<std::string> out;
    out.reserve(array->size());
    for (const toml::node& element : *array) {
      const auto* value = element.as_string();
      if (value == nullptr) {
        fail(element.source(), "invalid type for an element of `" + std::string(key.str()) +
                                   "`: expected a string, found " +
                                   std::string(kind_name(element)));
      }
      out.push_back(value->get());
    }
    return out;
  }

  // An array of strings whose every element passes `check`; the first
  // one that does not is reported at its own place in the file.
  std::vector<std::string> checked_strings_of(
      const toml::key& key, const toml::node& node,
      result<void, std::string> (*check)(std::string_view)) const {
    std::vector<std::string> out = strings_of(key, node);
    const toml::array& array = *node.as_array();
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (auto checked = check(out[i]); !checked) {
        fail(array[i].source(), "invalid value for an element of `" + std::string(key.str()) +
                                    "`: " + checked.error() + ", found \"" + printable(out[i]) +
                                    "\"");
      }
    }
    return out;
  }

  void read_logging(const toml::table& table, logging_settings& logging) const {
    for (const auto& [key, node] : in_file_order(table)) {
      if (key->str() == "level") {
        logging.level = string_of(*key, *node);
      } else if (key->str() == "format") {
        logging.format = string_of(*key, *node);
      }
    }
  }

  void read_metrics(const toml::table& table, metrics_endpoint_settings& metrics) const {
    for (const auto& [key, node] : in_file_order(table)) {
      if (key->str() == "bind") {
        metrics.bind = string_of(*key, *node);
      } else if (key->str() == "extended") {
        metrics.extended = bool_of(*key, *node);
      }
    }
  }

  void read_translator(const toml::table& table, Translator& translator) const {
    bool have_url = false, have_cursor = false, have_socket = false;
    for (const auto& [key, node] : in_file_order(table)) {
      const std::string_view name = key->str();
      if (name == "upstream_url") {
        translator.upstream.upstream_url = upstream_url_of(*key, *node);
        have_url = true;
      } else if (name == "cursor_path") {
        translator.upstream.cursor_path = cursor_path_of(*key, *node);
        have_cursor = true;
        if (have_socket) check_paths_apart(translator, *key, *node);
      } else if (name == "cursor_flush_secs") {
        translator.upstream.cursor_flush_secs = unsigned_of(*key, *node);
      } else if (name == "reconnect_min_delay_ms") {
        translator.upstream.reconnect_min_delay_ms = unsigned_of(*key, *node);
      } else if (name == "reconnect_max_delay_ms") {
        translator.upstream.reconnect_max_delay_ms = unsigned_of(*key, *node);
      } else if (name == "wanted_collections") {
        translator.upstream.wanted_collections =
            checked_strings_of(*key, *node, check_collection_entry);
      } else if (name == "wanted_dids") {
        translator.upstream.wanted_dids = checked_strings_of(*key, *node, check_did_entry);
      } else if (name == "ipc_socket_path") {
        translator.ipc.ipc_socket_path = string_of(*key, *node);
        have_socket = true;
        if (have_cursor) check_paths_apart(translator, *key, *node);
      } else if (name == "broadcast_buffer") {
        translator.broadcast_buffer = buffer_size_of(*key, *node);
      } else if (name == "broadcast_buffer_bytes") {
        translator.broadcast_buffer_bytes = byte_size_of(*key, *node, max_broadcast_buffer_bytes);
      } else if (name == "upstream_max_message_bytes") {
        translator.upstream.upstream_max_message_bytes =
            byte_size_of(*key, *node, max_upstream_message_bytes);
      } else if (name == "upstream_idle_timeout_secs") {
        translator.upstream.upstream_idle_timeout_secs = idle_timeout_of(*key, *node);
      } else if (name == "metrics") {
        read_metrics(table_of(*key, *node), translator.metrics);
      } else if (name == "redis") {
        translator.redis = read_redis(table_of(*key, *node));
      } else if (name == "log") {
        translator.log = read_log(table_of(*key, *node));
      } else if (name == "session_socket_path") {
        translator.sessions.session_socket_path = session_socket_path_of(*key, *node);
      } else if (name == "session_max_subscribers") {
        translator.sessions.session_max_subscribers = static_cast<std::size_t>(
            bounded_of(*key, *node, 1, max_session_subscribers, "a number of subscribers"));
      } else if (name == "websocket") {
        translator.websocket = read_websocket(table_of(*key, *node));
      }
    }
    // The table's own position (its header) is where a missing key belongs.
    if (!have_url) fail(table.source(), "missing field `upstream_url`");
    if (!have_cursor) fail(table.source(), "missing field `cursor_path`");
    if (!have_socket) fail(table.source(), "missing field `ipc_socket_path`");
    check_session_socket_apart(table, translator);
  }

  event_log_settings read_log(const toml::table& table) const {
    event_log_settings log;
    const toml::node* path_node = nullptr;
    for (const auto& [key, node] : in_file_order(table)) {
      const std::string_view name = key->str();
      if (name == "path") {
        log.path = string_of(*key, *node);
        if (log.path.empty()) fail(node->source(), "invalid value for `path`: the path is empty");
        if (log.path.native().find('\0') != std::string::npos) {
          fail(node->source(), "invalid value for `path`: the path contains a NUL byte");
        }
        path_node = node;
      } else if (name == "retention_bytes") {
        log.retention_bytes = bounded_of(*key, *node, min_log_retention_bytes,
                                         max_log_retention_bytes, "a number of bytes");
      } else if (name == "retention_hours") {
        log.retention_hours = hours_of(*key, *node);
      } else if (name == "sync_interval_ms") {
        log.sync_interval_ms = bounded_of(*key, *node, min_log_sync_interval_ms,
                                          max_log_sync_interval_ms, "a number of milliseconds");
      }
    }
    if (path_node == nullptr) fail(table.source(), "missing field `path`");
    // Refused here, pointing at the line, rather than at start-up: a
    // directory that cannot be made, or one another service already uses.
    if (auto usable = check_log_directory(log.path); !usable) {
      fail(path_node->source(), "invalid value for `path`: " + usable.error());
    }
    return log;
  }

  websocket_server_settings read_websocket(const toml::table& table) const {
    websocket_server_settings ws;
    bool have_bind = false;
    const toml::node* cert_node = nullptr;
    const toml::node* key_node = nullptr;
    for (const auto& [key, node] : in_file_order(table)) {
      const std::string_view name = key->str();
      if (name == "bind") {
        ws.bind = string_of(*key, *node);
        if (auto bind = parse_websocket_bind(ws.bind); !bind) {
          fail(node->source(), "invalid value for `bind`: " + bind.error());
        }
        have_bind = true;
      } else if (name == "path") {
        ws.path = string_of(*key, *node);
        if (auto usable = check_websocket_path(ws.path); !usable) {
          fail(node->source(), "invalid value for `path`: " + usable.error());
        }
      } else if (name == "max_connections") {
        ws.max_connections = static_cast<std::size_t>(
            bounded_of(*key, *node, 1, max_websocket_connections, "a number of connections"));
      } else if (name == "tokens_file") {
        ws.tokens_file = file_path_of(*key, *node);
        // Read now, so a file the service cannot use is refused here.
        if (auto tokens = access_tokens::load(ws.tokens_file); !tokens) {
          fail(node->source(), "invalid value for `tokens_file`: " + tokens.error());
        }
      } else if (name == "tls_cert_file") {
        ws.tls_cert_file = file_path_of(*key, *node);
        cert_node = node;
      } else if (name == "tls_key_file") {
        ws.tls_key_file = file_path_of(*key, *node);
        key_node = node;
      } else if (name == "max_send_buffer_bytes") {
        ws.max_send_buffer_bytes = bounded_of(*key, *node, min_websocket_send_buffer_bytes,
                                              max_websocket_send_buffer_bytes, "a number of bytes");
      }
    }
    if (!have_bind) fail(table.source(), "missing field `bind`");
    if (cert_node != nullptr && key_node == nullptr) {
      fail(table.source(), "missing field `tls_key_file`: it goes with `tls_cert_file`");
    }
    if (key_node != nullptr && cert_node == nullptr) {
      fail(table.source(), "missing field `tls_cert_file`: it goes with `tls_key_file`");
    }
    if (cert_node != nullptr) {
      if (auto tls = load_server_tls(ws.tls_cert_file, ws.tls_key_file); !tls) {
        const bool key = tls.error().key_file;
        fail((key ? key_node : cert_node)->source(), std::string("invalid value for `") +
                                                         (key ? "tls_key_file" : "tls_cert_file") +
                                                         "`: " + tls.error().reason);
      }
    }
    return ws;
  }

  std::filesystem::path file_path_of(const toml::key& key, const toml::node& node) const {
    std::string path = string_of(key, node);
    if (path.empty()) {
      fail(node.source(), "invalid value for `" + std::string(key.str()) + "`: the path is empty");
    }
    if (path.find('\0') != std::string::npos) {
      fail(node.source(),
           "invalid value for `" + std::string(key.str()) + "`: the path contains a NUL byte");
    }
    return path;
  }

  std::uint64_t bounded_of(const toml::key& key, const toml::node& node, std::uint64_t min,
                           std::uint64_t max, std::string_view what) const {
    const std::uint64_t value = unsigned_of(key, node);
    if (value < min || value > max) {
      fail(node.source(), "invalid value for `" + std::string(key.str()) + "`: expected " +
                              std::string(what) + " between " + std::to_string(min) + " and " +
                              std::to_string(max) + ", found " + std::to_string(value));
    }
    return value;
  }

  // Whole or fractional hours.
  double hours_of(const toml::key& key, const toml::node& node) const {
    double value = 0;
    if (const auto* integer = node.as_integer()) {
      value = static_cast<double>(integer->get());
    } else if (const auto* floating = node.as_floating_point()) {
      value = floating->get();
    } else {
      wrong_kind(key, node, "a number of hours");
    }
    if (!(value >= min_log_retention_hours && value <= max_log_retention_hours)) {
      fail(node.source(), "invalid value for `" + std::string(key.str()) +
                              "`: expected a number of hours between " +
                              number_text(min_log_retention_hours) + " and " +
                              number_text(max_log_retention_hours) + ", found " +
                              number_text(value));
    }
    return value;
  }

  std::filesystem::path session_socket_path_of(const toml::key& key, const toml::node& node) const {
    std::string path = string_of(key, node);
    if (path.empty()) {
      fail(node.source(), "invalid value for `session_socket_path`: the path is empty");
    }
    if (path.find('\0') != std::string::npos) {
      fail(node.source(), "invalid value for `session_socket_path`: the path contains a NUL byte");
    }
    return path;
  }

  // Replacing a stale socket removes what is at the path: the session
  // socket must not be the IPC socket, the cursor file or its temporary file.
  void check_session_socket_apart(const toml::table& table, const Translator& translator) const {
    const auto& session = translator.sessions.session_socket_path;
    if (session.empty()) return;
    const auto* node = table.get("session_socket_path");
    const auto clashes = [&](const std::filesystem::path& other) {
      return session.lexically_normal() == other.lexically_normal() ||
             same_directory_entry(session, other);
    };
    if (clashes(translator.ipc.ipc_socket_path)) {
      fail(node->source(),
           "invalid value for `session_socket_path`: it names the same file as `ipc_socket_path`");
    }
    if (clashes(translator.upstream.cursor_path) ||
        clashes(cursor_temp_path(translator.upstream.cursor_path))) {
      fail(node->source(),
           "invalid value for `session_socket_path`: it names the cursor file or its temporary file");
    }
  }

  // A timeout of 0 would make WAIT wait for ever; one WAIT must answer
  // within the sink's 5 s command time-out.
  static constexpr std::uint64_t max_min_replicas = 1000;
  static constexpr std::uint64_t max_replica_timeout_ms = 4000;

  redis_stream_settings read_redis(const toml::table& table) const {
    redis_stream_settings redis;
    bool have_url = false;
    for (const auto& [key, node] : in_file_order(table)) {
      const std::string_view name = key->str();
      if (name == "url") {
        redis.url = redis_url_of(*key, *node);
        have_url = true;
      } else if (name == "stream") {
        redis.stream = string_of(*key, *node);
        if (redis.stream.empty()) {
          fail(node->source(), "invalid value for `stream`: the stream key must not be empty");
        }
      } else if (name == "maxlen") {
        redis.maxlen = unsigned_of(*key, *node);
      } else if (name == "min_replicas") {
        const std::uint64_t replicas = unsigned_of(*key, *node);
        if (replicas > max_min_replicas) {
          fail(node->source(),
               "invalid value for `min_replicas`: expected a number of replicas "
               "between 0 and " +
                   std::to_string(max_min_replicas) + ", found " + std::to_string(replicas));
        }
        redis.min_replicas = static_cast<std::uint32_t>(replicas);
      } else if (name == "replica_timeout_ms") {
        redis.replica_timeout_ms = unsigned_of(*key, *node);
        if (redis.replica_timeout_ms < 1 || redis.replica_timeout_ms > max_replica_timeout_ms) {
          fail(node->source(),
               "invalid value for `replica_timeout_ms`: expected milliseconds "
               "between 1 and " +
                   std::to_string(max_replica_timeout_ms) + ", found " +
                   std::to_string(redis.replica_timeout_ms));
        }
      }
    }
    if (!have_url) fail(table.source(), "missing field `url`");
    return redis;
  }

  // A password in the URL would end up in the file, in error texts and in
  // the log; it comes from the environment instead.
  std::string redis_url_of(const toml::key& key, const toml::node& node) const {
    std::string url = string_of(key, node);
    auto parsed = parse_redis_url(url);
    if (!parsed) fail(node.source(), "invalid value for `url`: " + parsed.error());
    return url;
  }

  // The event bus needs at least one slot and allocates all of them when it
  // is created: refuse a capacity it cannot hold here, where the user can
  // see which line is wrong, rather than fail an allocation at start-up.
  std::size_t buffer_size_of(const toml::key& key, const toml::node& node) const {
    const std::uint64_t value = unsigned_of(key, node);
    if (value == 0 || value > max_broadcast_buffer) {
      fail(node.source(),
           "invalid value for `broadcast_buffer`: the event bus capacity must be "
           "between 1 and " +
               std::to_string(max_broadcast_buffer) + ", found " + std::to_string(value));
    }
    return static_cast<std::size_t>(value);
  }

  std::uint64_t byte_size_of(const toml::key& key, const toml::node& node,
                             std::uint64_t max) const {
    const std::uint64_t value = unsigned_of(key, node);
    if (value == 0 || value > max) {
      fail(node.source(), "invalid value for `" + std::string(key.str()) +
                              "`: expected a number of bytes between 1 and " + std::to_string(max) +
                              ", found " + std::to_string(value));
    }
    return value;
  }

  std::uint64_t idle_timeout_of(const toml::key& key, const toml::node& node) const {
    const std::uint64_t value = unsigned_of(key, node);
    if (value > max_upstream_idle_timeout_secs) {
      fail(node.source(), "invalid value for `" + std::string(key.str()) +
                              "`: expected a number of seconds up to " +
                              std::to_string(max_upstream_idle_timeout_secs) +
                              " (0 turns the limit off), found " + std::to_string(value));
    }
    return value;
  }

  // The cursor is appended to the URL as a query, which lands inside a
  // fragment and is never sent, so resumption would silently stop working.
  // User information is never sent either, and the URL is logged whole.
  std::string upstream_url_of(const toml::key& key, const toml::node& node) const {
    std::string url = string_of(key, node);
    if (user_info_span(url)) {
      fail(node.source(),
           "invalid value for `upstream_url`: the URL must not contain user information "
           "(\"user:password@\"); it is never sent upstream and the URL is written to the log");
    }
    if (fragment_offset(url)) {
      fail(node.source(),
           "invalid value for `upstream_url`: the URL must not contain a fragment (\"#...\"); "
           "the cursor would be appended inside it and never sent");
    }
    // The service appends its own cursor on every attempt; a second one
    // before it would pin a relay that reads the first to the configured
    // value on every reconnect.
    if (has_cursor_parameter(url)) {
      fail(node.source(),
           "invalid value for `upstream_url`: the URL must not contain a `cursor` query "
           "parameter; the service adds it itself to resume where it stopped");
    }
    return url;
  }

  // A path holding a NUL byte would be cut at it by every system call.
  std::filesystem::path cursor_path_of(const toml::key& key, const toml::node& node) const {
    std::string path = string_of(key, node);
    if (path.find('\0') != std::string::npos) {
      fail(node.source(), "invalid value for `cursor_path`: the path contains a NUL byte");
    }
    return path;
  }

  // The cursor is replaced by renaming "cursor.tmp" onto it, after removing
  // any "cursor.tmp" left over, so the socket must be neither of the two.
  // Compared as written, lexically normalised, since the files need not
  // exist yet; and through the parent directories that exist already, so a
  // symbolic link or a second mount of the directory does not hide them.
  void check_paths_apart(const Translator& translator, const toml::key& key,
                         const toml::node& node) const {
    const auto& socket = translator.ipc.ipc_socket_path;
    const auto& cursor = translator.upstream.cursor_path;
    const auto temp = cursor_temp_path(cursor);
    if (socket.lexically_normal() == cursor.lexically_normal() ||
        same_directory_entry(socket, cursor)) {
      fail(node.source(), "invalid value for `" + std::string(key.str()) +
                              "`: `ipc_socket_path` and `cursor_path` name the same file");
    }
    if (socket.lexically_normal() == temp.lexically_normal() ||
        same_directory_entry(socket, temp)) {
      fail(node.source(), "invalid value for `" + std::string(key.str()) +
                              "`: `ipc_socket_path` names the cursor's temporary file " +
                              printable(temp.string()));
    }
  }

  std::string_view text_;
};

}  // namespace

args_outcome parse_args(int argc, const char* const* argv) {
  CLI::App app{"tidemark translator", std::string(program_name)};
  app.formatter(std::make_shared<usage_formatter>());
  Args args;
  app.add_option("--config", args.config)
      ->type_name("CONFIG")
      ->envname("TIDEMARK_CONFIG")
      ->required();
  app.set_version_flag("-V,--version", std::string(program_name) + " " + TIDEMARK_VERSION);

  args_outcome outcome;
  try {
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
  outcome.args = std::move(args);
  return outcome;
}

Config parse_config(std::string_view text) {
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    throw service_error(positioned_message(text, e.source(), e.description()));
  }
  return config_reader(text).read(root);
}

Config load_config(const std::string& path) {
  try {
    const auto read = read_file(path);
    if (!read) throw service_error(os_error_text(read.error()));
    const std::string& text = *read;
    if (!utf8::is_valid(text)) throw service_error("stream did not contain valid UTF-8");
    return parse_config(text);
  } catch (const service_error& e) {
    throw e.context("load config from " + printable(path));
  }
}

}  // namespace tidemark::translator
