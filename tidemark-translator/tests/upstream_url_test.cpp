// The attempt URL with its cursor, the logged starting cursor, and ws/wss URL
// parsing, as tables of cases.
#include "upstream_url.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tidemark::translator {
namespace {

// The cursor is appended to the very end of the base, with "&" when the base holds a "?" anywhere
// and "?" otherwise. The base is not parsed first, so a "?" inside a fragment also selects "&",
// and the cursor then lands after the fragment.
TEST(AttemptUrl, AppendsTheCursorWithTheRightSeparator) {
  struct row {
    std::string_view base;
    // No value leaves the base unchanged, while 0 and negative numbers are real cursors and are
    // written out.
    std::optional<std::int64_t> cursor;
    std::string_view expected;
  };
  const row rows[] = {
      {"wss://h/xrpc/sub", std::nullopt, "wss://h/xrpc/sub"},
      {"wss://h/xrpc/sub", 42, "wss://h/xrpc/sub?cursor=42"},
      {"wss://h/xrpc/sub?a=1", 42, "wss://h/xrpc/sub?a=1&cursor=42"},
      {"wss://h/sub", -7, "wss://h/sub?cursor=-7"},
      {"ws://h/p#frag?x", 42, "ws://h/p#frag?x&cursor=42"},    // "?" only in the fragment
      {"ws://h/p?cursor=1", 2, "ws://h/p?cursor=1&cursor=2"},  // an old cursor stays
      {"ws://h/p?", 0, "ws://h/p?&cursor=0"},
      {"ws://h", std::numeric_limits<std::int64_t>::min(), "ws://h?cursor=-9223372036854775808"},
  };
  for (const auto& r : rows) {
    // The checks below don't stop the loop, so the trace tells which row failed.
    SCOPED_TRACE(r.base);
    EXPECT_EQ(attempt_url(r.base, r.cursor), r.expected);
  }
}

// A missing cursor has its own word, so it can't be confused with 0 or a negative cursor.
TEST(StartingCursorText, SomeOrNone) {
  EXPECT_EQ(starting_cursor_text(42), "Some(42)");
  EXPECT_EQ(starting_cursor_text(-7), "Some(-7)");
  EXPECT_EQ(starting_cursor_text(std::nullopt), "None");
}

TEST(UpstreamUrlParts, UserInfoAndFragment) {
  using span = std::pair<std::size_t, std::size_t>;
  struct row {
    std::string_view url;
    std::optional<span> user_info;
    // Offset of the "#" itself, so that everything before it is the URL without its fragment.
    std::optional<std::size_t> fragment;
  };
  // The authority ends at the first "/", "?" or "#", so an "@" after that point is ordinary text.
  const row rows[] = {
      {"wss://h/xrpc/sub?cursor=1", std::nullopt, std::nullopt},
      {"ws://user:pw@h/s", span{5, 7}, std::nullopt},
      {"ws://user@h", span{5, 4}, std::nullopt},
      {"ws://@h/", span{5, 0}, std::nullopt},
      {"ws://a@b@h:1?q", span{5, 3}, std::nullopt},      // up to the last "@"
      {"ws://h/p@q?r=s@t", std::nullopt, std::nullopt},  // "@" after the authority
      {"ws://h?x@y", std::nullopt, std::nullopt},
      {"ws:u:p@h", std::nullopt, std::nullopt},  // no authority without "//"
      {"u", std::nullopt, std::nullopt},
      {"ws://h/p#frag", std::nullopt, 8},
      {"ws://h#", std::nullopt, 6},
      {"ws://u@h/p?q#f?g", span{5, 1}, 12},
      {"ws://h#x@y/", std::nullopt, 6},  // "@" inside the fragment
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.url);
    EXPECT_EQ(user_info_span(r.url), r.user_info);
    EXPECT_EQ(fragment_offset(r.url), r.fragment);
  }
}

// The query is split at "&", and each name ends at its first literal "=" before it is
// percent-decoded. Thus "cur%73or" becomes "cursor" and matches, while "cursor%3D1" becomes the
// name "cursor=1" and does not.
TEST(UpstreamUrlParts, CursorParameter) {
  struct row {
    std::string_view url;
    // The name alone decides: an empty or absent value still counts. Case matters, and so does a
    // broken escape such as "%7".
    bool cursor;
  };
  const row rows[] = {
      {"ws://h/sub?cursor=1", true},
      {"ws://h/sub?a=b&cursor=", true},
      {"ws://h/sub?cursor", true},
      {"ws://h/sub?a&&cursor&b", true},
      {"ws://h/sub?%63%75%72%73%6F%72=1", true},  // decoded, either case of hex digit
      {"ws://h/sub?cur%73or", true},
      {"ws://h/sub", false},
      {"ws://h/cursor=1?cursor2=1", false},  // only the query counts, names compared whole
      {"ws://h/sub?xcursor=1&a=cursor&Cursor=1", false},
      {"ws://h/sub?cursor%3D1", false},  // an encoded "=" belongs to the name
      {"ws://h/sub?cur%7", false},
      {"ws://h/sub#?cursor=1", false},  // a "?" in the fragment starts no query
      {"ws://h/sub?a=1#&cursor=1", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.url);
    EXPECT_EQ(has_cursor_parameter(r.url), r.cursor);
  }
}

TEST(ParseWsUrl, ValidUrls) {
  struct row {
    std::string_view url;
    bool tls;
    // Lower case for ASCII letters and without the brackets of an IPv6 literal, which host_header
    // keeps.
    std::string_view host;
    std::uint16_t port;
    // The port is left out when it is the scheme's own default: 443 disappears for wss but stays
    // for ws.
    std::string_view host_header;
    // Path and query as sent in the request line: it starts with "/" even if the URL has no path,
    // and the fragment is dropped. Spaces, double quotes and non-ASCII bytes are escaped, as is
    // "'" in the query.
    std::string_view target;
    bool is_address;
  };
  const row rows[] = {
      {"ws://example.com", false, "example.com", 80, "example.com", "/", false},
      {"wss://example.com", true, "example.com", 443, "example.com", "/", false},
      {"wss://Example.COM:8443/xrpc/sub?cursor=5", true, "example.com", 8443, "example.com:8443",
       "/xrpc/sub?cursor=5", false},
      {"WS://h:80/a", false, "h", 80, "h", "/a", false},  // explicit default port
      {"ws://h:443/a", false, "h", 443, "h:443", "/a", false},
      {"wss://h:80", true, "h", 80, "h:80", "/", false},
      {"ws://h:/", false, "h", 80, "h", "/", false},  // empty port means the default
      {"ws://127.0.0.1:9000?x=1", false, "127.0.0.1", 9000, "127.0.0.1:9000", "/?x=1", true},
      {"ws://[::1]:9000/s", false, "::1", 9000, "[::1]:9000", "/s", true},
      {"wss://[2001:db8::1]/s", true, "2001:db8::1", 443, "[2001:db8::1]", "/s", true},
      {"ws://user:pw@h/s", false, "h", 80, "h", "/s", false},
      {"ws://h/s#frag?cursor=1", false, "h", 80, "h", "/s", false},
      {"ws://h/a b?q=\"x y\"", false, "h", 80, "h", "/a%20b?q=%22x%20y%22", false},
      {"ws://h?", false, "h", 80, "h", "/?", false},
      // Left as written, though a strict RFC 3986 parser refuses them.
      {"ws://h/a[1]|b^c/%zz?x={y}`'", false, "h", 80, "h", "/a[1]|b^c/%zz?x={y}`%27", false},
      {"ws://b\xC3\xBCro.example/\xC3\xBC", false, "b\xC3\xBCro.example", 80, "b\xC3\xBCro.example",
       "/%C3%BC", false},  // a non-ASCII name goes to the resolver as it is
      {"ws://[::ffff:192.0.2.1]/", false, "::ffff:192.0.2.1", 80, "[::ffff:192.0.2.1]", "/", true},
      {"ws://192.0.2.01/", false, "192.0.2.01", 80, "192.0.2.01", "/", false},  // not an address
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.url);
    const auto parsed = parse_ws_url(r.url);
    // This must stop the test, since the lines below dereference the result.
    ASSERT_TRUE(parsed) << parsed.error();
    const auto* ep = &*parsed;
    EXPECT_EQ(ep->tls, r.tls);
    EXPECT_EQ(ep->host, r.host);
    EXPECT_EQ(ep->port, r.port);
    EXPECT_EQ(ep->host_header, r.host_header);
    EXPECT_EQ(ep->target, r.target);
    EXPECT_EQ(ep->host_is_address, r.is_address);
  }
}

TEST(ParseWsUrl, RejectedUrls) {
  struct row {
    std::string_view url;
    // Compared as a whole, so rewording a message in the parser means changing it here too.
    std::string_view error;
  };
  // Text before the first ":" is taken as the scheme, hence `localhost` for "localhost:8080";
  // without a ":" the URL counts as relative. Ports are checked by value against 65535, so
  // "080000" fails as 80000. A line break in the host is refused rather than removed, because the
  // host also goes into the Host header.
  const row rows[] = {
      {"http://example.com/", "unsupported URL scheme `http`"},
      {"https://example.com/", "unsupported URL scheme `https`"},
      {"localhost:8080", "unsupported URL scheme `localhost`"},
      {"example.com/sub", "relative URL without a base"},
      {"", "relative URL without a base"},
      {"ws:example.com", "URL has no host"},
      {"ws:///path", "URL has no host"},
      {"wss://:443/path", "URL has no host"},
      {"ws://user@/path", "URL has no host"},
      {"ws://h:65536/", "invalid port number in URL"},
      {"ws://h:8o/", "invalid port number in URL"},
      {"ws://h:-1/", "invalid port number in URL"},
      {"ws://h:99999/", "invalid port number in URL"},  // must not wrap around to 34463
      {"ws://h:080000/", "invalid port number in URL"},
      {"ws://[::1/", "invalid IPv6 address in URL"},
      {"ws://[nothost]/", "invalid IPv6 address in URL"},
      {"ws://[::1]x/", "invalid IPv6 address in URL"},
      {"ws://[v1.x]/", "invalid IPv6 address in URL"},  // a future IP literal form
      {"ws://[::1%25eth0]/", "invalid IPv6 address in URL"},
      {"ws://[nothost]:8o/", "invalid IPv6 address in URL"},  // the host is judged first
      {"ws://h st/", "invalid character in URL host"},
      {"ws://h\r\nX-Injected: 1/", "invalid character in URL host"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.url);
    const auto parsed = parse_ws_url(r.url);
    // The error is read next and exists only when parsing failed, so a URL that parses ends the
    // test here.
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), r.error);
  }
}

}  // namespace
}  // namespace tidemark::translator
