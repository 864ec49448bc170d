// Boost.JSON writes the request, so a filter entry holding quotes,
// backslashes or control characters stays one string.
#include "session_request.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

namespace tidemark::tail {

namespace {

boost::json::array strings(const std::vector<std::string>& entries) {
  boost::json::array out;
  out.reserve(entries.size());
  for (const auto& entry : entries) out.emplace_back(entry);
  return out;
}

}  // namespace

std::string session_request_json(const session_request& request) {
  boost::json::object out;
  if (request.cursor) out["cursor"] = *request.cursor;
  if (!request.collections.empty()) out["collections"] = strings(request.collections);
  if (!request.dids.empty()) out["dids"] = strings(request.dids);
  if (!request.kinds.empty()) out["kinds"] = strings(request.kinds);
  return boost::json::serialize(out);
}

}  // namespace tidemark::tail
