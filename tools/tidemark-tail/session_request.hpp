// The request tidemark-tail sends first on the service's session socket: a
// JSON object with the cursor and the server-side filters, each key present
// only when given; over WebSocket the same request is the URL's query.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tidemark/result.hpp"

namespace tidemark::tail {

struct session_request {
  std::optional<std::int64_t> cursor;  // none: live events only
  std::vector<std::string> collections;
  std::vector<std::string> dids;
  std::vector<std::string> kinds;
};

// The request's JSON text, with every string escaped as JSON requires.
std::string session_request_json(const session_request& request);

// `base` (a ws:// or wss:// URL) with the request appended to its query:
// `cursor`, then `collection`, `did` and `kind` once per entry, each value
// percent-encoded where it must be. The error says why `base` is no URL.
result<std::string, std::string> session_request_url(std::string_view base,
                                                     const session_request& request);

}  // namespace tidemark::tail
