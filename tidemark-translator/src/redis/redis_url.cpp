// Parsing of Redis URLs, strict so that a typing error shows at load time
// rather than as an endless reconnect.
#include "redis_url.hpp"

#include <sys/un.h>

#include <charconv>
#include <limits>

#include <boost/url/authority_view.hpp>

namespace tidemark::translator {
namespace {

namespace urls = boost::urls;

constexpr std::string_view expected_forms =
    "expected redis://host[:port][/db] or unix:///path/to/redis.sock";

// Fixed text that does not quote the URL, so a password typed into it is not repeated in the
// error.
constexpr std::string_view user_info_refused =
    "the URL must not contain user information (\"user:password@\"); the password comes from "
    "the environment variable TIDEMARK_REDIS_PASSWORD";

// A decimal of digits only, no sign, at most `max`.
bool read_decimal(std::string_view text, std::uint64_t max, std::uint64_t& out) {
  // Leading zeros pass, so "007" reads as 7. A number too large for 64 bits fails through ec
  // before the comparison with max. Callers must use out only after true, as a value above max has
  // already been stored there.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out <= max;
}

result<redis_endpoint, std::string> parse_tcp(std::string_view rest) {
  // Splits "cache:6380/2" into the authority "cache:6380" and the tail "/2". With no delimiter the
  // authority is everything and the tail is set to empty separately, because substr(npos) would
  // throw.
  const std::size_t authority_end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authority_end);
  std::string_view tail =
      authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  // Comes before the host and port are split, so that "user:secret@cache" gets this message and
  // not a complaint about its port.
  if (authority.find('@') != std::string_view::npos) return fail(std::string(user_info_refused));
  if (tail.find_first_of("?#") != std::string_view::npos) {
    return fail("the URL must not contain a query or a fragment");
  }

  redis_endpoint endpoint;
  std::string_view host_text;  // as written, with the brackets of an IPv6 address
  std::string_view port_text;
  // The colons inside an IPv6 address are not port separators, so the port is looked for only
  // after the bracket. "[::1]:6380" gives host_text "[::1]", the host "::1" and the port text
  // "6380".
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail("unclosed \"[\" in the host");
    host_text = authority.substr(0, close + 1);
    endpoint.host = std::string(authority.substr(1, close - 1));
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail("unexpected text after the host");
      port_text = after.substr(1);
      // "cache:" is refused here and in the branch below, so an empty port_text later on can only
      // mean that no colon was given.
      if (port_text.empty()) return fail("empty port");
    }
  } else {
    // The first colon ends the host. An IPv6 address without brackets therefore does not pass:
    // "fe80::1" splits into "fe80" and the port ":1", which is not a number.
    const std::size_t colon = authority.find(':');
    host_text = authority.substr(0, colon);
    endpoint.host = std::string(host_text);
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      if (port_text.empty()) return fail("empty port");
    }
  }
  if (endpoint.host.empty()) {
    return fail(std::string("the URL has no host; ") + std::string(expected_forms));
  }
  // Boost.URL judges the host as written, so that a host no resolver could
  // ever find shows here rather than as an endless reconnect.
  const auto host = urls::parse_authority(host_text);
  // The brackets stay in host_text because the authority syntax requires them around IPv6. That
  // syntax also admits a bracketed "future" address form, which parses but is refused here.
  if (!host || host->host_type() == urls::host_type::ipvfuture) {
    return fail("the host must be a name, an IPv4 address or an IPv6 address in brackets");
  }
  // Without a port the endpoint keeps its default. The bound of 65535 is what makes the narrowing
  // cast lossless.
  if (!port_text.empty()) {
    std::uint64_t port = 0;
    if (!read_decimal(port_text, 65535, port) || port == 0) {
      return fail("the port must be a number between 1 and 65535");
    }
    endpoint.port = static_cast<std::uint16_t>(port);
  }
  // Removes one slash only: "/2" selects database 2, "/" alone keeps the default, and "//2" or
  // "/2/" fail because a slash is not a digit.
  if (tail.starts_with('/')) tail.remove_prefix(1);
  if (!tail.empty()) {
    std::uint64_t db = 0;
    if (!read_decimal(tail, std::numeric_limits<std::int32_t>::max(), db)) {
      return fail("the database must be a number between 0 and 2147483647");
    }
    endpoint.db = static_cast<std::uint32_t>(db);
  }
  return endpoint;
}

result<redis_endpoint, std::string> parse_unix(std::string_view rest) {
  const std::size_t slash = rest.find('/');
  // Only the part before the first slash is searched, so an "@" within the socket path itself is
  // allowed.
  if (rest.substr(0, slash).find('@') != std::string_view::npos) {
    return fail(std::string(user_info_refused));
  }
  // Also catches a URL with no slash at all, where slash is npos.
  if (slash != 0) {
    return fail(std::string("a unix URL names an absolute path and no host; ") +
                std::string(expected_forms));
  }
  // The path is later copied as a C string, which would end at the NUL and name a different,
  // shorter path.
  if (rest.find('\0') != std::string_view::npos) {
    return fail("the socket path contains a NUL byte");
  }
  // Equal length is refused too, leaving one byte for the terminating NUL. connect_socket relies
  // on this: its strncpy would otherwise cut the path silently.
  if (rest.size() >= sizeof(sockaddr_un{}.sun_path)) {
    return fail("the socket path must be shorter than " +
                std::to_string(sizeof(sockaddr_un{}.sun_path)) + " bytes");
  }
  redis_endpoint endpoint;
  endpoint.kind = redis_endpoint::transport::unix_socket;
  endpoint.path = std::string(rest);
  return endpoint;
}

}  // namespace

result<redis_endpoint, std::string> parse_redis_url(std::string_view url) {
  constexpr std::string_view tcp_scheme = "redis://";
  constexpr std::string_view unix_scheme = "unix://";
  if (url.starts_with(tcp_scheme)) return parse_tcp(url.substr(tcp_scheme.size()));
  if (url.starts_with(unix_scheme)) return parse_unix(url.substr(unix_scheme.size()));
  return fail(std::string(expected_forms));
}

}  // namespace tidemark::translator
