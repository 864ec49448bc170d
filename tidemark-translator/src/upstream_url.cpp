// URL building and parsing for the upstream connection. Plain functions so
// the rules are tested as tables, without sockets.
#include "upstream_url.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

namespace tidemark::translator {

// Adds a cursor to an upstream URL, finds the user info and the fragment in a URL, and splits a ws
// or wss URL into the parts of a ws_endpoint. The functions share no state. Parsing narrows one
// view from left to right: scheme, authority, then path and query; the first part that fails ends
// it with an error text in the variant's string side. Path and query bytes go through
// append_escaped, while a host is checked and never escaped.
std::string attempt_url(std::string_view upstream_url, std::optional<std::int64_t> cursor) {
  std::string url(upstream_url);
  if (!cursor) return url;
  url += upstream_url.find('?') == std::string_view::npos ? '?' : '&';
  url += "cursor=";
  url += std::to_string(*cursor);
  return url;
}

std::string starting_cursor_text(std::optional<std::int64_t> cursor) {
  return cursor ? "Some(" + std::to_string(*cursor) + ")" : std::string("None");
}

std::optional<std::pair<std::size_t, std::size_t>> user_info_span(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || url.substr(colon + 1, 2) != "//") return std::nullopt;
  const std::size_t begin = colon + 3;
  // Without a delimiter, npos - begin still reaches past the end and substr clamps it to the rest
  // of the URL.
  const std::string_view authority = url.substr(begin, url.find_first_of("/?#", begin) - begin);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  return std::pair(begin, at);
}

std::optional<std::size_t> fragment_offset(std::string_view url) {
  const auto hash = url.find('#');
  if (hash == std::string_view::npos) return std::nullopt;
  return hash;
}

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Bytes that cannot stand in an HTTP request target as they are.
bool needs_escape(unsigned char c, bool in_query) {
  if (c <= 0x20 || c >= 0x7F) return true;
  switch (c) {
    case '"':
    case '<':
    case '>':
      return true;
    case '`':
    case '{':
    case '}':
      return !in_query;
    case '\'':
      return in_query;
    // '%' ends up here, so escapes already in the URL are kept, not doubled: "%20" stays "%20".
    default:
      return false;
  }
}

void append_escaped(std::string& out, std::string_view part, bool in_query) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (char ch : part) {
    // Where char is signed, byte 0xC3 would be negative and its shift would index outside `hex`;
    // as unsigned it gives "%C3".
    const auto c = static_cast<unsigned char>(ch);
    if (needs_escape(c, in_query)) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    } else {
      out += ch;
    }
  }
}

bool valid_host_char(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return c >= 0x80;  // non-ASCII names go to the resolver as is
  switch (c) {
    case '#':
    case '%':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return false;
    default:
      return true;
  }
}

bool is_ip_address(const std::string& host) {
  // Large enough for either family: 4 bytes for IPv4, 16 for IPv6.
  unsigned char buf[16];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

std::variant<ws_endpoint, std::string> parse_ws_url(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0)
    return std::string("relative URL without a base");
  const std::string scheme = lower(url.substr(0, colon));
  if (scheme != "ws" && scheme != "wss") {
    return "unsupported URL scheme `" + std::string(url.substr(0, colon)) + "`";
  }
  ws_endpoint ep;
  ep.tls = scheme == "wss";
  const std::uint16_t default_port = ep.tls ? 443 : 80;

  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return std::string("URL has no host");
  rest.remove_prefix(2);

  const auto authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  rest = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  // User info is dropped before the host and port are split, or the colon in "u:p@h" would be
  // taken for the port's.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }

  std::string_view host;
  std::string_view port_text;
  bool has_port = false;
  // Brackets come first because an IPv6 address holds colons itself. The host is stored without
  // them, as inet_pton needs it, and only host_header gets them back.
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::string("invalid IPv6 address in URL");
    host = authority.substr(1, close - 1);
    const auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::string("invalid IPv6 address in URL");
      has_port = true;
      port_text = after.substr(1);
    }
    ep.host = std::string(host);
    unsigned char buf[16];
    if (::inet_pton(AF_INET6, ep.host.c_str(), buf) != 1) {
      return std::string("invalid IPv6 address in URL");
    }
    ep.host_header = "[" + ep.host + "]";
  } else {
    // The first colon splits, so in "h:1:2" the port text is "1:2", which the digit check below
    // refuses.
    const auto port_colon = authority.find(':');
    host = authority.substr(0, port_colon);
    if (port_colon != std::string_view::npos) {
      has_port = true;
      port_text = authority.substr(port_colon + 1);
    }
    if (host.empty()) return std::string("URL has no host");
    if (!std::all_of(host.begin(), host.end(),
                     [](char c) { return valid_host_char(static_cast<unsigned char>(c)); })) {
      return std::string("invalid character in URL host");
    }
    ep.host = lower(host);
    ep.host_header = ep.host;
  }
  if (ep.host.empty()) return std::string("URL has no host");
  ep.host_is_address = is_ip_address(ep.host);

  ep.port = default_port;
  if (has_port && !port_text.empty()) {
    // At most five digits reach stoul, so it cannot throw; 65536 to 99999 are left for the range
    // check.
    if (port_text.size() > 5 || !std::all_of(port_text.begin(), port_text.end(),
                                             [](char c) { return c >= '0' && c <= '9'; })) {
      return std::string("invalid port number in URL");
    }
    const unsigned long port = std::stoul(std::string(port_text));
    if (port > 65535) return std::string("invalid port number in URL");
    ep.port = static_cast<std::uint16_t>(port);
  }
  // The header names the port only when it is not the scheme's default: ws on 443 gives "h:443",
  // wss on 443 just "h".
  if (ep.port != default_port) ep.host_header += ":" + std::to_string(ep.port);

  // What follows the authority: path, then "?query", then "#fragment".
  const auto fragment = rest.find('#');
  // The fragment is cut before the search for '?', so "/a#b?c" gives the target "/a" and no query.
  if (fragment != std::string_view::npos) rest = rest.substr(0, fragment);
  const auto question = rest.find('?');
  const std::string_view path = rest.substr(0, question);
  if (path.empty()) {
    ep.target = "/";
  } else {
    append_escaped(ep.target, path, false);
  }
  if (question != std::string_view::npos) {
    ep.target += '?';
    append_escaped(ep.target, rest.substr(question + 1), true);
  }
  return ep;
}

}  // namespace tidemark::translator
