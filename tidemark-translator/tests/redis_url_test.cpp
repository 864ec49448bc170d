// Redis URLs as the configuration accepts them, and the reasons for those it
// refuses; no reason ever repeats the URL.
#include "redis_url.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace tidemark::translator {
namespace {

TEST(ParseRedisUrl, AcceptedForms) {
  using transport = redis_endpoint::transport;
  struct row {
    const char* url;
    transport kind;
    std::string host;
    std::uint16_t port;
    std::string path;
    std::uint32_t db;
  };
  // A missing port becomes 6379 and a missing database 0, with or without a trailing slash. The
  // brackets around an IPv6 address are not part of the host. A unix URL leaves the host empty,
  // keeps the default port and takes the path as it stands, spaces included.
  const row rows[] = {
      {"redis://127.0.0.1:6380", transport::tcp, "127.0.0.1", 6380, "", 0},
      {"redis://cache.internal", transport::tcp, "cache.internal", 6379, "", 0},
      {"redis://cache.internal/", transport::tcp, "cache.internal", 6379, "", 0},
      {"redis://h:7000/15", transport::tcp, "h", 7000, "", 15},
      {"redis://[::1]:6390/2", transport::tcp, "::1", 6390, "", 2},
      {"redis://[::1]", transport::tcp, "::1", 6379, "", 0},
      {"redis://redis_primary.local:6379", transport::tcp, "redis_primary.local", 6379, "", 0},
      {"unix:///run/my redis/r.sock", transport::unix_socket, "", 6379, "/run/my redis/r.sock", 0},
      {"unix:///run/redis/redis.sock", transport::unix_socket, "", 6379, "/run/redis/redis.sock",
       0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.url);
    const auto parsed = parse_redis_url(r.url);
    // Stops here on a refusal, because the code below dereferences the result; the parser's reason
    // goes into the failure message.
    ASSERT_TRUE(parsed) << parsed.error();
    const auto& e = *parsed;
    EXPECT_EQ(e.kind, r.kind);
    EXPECT_EQ(e.host, r.host);
    EXPECT_EQ(e.port, r.port);
    EXPECT_EQ(e.path, r.path);
    EXPECT_EQ(e.db, r.db);
  }
}

TEST(ParseRedisUrl, RefusedForms) {
  const std::string user_info =
      "the URL must not contain user information (\"user:password@\"); the password comes from "
      "the environment variable TIDEMARK_REDIS_PASSWORD";
  const std::string bad_host =
      "the host must be a name, an IPv4 address or an IPv6 address in brackets";
  struct row {
    const char* url;
    std::string reason;
  };
  const row rows[] = {
      {"rediss://h:6379", "expected redis://host[:port][/db] or unix:///path/to/redis.sock"},
      {"h:6379", "expected redis://host[:port][/db] or unix:///path/to/redis.sock"},
      {"redis://:pw@h", user_info},
      {"redis://user:pw@h:1/0", user_info},
      {"unix://user:pw@/run/r.sock", user_info},
      {"redis://",
       "the URL has no host; expected redis://host[:port][/db] or "
       "unix:///path/to/redis.sock"},
      {"redis://:6379",
       "the URL has no host; expected redis://host[:port][/db] or "
       "unix:///path/to/redis.sock"},
      {"redis://h:", "empty port"},
      {"redis://h:0", "the port must be a number between 1 and 65535"},
      {"redis://h:65536", "the port must be a number between 1 and 65535"},
      {"redis://h:99999", "the port must be a number between 1 and 65535"},  // must not wrap
      {"redis://h:+1", "the port must be a number between 1 and 65535"},
      {"redis://[::1", "unclosed \"[\" in the host"},
      {"redis://[::1]x", "unexpected text after the host"},
      {"redis://cache internal:6379", bad_host},
      {"redis://[cache]:6379", bad_host},  // only an IPv6 address goes in brackets
      {"redis://[v1.x]", bad_host},
      {"redis://h%zz", bad_host},
      {"redis://h/x", "the database must be a number between 0 and 2147483647"},
      {"redis://h/2147483648", "the database must be a number between 0 and 2147483647"},
      {"redis://h/0/1", "the database must be a number between 0 and 2147483647"},
      {"redis://h?db=1", "the URL must not contain a query or a fragment"},
      {"redis://h/1#x", "the URL must not contain a query or a fragment"},
      {"unix://run/redis.sock",
       "a unix URL names an absolute path and no host; expected "
       "redis://host[:port][/db] or unix:///path/to/redis.sock"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.url);
    const auto parsed = parse_redis_url(r.url);
    ASSERT_FALSE(parsed);
    // The whole text is compared, not a part of it, so a reason that also quoted the URL, and with
    // it a password, would fail here.
    EXPECT_EQ(parsed.error(), r.reason);
  }
  // The path is the third slash plus 107 letters, 108 bytes in all and so the shortest one
  // refused. On Linux a socket address has 108 bytes for the path, including the closing zero
  // byte.
  const std::string long_path = "unix:///" + std::string(107, 'a');
  EXPECT_EQ(parse_redis_url(long_path).error(), "the socket path must be shorter than 108 bytes");
}

}  // namespace
}  // namespace tidemark::translator
