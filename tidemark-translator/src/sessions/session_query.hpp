// A session request written as a URL's query, for transports whose client
// opens a URL: `cursor`, and `collection`, `did` and `kind` once per entry.
// The same rules and error texts as a request frame.
#pragma once

#include <string>
#include <string_view>

#include "session_request.hpp"
#include "tidemark/result.hpp"

namespace tidemark::translator {

// Reads `query` (the text after the "?", percent-encoded; empty for none):
// "cursor=T" (at most once, digits only), "collection=C", "did=D" and
// "kind=K", each repeatable, meaning what "cursor", "collections", "dids"
// and "kinds" mean in a request frame. An empty parameter ("a&&b") is
// skipped. The error names the first problem found, in one line.
result<session_request, std::string> parse_session_query(std::string_view query);

}  // namespace tidemark::translator
