// The request tidemark-tail sends first on the service's session socket: a
// JSON object with the cursor and the server-side filters, each key present
// only when given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tidemark::tail {

struct session_request {
  std::optional<std::int64_t> cursor;  // none: live events only
  std::vector<std::string> collections;
  std::vector<std::string> dids;
  std::vector<std::string> kinds;
};

// The request's JSON text, with every string escaped as JSON requires.
std::string session_request_json(const session_request& request);

}  // namespace tidemark::tail
