// Parsing a request: Boost.JSON's strict parser, then one check per key.
#include "session_request.hpp"

#include <exception>
#include <limits>
#include <utility>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "event_filter.hpp"
#include "tidemark/json_writer.hpp"

namespace tidemark::translator {

namespace {

namespace json = boost::json;

// Outside text quoted in an error: cut to a readable length, at a character
// boundary so the notice stays valid UTF-8.
constexpr std::size_t max_quoted_bytes = 100;

// Sets `cut` on both paths, so callers need not rely on its earlier value. The result is a view
// into `text` and lives only as long as that does.
std::string_view shortened(std::string_view text, bool& cut) {
  cut = text.size() > max_quoted_bytes;
  if (!cut) return text;
  // Reading text[end] is in range because the text is longer than 100 bytes here. The loop backs
  // off while the first dropped byte continues a character: with a three-byte character at bytes
  // 99 to 101, end goes from 100 to 99 and the whole character is left out.
  std::size_t end = max_quoted_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string quoted(std::string_view text) {
  bool cut = false;
  std::string out;
  // JSON escaping keeps a line break or quote inside an entry from breaking up the error line. The
  // dots for a cut text follow the closing quote, so they cannot be taken for part of the entry.
  ipc::append_json_string(out, shortened(text, cut));
  if (cut) out += "...";
  return out;
}

std::string backticked(std::string_view text) {
  bool cut = false;
  std::string out = "`" + std::string(shortened(text, cut));
  if (cut) out += "...";
  return out + "`";
}

// The array of strings under `key`, at most `limit` of them, each passing
// `check` (which returns why an entry cannot be used).
template <typename Check>
result<std::vector<std::string>, std::string> string_list(const json::value& value,
                                                          std::string_view key, std::size_t limit,
                                                          Check check) {
  const std::string name = "`" + std::string(key) + "`";
  const json::array* items = value.if_array();
  if (items == nullptr) return fail(name + " must be an array of strings");
  // Counted before anything is copied or checked, so an oversized list costs no per-entry work.
  if (items->size() > limit) return fail(too_many_entries(key, items->size(), limit));
  std::vector<std::string> out;
  out.reserve(items->size());
  for (const json::value& item : *items) {
    const json::string* text = item.if_string();
    if (text == nullptr) return fail(name + " must be an array of strings");
    const std::string_view entry(text->data(), text->size());
    if (auto checked = check(entry); !checked) return fail(bad_entry(key, entry, checked.error()));
    // Copied because the parsed JSON is destroyed when parse_session_request returns, while the
    // request lives on.
    out.emplace_back(entry);
  }
  return out;
}

result<std::int64_t, std::string> cursor_of(const json::value& value) {
  if (const auto* n = value.if_int64()) {
    if (*n < 0) return fail(std::string(cursor_not_an_integer));
    return *n;
  }
  // The parser gives an unsigned integer only above the signed range.
  if (value.is_uint64()) return fail(std::string(cursor_too_large));
  // Strings, null and booleans end here, and so do numbers written with a fraction or exponent:
  // 5.0 is parsed as a double and refused.
  return fail(std::string(cursor_not_an_integer));
}

// check_kind_entry and kind_set_of both walk this table, so an entry that passes the check always
// has a bit to set. A kind left out of it cannot be requested.
constexpr ipc::EventKind every_kind[] = {ipc::EventKind::Commit, ipc::EventKind::Identity,
                                         ipc::EventKind::Account};

}  // namespace

std::string unknown_request_name(std::string_view what, std::string_view name) {
  return "unknown " + std::string(what) + " " + backticked(name);
}

std::string too_many_entries(std::string_view key, std::size_t count, std::size_t limit) {
  return "`" + std::string(key) + "` has " + std::to_string(count) + " entries, more than " +
         std::to_string(limit);
}

std::string bad_entry(std::string_view key, std::string_view entry, std::string_view why) {
  return "`" + std::string(key) + "` entry " + quoted(entry) + ": " + std::string(why);
}

result<void, std::string> check_kind_entry(std::string_view entry) {
  for (auto kind : every_kind) {
    if (entry == ipc::label(kind)) return {};
  }
  return fail(std::string(R"(expected "commit", "identity" or "account")"));
}

// Repeated entries set the same bit again, and an empty list gives 0. An unknown entry would be
// skipped without an error, hence the check beforehand.
event_kind_set kind_set_of(std::span<const std::string> entries) {
  event_kind_set kinds = 0;
  for (const std::string& entry : entries) {
    for (auto kind : every_kind) {
      if (entry == ipc::label(kind)) kinds |= kind_bit(kind);
    }
  }
  return kinds;
}

result<session_request, std::string> parse_session_request(std::string_view text,
                                                           bool first_request) {
  boost::system::error_code ec;
  json::value root;
  try {
    // Syntax errors come back through `ec`; the catch is for what the parser may still throw, such
    // as a failed allocation, so that it too becomes an error text.
    root = json::parse(text, ec);
  } catch (const std::exception& e) {
    return fail("request could not be read: " + std::string(e.what()));
  }
  if (ec) return fail("request is not valid JSON: " + ec.message());
  const json::object* object = root.if_object();
  if (object == nullptr) return fail(std::string("request must be a JSON object"));

  // Starts empty for later requests too: a key left out does not keep its earlier entries, since
  // the new filter replaces the old one whole.
  session_request request;
  for (const auto& [key_text, value] : *object) {
    const std::string_view key(key_text.data(), key_text.size());
    if (key == "cursor") {
      // The watch on a connection takes only the filter from a later request, so a cursor there
      // would otherwise be dropped without the subscriber knowing.
      if (!first_request) {
        return fail(std::string("`cursor` can only be given in the first request"));
      }
      auto cursor = cursor_of(value);
      if (!cursor) return fail(std::move(cursor).error());
      request.cursor = *cursor;
    } else if (key == "collections") {
      auto list = string_list(value, key, max_request_collections, check_collection_entry);
      if (!list) return fail(std::move(list).error());
      request.collections = std::move(*list);
    } else if (key == "dids") {
      auto list = string_list(value, key, max_request_dids, check_did_entry);
      if (!list) return fail(std::move(list).error());
      request.dids = std::move(*list);
    } else if (key == "kinds") {
      auto list = string_list(value, key, max_request_collections, check_kind_entry);
      if (!list) return fail(std::move(list).error());
      request.kinds = kind_set_of(*list);
    } else {
      // Refusing unknown keys means a misspelt "collection" is reported instead of leaving that
      // filter silently unset.
      return fail(unknown_request_name("key", key));
    }
  }
  return request;
}

}  // namespace tidemark::translator
