// A session subscriber's request frame: the cursor it resumes from and the
// filters it wants, read from the frame's JSON text with every rule checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "subscription_filter.hpp"
#include "tidemark/result.hpp"

namespace tidemark::translator {

// The most entries a request may list.
inline constexpr std::size_t max_request_dids = 100'000;
inline constexpr std::size_t max_request_collections = 1'000;

struct session_request {
  // Every event whose time_us is at least this; none: only what comes next.
  std::optional<std::int64_t> cursor;
  event_kind_set kinds = 0;
  std::vector<std::string> collections;
  std::vector<std::string> dids;

  subscription_filter filter() const { return {kinds, collections, dids}; }
};

// Reads a request frame's JSON text: an object whose keys, all optional, are
// "cursor" (an integer >= 0, in the first request only), "collections",
// "dids" and "kinds" (arrays of strings, entries by the configuration's rules
// and the kinds "commit", "identity", "account"). The error names the first
// problem found, for the subscriber's error notice.
result<session_request, std::string> parse_session_request(std::string_view json,
                                                           bool first_request);

// The rules and error texts every form of a request shares (a request
// frame's JSON, a URL's query); `key` is the name as the client wrote it.
inline constexpr std::string_view cursor_not_an_integer = "`cursor` must be an integer >= 0";
inline constexpr std::string_view cursor_too_large = "`cursor` is too large";
// `what` "key" or "parameter": "unknown key `colour`", the name cut short.
std::string unknown_request_name(std::string_view what, std::string_view name);
// "`key` has N entries, more than LIMIT".
std::string too_many_entries(std::string_view key, std::size_t count, std::size_t limit);
// "`key` entry "ENTRY": WHY", the entry cut short.
std::string bad_entry(std::string_view key, std::string_view entry, std::string_view why);
// Whether an entry names an event kind ("commit", "identity", "account").
result<void, std::string> check_kind_entry(std::string_view entry);
// The set of kinds named by entries that passed check_kind_entry.
event_kind_set kind_set_of(std::span<const std::string> entries);

}  // namespace tidemark::translator
