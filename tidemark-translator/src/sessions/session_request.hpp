// A session subscriber's request frame: the cursor it resumes from and the
// filters it wants, read from the frame's JSON text with every rule checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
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

}  // namespace tidemark::translator
