// Boost.JSON writes the request, so a filter entry holding quotes,
// backslashes or control characters stays one string; Boost.URL encodes it
// into a query, so one holding "&", "=", "#" or "%" stays one parameter.
#include "session_request.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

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

result<std::string, std::string> session_request_url(std::string_view base,
                                                     const session_request& request) {
  auto parsed = boost::urls::parse_uri(base);
  if (!parsed) return fail("not a URL: " + parsed.error().message());
  boost::urls::url url = *parsed;
  auto params = url.params();
  if (request.cursor) params.append({"cursor", std::to_string(*request.cursor)});
  for (const auto& c : request.collections) params.append({"collection", c});
  for (const auto& d : request.dids) params.append({"did", d});
  for (const auto& k : request.kinds) params.append({"kind", k});
  return std::string(url.buffer());
}

}  // namespace tidemark::tail
