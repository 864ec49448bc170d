// Where the Redis sink (and the tail tool) connect: a `redis://` or `unix://`
// URL read into its parts. A URL never carries a password: that comes from
// the environment, so a URL can be shown in a log line as it is.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tidemark/result.hpp"

namespace tidemark::translator {

// The environment variable that holds the Redis password, if any.
inline constexpr const char* redis_password_env = "TIDEMARK_REDIS_PASSWORD";

struct redis_endpoint {
  enum class transport { tcp, unix_socket };
  transport kind = transport::tcp;
  std::string host;           // tcp: a name or an address (IPv6 without brackets)
  std::uint16_t port = 6379;  // tcp
  std::string path;           // unix_socket
  std::uint32_t db = 0;       // selected after connecting when not 0
};

// Reads `redis://host[:port][/db]` (port 6379 when absent; an IPv6 address
// in brackets) or `unix:///absolute/path`. Anything else, a URL with user
// information, a query or a fragment, a host that is neither a name nor an
// IP address, a port outside 1..65535, a database number that is not a
// decimal below 2^31, or a socket path too long for a socket address, gives
// the reason as text (which never repeats the URL).
result<redis_endpoint, std::string> parse_redis_url(std::string_view url);

}  // namespace tidemark::translator
