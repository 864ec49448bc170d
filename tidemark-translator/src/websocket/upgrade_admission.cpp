// The upgrade checks, in order, each with its answer.
#include "upgrade_admission.hpp"

#include "session_query.hpp"

namespace tidemark::translator {

// Decides on one upgrade request by a chain of checks in which the first failure returns its
// refusal, so the order settles which answer a client with several faults gets. The target is
// split at its first '?': the part before is compared with `path`, the part after is parsed only
// once all other checks have passed.
result<session_request, upgrade_refusal> admit_upgrade(const upgrade_request& request,
                                                       std::string_view path,
                                                       const access_tokens* tokens,
                                                       bool over_capacity) {
  if (over_capacity) {
    return fail(upgrade_refusal{503, "too many WebSocket connections", "too_many_connections"});
  }
  const auto question = request.target.find('?');
  const std::string_view target_path = request.target.substr(0, question);
  if (target_path != path) {
    return fail(upgrade_refusal{404, "no WebSocket endpoint at this path", "not_found"});
  }
  // Null `tokens` lets requests in without a token. A missing header, another scheme and an
  // unknown token all get the same 401.
  if (tokens != nullptr) {
    const auto token = request.authorization ? bearer_token(*request.authorization) : std::nullopt;
    if (!token || !tokens->accepts(*token)) {
      return fail(upgrade_refusal{401, "a valid access token is required", "unauthorized"});
    }
  }
  if (!request.is_upgrade) {
    return fail(upgrade_refusal{426, "expected a WebSocket upgrade request", "not_upgrade"});
  }
  const std::string_view query =
      question == std::string_view::npos ? std::string_view() : request.target.substr(question + 1);
  auto parsed = parse_session_query(query);
  if (!parsed) return fail(upgrade_refusal{400, std::move(parsed).error(), "bad_request"});
  return std::move(*parsed);
}

}  // namespace tidemark::translator
