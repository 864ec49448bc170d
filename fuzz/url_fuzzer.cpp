// Fuzz target for the URL parsers. The upstream URL: the fragment and the user information
// spans lie inside the input where the parsers say, and cutting them away changes nothing
// parse_ws_url reads; an accepted endpoint has a request target with nothing in it that must
// be escaped and the Host header its host and port give; and a URL the configuration accepts
// (no user information, fragment or cursor parameter) still parses once attempt_url has added
// a cursor, to the same endpoint with the cursor as the last query parameter. The Redis URL:
// an accepted endpoint written back as a URL reads the same, and an error text never repeats
// the URL (its unusual bytes never show in the text).
#include <cctype>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "redis_url.hpp"
#include "upstream_url.hpp"

namespace {

using namespace tidemark::translator;

bool same_endpoint(const ws_endpoint& a, const ws_endpoint& b) {
  return a.tls == b.tls && a.host == b.host && a.port == b.port &&
         a.host_header == b.host_header && a.target == b.target &&
         a.host_is_address == b.host_is_address;
}

// Both refused, or both accepted with the same endpoint.
bool same_reading(std::string_view a, std::string_view b) {
  const auto ra = parse_ws_url(a);
  const auto rb = parse_ws_url(b);
  if (ra.has_value() != rb.has_value()) return false;
  return !ra || same_endpoint(*ra, *rb);
}

bool must_be_escaped(unsigned char c, bool in_query) {
  if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '#') return true;
  return in_query ? c == '\'' : c == '`' || c == '{' || c == '}';
}

void check_endpoint(std::string_view url, const ws_endpoint& ep) {
  std::string scheme(url.substr(0, url.find(':')));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  TIDEMARK_FUZZ_CHECK(ep.tls == (scheme == "wss"));
  TIDEMARK_FUZZ_CHECK(!ep.host.empty());
  const bool ipv6 = ep.host.find(':') != std::string::npos;
  TIDEMARK_FUZZ_CHECK(!ipv6 || ep.host_is_address);
  std::string host_header = ipv6 ? "[" + ep.host + "]" : ep.host;
  if (ep.port != (ep.tls ? 443 : 80)) host_header += ":" + std::to_string(ep.port);
  TIDEMARK_FUZZ_CHECK(ep.host_header == host_header);

  TIDEMARK_FUZZ_CHECK(ep.target.starts_with('/'));
  const std::size_t query = ep.target.find('?');
  for (std::size_t i = 0; i < ep.target.size(); ++i) {
    TIDEMARK_FUZZ_CHECK(!must_be_escaped(static_cast<unsigned char>(ep.target[i]), i > query));
  }
}

// What the configuration refuses besides what parse_ws_url does.
bool configuration_accepts(std::string_view url) {
  return !user_info_span(url) && !fragment_offset(url) && !has_cursor_parameter(url);
}

void check_ws_url(std::string_view url) {
  const auto fragment = fragment_offset(url);
  TIDEMARK_FUZZ_CHECK(fragment == (url.find('#') == std::string_view::npos
                                       ? std::nullopt
                                       : std::optional<std::size_t>(url.find('#'))));
  const std::string_view before_fragment = url.substr(0, fragment.value_or(url.size()));
  TIDEMARK_FUZZ_CHECK(same_reading(url, before_fragment));
  TIDEMARK_FUZZ_CHECK(has_cursor_parameter(url) == has_cursor_parameter(before_fragment));

  if (const auto span = user_info_span(url)) {
    const auto [begin, length] = *span;
    // After the first "://", up to the last "@" of the authority.
    TIDEMARK_FUZZ_CHECK(begin >= 3 && url.find(':') == begin - 3 &&
                        url.substr(begin - 3, 3) == "://");
    TIDEMARK_FUZZ_CHECK(begin + length < url.size() && url[begin + length] == '@');
    TIDEMARK_FUZZ_CHECK(url.substr(begin, length).find_first_of("/?#") == std::string_view::npos);
    const std::string without =
        std::string(url.substr(0, begin)) + std::string(url.substr(begin + length + 1));
    TIDEMARK_FUZZ_CHECK(same_reading(url, without));
  }

  const auto parsed = parse_ws_url(url);
  if (!parsed) {
    TIDEMARK_FUZZ_CHECK(!parsed.error().empty());
    return;
  }
  check_endpoint(url, *parsed);
  if (!configuration_accepts(url)) return;

  TIDEMARK_FUZZ_CHECK(attempt_url(url, std::nullopt) == url);
  const char separator = url.find('?') == std::string_view::npos ? '?' : '&';
  for (const std::int64_t cursor :
       {std::int64_t{0}, std::int64_t{42}, std::int64_t{-1},
        std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()}) {
    const std::string attempt = attempt_url(url, cursor);
    TIDEMARK_FUZZ_CHECK(has_cursor_parameter(attempt));
    const auto again = parse_ws_url(attempt);
    TIDEMARK_FUZZ_CHECK(again.has_value());
    ws_endpoint want = *parsed;
    want.target += separator + std::string("cursor=") + std::to_string(cursor);
    TIDEMARK_FUZZ_CHECK(same_endpoint(*again, want));
  }
}

bool same_endpoint(const redis_endpoint& a, const redis_endpoint& b) {
  return a.kind == b.kind && a.host == b.host && a.port == b.port && a.path == b.path &&
         a.db == b.db;
}

// A byte no fixed error text holds.
bool unusual(unsigned char c) {
  return c < 0x20 || c >= 0x7F || std::string_view("{}|~^`\\").find(static_cast<char>(c)) !=
                                      std::string_view::npos;
}

void check_redis_url(std::string_view url) {
  const auto parsed = parse_redis_url(url);
  if (!parsed) {
    TIDEMARK_FUZZ_CHECK(!parsed.error().empty());
    for (const char c : parsed.error()) TIDEMARK_FUZZ_CHECK(!unusual(static_cast<unsigned char>(c)));
    return;
  }
  const redis_endpoint& ep = *parsed;
  std::string written;
  if (ep.kind == redis_endpoint::transport::unix_socket) {
    TIDEMARK_FUZZ_CHECK(ep.path.starts_with('/') && ep.path.find('\0') == std::string::npos);
    written = "unix://" + ep.path;
  } else {
    TIDEMARK_FUZZ_CHECK(!ep.host.empty() && ep.port != 0 &&
                        ep.db <= static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()));
    const bool ipv6 = ep.host.find(':') != std::string::npos;
    written = "redis://" + (ipv6 ? "[" + ep.host + "]" : ep.host) + ":" + std::to_string(ep.port) +
              "/" + std::to_string(ep.db);
  }
  const auto again = parse_redis_url(written);
  TIDEMARK_FUZZ_CHECK(again && same_endpoint(*again, ep));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view url(reinterpret_cast<const char*>(data), size);
  check_ws_url(url);
  check_redis_url(url);
  return 0;
}
