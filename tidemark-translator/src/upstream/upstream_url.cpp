// URL building and parsing for the upstream connection. Plain functions so
// the rules are tested as tables, without sockets.
#include "upstream_url.hpp"

#include <algorithm>
#include <cctype>

#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>

namespace tidemark::translator {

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

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `text` with its "%XX" escapes decoded; a "%" not followed by two hex
// digits stays as it is, as a lenient server would read it.
std::string percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

bool has_cursor_parameter(std::string_view url) {
  url = url.substr(0, url.find('#'));
  const auto question = url.find('?');
  if (question == std::string_view::npos) return false;
  std::string_view query = url.substr(question + 1);
  for (;;) {
    const auto amp = query.find('&');
    const std::string_view parameter = query.substr(0, amp);
    if (percent_decoded(parameter.substr(0, parameter.find('='))) == "cursor") return true;
    if (amp == std::string_view::npos) return false;
    query.remove_prefix(amp + 1);
  }
}

namespace {

namespace urls = boost::urls;

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Bytes that cannot stand in an HTTP request target as they are. A "%"
// stays: the URL may hold escapes already.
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
    default:
      return false;
  }
}

// Escapes what `needs_escape` names. Boost.URL's encoder cannot do this: it
// always escapes "%" as well, which would double the escapes already there.
void append_escaped(std::string& out, std::string_view part, bool in_query) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (char ch : part) {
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

// A port of up to five digits, at most 65535; Boost.URL's own port number
// wraps around for some larger values instead of refusing them.
std::optional<std::uint16_t> read_port(std::string_view text) {
  if (text.empty() || text.size() > 5 ||
      text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  unsigned port = 0;
  for (char c : text) port = port * 10 + static_cast<unsigned>(c - '0');
  if (port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

}  // namespace

namespace {

// The host, port and Host header of `ep` from the URL's authority (user
// information already removed).
result<void, std::string> read_authority(std::string_view authority, std::uint16_t default_port,
                                         ws_endpoint& ep) {
  std::optional<std::string_view> port_text;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return fail("invalid IPv6 address in URL");
    const std::string_view literal = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail("invalid IPv6 address in URL");
      port_text = after.substr(1);
    }
    if (!urls::parse_ipv6_address(literal)) return fail("invalid IPv6 address in URL");
    ep.host = std::string(literal);
    ep.host_header = "[" + ep.host + "]";
    ep.host_is_address = true;
  } else {
    const auto port_colon = authority.find(':');
    const std::string_view host = authority.substr(0, port_colon);
    if (port_colon != std::string_view::npos) port_text = authority.substr(port_colon + 1);
    if (host.empty()) return fail("URL has no host");
    if (!std::all_of(host.begin(), host.end(),
                     [](char c) { return valid_host_char(static_cast<unsigned char>(c)); })) {
      return fail("invalid character in URL host");
    }
    ep.host = lower(host);
    ep.host_header = ep.host;
    ep.host_is_address = urls::parse_ipv4_address(ep.host).has_value();
  }

  ep.port = default_port;
  if (port_text && !port_text->empty()) {
    const auto port = read_port(*port_text);
    if (!port) return fail("invalid port number in URL");
    ep.port = *port;
  }
  if (ep.port != default_port) ep.host_header += ":" + std::to_string(ep.port);
  return {};
}

}  // namespace

// The split into scheme, authority, path, query and fragment is lenient, as
// the configured URL is typed by hand: spaces, quotes and non-ASCII bytes in
// the path and query are escaped rather than refused, which Boost.URL's
// RFC 3986 parser would not do. Boost.URL reads the IP literals of the host.
result<ws_endpoint, std::string> parse_ws_url(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return fail("relative URL without a base");
  const std::string scheme = lower(url.substr(0, colon));
  if (scheme != "ws" && scheme != "wss") {
    return fail("unsupported URL scheme `" + std::string(url.substr(0, colon)) + "`");
  }
  ws_endpoint ep;
  ep.tls = scheme == "wss";
  const std::uint16_t default_port = ep.tls ? 443 : 80;

  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return fail("URL has no host");
  rest.remove_prefix(2);

  const auto authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  rest = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }

  if (auto read = read_authority(authority, default_port, ep); !read) {
    return fail(std::move(read).error());
  }

  // What follows the authority: path, then "?query", then "#fragment".
  rest = rest.substr(0, rest.find('#'));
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
