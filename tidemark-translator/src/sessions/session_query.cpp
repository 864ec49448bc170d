// Reading a request from a URL's query: split, percent-decode, then the
// request frame's checks, key by key.
#include "session_query.hpp"

#include <charconv>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "event_filter.hpp"
#include "tidemark/utf8.hpp"

namespace tidemark::translator {

namespace {

// Gives -1 for a character that is no hex digit, which percent_decoded takes as a malformed
// escape. Both letter cases count, so "2f" and "2F" decode alike.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" escapes decoded; "+" stays a "+" (no entry a request takes holds a
// space, so form encoding's space gains nothing).
std::optional<std::string> percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must lie inside the text: "%4" has size 2, so 0 + 2 >= 2 refuses it before
    // text[i + 2] is read.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_value(text[i + 1]);
    const int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    // "%2F" gives 2 * 16 + 15 = 47, a "/". The result is not scanned again, so "%2541" becomes
    // "%41" and stays that way.
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

result<std::int64_t, std::string> cursor_of(std::string_view text) {
  // from_chars would accept a leading minus, so signs, spaces and the empty value are turned away
  // first. Leading zeros pass: "007" is 7.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return fail(std::string(cursor_not_an_integer));
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // With only digits left, size is what can still fail: 9223372036854775808, one above the int64
  // maximum, ends here.
  if (ec == std::errc::result_out_of_range) return fail(std::string(cursor_too_large));
  if (ec != std::errc() || end != text.data() + text.size()) {
    return fail(std::string(cursor_not_an_integer));
  }
  return value;
}

// The entries given for one list parameter, checked as a frame's list is.
result<std::vector<std::string>, std::string> checked_list(
    std::string_view key, std::vector<std::string> entries, std::size_t limit,
    result<void, std::string> (*check)(std::string_view)) {
  if (entries.size() > limit) return fail(too_many_entries(key, entries.size(), limit));
  for (const std::string& entry : entries) {
    if (auto checked = check(entry); !checked) return fail(bad_entry(key, entry, checked.error()));
  }
  return entries;
}

}  // namespace

result<session_request, std::string> parse_session_query(std::string_view query) {
  std::optional<std::string> cursor_text;
  std::vector<std::string> collections, dids, kinds;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.empty()) continue;
    // Split at the first "=" and before decoding, so an escaped "&" or "=" stays data: "did=a%3Db"
    // has the value "a=b".
    const auto eq = part.find('=');
    auto name = percent_decoded(part.substr(0, eq));
    auto value =
        percent_decoded(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    if (!name || !value) return fail(std::string("the query is not valid percent-encoding"));
    // Decoding can yield any byte, such as "%FF", so UTF-8 is checked on the decoded text. Error
    // texts quote names and entries and cut them at character boundaries, which relies on this.
    if (!utf8::is_valid(*name) || !utf8::is_valid(*value)) {
      return fail(std::string("the query is not valid UTF-8"));
    }
    if (*name == "cursor") {
      // Tests presence, not content: "cursor=&cursor=5" is refused as a repeat although the first
      // value is empty.
      if (cursor_text) return fail(std::string("`cursor` can only be given once"));
      cursor_text = std::move(*value);
    } else if (*name == "collection") {
      collections.push_back(std::move(*value));
    } else if (*name == "did") {
      dids.push_back(std::move(*value));
    } else if (*name == "kind") {
      kinds.push_back(std::move(*value));
    } else {
      return fail(unknown_request_name("parameter", *name));
    }
  }

  // Values are checked only after the whole query has been split, so an unknown parameter at the
  // end is reported ahead of a bad cursor at the start.
  session_request request;
  if (cursor_text) {
    auto cursor = cursor_of(*cursor_text);
    if (!cursor) return fail(std::move(cursor).error());
    request.cursor = *cursor;
  }
  auto checked_collections = checked_list("collection", std::move(collections),
                                          max_request_collections, check_collection_entry);
  if (!checked_collections) return fail(std::move(checked_collections).error());
  request.collections = std::move(*checked_collections);
  auto checked_dids = checked_list("did", std::move(dids), max_request_dids, check_did_entry);
  if (!checked_dids) return fail(std::move(checked_dids).error());
  request.dids = std::move(*checked_dids);
  auto checked_kinds =
      checked_list("kind", std::move(kinds), max_request_collections, check_kind_entry);
  if (!checked_kinds) return fail(std::move(checked_kinds).error());
  // Without any "kind" parameter the set is 0, the same value a request frame without "kinds"
  // leaves.
  request.kinds = kind_set_of(*checked_kinds);
  return request;
}

}  // namespace tidemark::translator
