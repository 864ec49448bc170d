// The upstream URL decisions, kept out of the network code: the URL of one
// connection attempt with its cursor, how the starting cursor is logged, and
// the parsing of a ws/wss URL into what the connection needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tidemark/result.hpp"

namespace tidemark::translator {

// The configured URL with "cursor=<n>" appended after "?" (or after "&" when
// the URL holds a "?" anywhere). The URL is not parsed for this: a cursor
// parameter already there would stay, which is why loading refuses one (see
// `has_cursor_parameter`). No cursor leaves the URL as it is.
std::string attempt_url(std::string_view upstream_url, std::optional<std::int64_t> cursor);

// How the starting cursor appears in the log: "Some(42)" or "None".
std::string starting_cursor_text(std::optional<std::int64_t> cursor);

// Where and how one WebSocket connection is made.
struct ws_endpoint {
  bool tls = false;              // "wss"
  std::string host;              // for the resolver and TLS, IPv6 without brackets
  std::uint16_t port = 0;        // explicit, else 80 for ws and 443 for wss
  std::string host_header;       // host as written, with ":port" when not the default
  std::string target;            // path and query, percent-encoded where needed; "/" at least
  bool host_is_address = false;  // an IP literal: no server name indication
};

// The span of the user information ("user:password" in
// "ws://user:password@host/") as an offset and a length, or none. The
// authority runs from "//" after the scheme to the first "/", "?" or "#",
// and everything up to its last "@" is user information, as in
// `parse_ws_url`.
std::optional<std::pair<std::size_t, std::size_t>> user_info_span(std::string_view url);

// The offset of the "#" that starts the fragment, or none. A "#" cannot stand
// anywhere else in a URL, so the first one starts it.
std::optional<std::size_t> fragment_offset(std::string_view url);

// Whether the query holds a parameter named exactly "cursor" once its name is
// percent-decoded ("cur%73or=1" is one, "xcursor=1" and "cursor" in the path
// are not). The query runs from the first "?" before the fragment to the
// fragment; parameters are separated by "&" and a name ends at "=".
bool has_cursor_parameter(std::string_view url);

// Parses a ws:// or wss:// URL. Any other scheme, a URL without a host, a
// host that is neither a name nor an IP address, or a bad port is an error
// text. User information is ignored and the fragment is not sent; what may
// not stand in a request target as it is (spaces, quotes, controls,
// non-ASCII bytes) is percent-encoded.
result<ws_endpoint, std::string> parse_ws_url(std::string_view url);

}  // namespace tidemark::translator
