// Whether an upgrade request is served, decided from its parts alone: the
// capacity, the path, the access token, the upgrade itself and the session
// request in the query. A refusal is the HTTP answer the client gets.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "access_tokens.hpp"
#include "session_request.hpp"
#include "tidemark/result.hpp"

namespace tidemark::translator {

struct upgrade_refusal {
  unsigned status = 400;
  std::string reason;      // the answer's body: one line
  std::string_view label;  // the `reason` label of the refusals metric
};

// What an upgrade request brings.
struct upgrade_request {
  std::string_view target;                        // path and query, as sent
  std::optional<std::string_view> authorization;  // the header, when given
  bool is_upgrade = false;                        // a WebSocket upgrade (GET, Upgrade, Key...)
};

// The checks in the order a client is told about them: 503 when the
// service holds `max_connections` already, 404 for another path, 401
// without a token `tokens` accepts (when there are tokens), 426 for a
// request that is no WebSocket upgrade, 400 for a query that is no valid
// session request. Otherwise the request the query makes.
result<session_request, upgrade_refusal> admit_upgrade(const upgrade_request& request,
                                                       std::string_view path,
                                                       const access_tokens* tokens,
                                                       bool over_capacity);

}  // namespace tidemark::translator
