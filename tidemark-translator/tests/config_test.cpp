// Tests of the command line and of configuration loading: defaults, kinds,
// file-order error reporting, and the texts of load errors.
#include "config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "service_error.hpp"
#include "support/temp_dir.hpp"
#include "support/test_certs.hpp"

namespace tidemark::translator {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* minimal = R"(
[translator]
upstream_url = "wss://relay.example/subscribe"
cursor_path = "/var/lib/tidemark/cursor"
ipc_socket_path = "/run/tidemark.sock"
)";

// The message of the error that `parse_config` throws for `text`.
std::string parse_error_of(const std::string& text) {
  try {
    parse_config(text);
  } catch (const service_error& e) {
    // A parse error carries its whole text in the message. EXPECT is used because GoogleTest's
    // ASSERT macros return without a value and do not compile in a function that returns a string.
    EXPECT_TRUE(e.causes().empty());
    return e.message();
  }
  // Reached when nothing was thrown. The failure is recorded and an empty string handed back, so
  // the caller can go on with its other rows.
  ADD_FAILURE() << "loaded without error:\n" << text;
  return {};
}

// A TLS certificate and its key, written as PEM files into `dir`.
struct testing_identity {
  std::filesystem::path cert;
  std::filesystem::path key;
  explicit testing_identity(const std::filesystem::path& dir)
      : cert(dir / "cert.pem"), key(dir / "key.pem") {
    // An existing directory is no error here and a missing one is made, so an identity can be
    // placed in a subdirectory of the test's own directory.
    std::filesystem::create_directories(dir);
    // Each object gets an identity issued for itself; the check of a mismatched pair relies on the
    // keys of two objects being different.
    const auto identity = testing::test_ca().issue("DNS:localhost");
    // Each stream is a temporary, closed at the end of its statement, so both files are complete
    // before a configuration naming them is loaded.
    std::ofstream(cert) << identity.cert_pem;
    std::ofstream(key) << identity.key_pem;
  }
};

TEST(ParseConfig, MinimalFileTakesEveryDefault) {
  const Config c = parse_config(minimal);
  EXPECT_EQ(c.logging.level, "info");
  EXPECT_EQ(c.logging.format, "pretty");
  EXPECT_EQ(c.translator.upstream.upstream_url, "wss://relay.example/subscribe");
  EXPECT_EQ(c.translator.upstream.cursor_path, "/var/lib/tidemark/cursor");
  EXPECT_EQ(c.translator.ipc.ipc_socket_path, "/run/tidemark.sock");
  // From here on the values are defaults, in the unit the key's name gives: the reconnect delay
  // runs from 500 ms to 30000 ms, and the idle timeout is 0, which turns that limit off.
  EXPECT_EQ(c.translator.upstream.cursor_flush_secs, 5u);
  EXPECT_EQ(c.translator.upstream.reconnect_min_delay_ms, 500u);
  EXPECT_EQ(c.translator.upstream.reconnect_max_delay_ms, 30000u);
  EXPECT_TRUE(c.translator.upstream.wanted_collections.empty());
  EXPECT_TRUE(c.translator.upstream.wanted_dids.empty());
  EXPECT_EQ(c.translator.upstream.upstream_idle_timeout_secs, 0u);
  EXPECT_EQ(c.translator.broadcast_buffer, 10000u);
  // 256 MiB, that is 268435456 bytes; the message limit below is 16 MiB, or 16777216 bytes.
  EXPECT_EQ(c.translator.broadcast_buffer_bytes, 256u << 20);
  EXPECT_EQ(c.translator.upstream.upstream_max_message_bytes, 16u << 20);
  EXPECT_EQ(c.translator.metrics.bind, "127.0.0.1:9001");
  EXPECT_FALSE(c.translator.metrics.extended);
}

TEST(ParseConfig, EveryKeySet) {
  // Several values sit at the edge of their range: 1 for the sizes, 3600 for the idle timeout, and
  // 9223372036854775807, the largest signed 64-bit integer, for the longest reconnect delay. The
  // cursor and socket paths must differ, since naming one file for both is refused.
  const Config c = parse_config(R"(
[logging]
level = "debug,tidemark_translator::upstream=trace"
format = "json"

[translator]
upstream_url = "ws://127.0.0.1:8080/x"
cursor_path = "cursor"
cursor_flush_secs = 0
reconnect_min_delay_ms = 1
reconnect_max_delay_ms = 9223372036854775807
wanted_collections = ["app.bsky.feed.post", "app.bsky.graph.*"]
wanted_dids = ["did:plc:abc", "did:web:example.com"]
ipc_socket_path = "sock"
broadcast_buffer = 1
broadcast_buffer_bytes = 1
upstream_max_message_bytes = 1
upstream_idle_timeout_secs = 3600

[translator.metrics]
bind = "localhost:0"
)");
  EXPECT_EQ(c.logging.level, "debug,tidemark_translator::upstream=trace");
  EXPECT_EQ(c.logging.format, "json");
  EXPECT_EQ(c.translator.upstream.cursor_flush_secs, 0u);
  EXPECT_EQ(c.translator.upstream.reconnect_min_delay_ms, 1u);
  EXPECT_EQ(c.translator.upstream.reconnect_max_delay_ms, 9223372036854775807u);
  EXPECT_EQ(c.translator.upstream.wanted_collections,
            (std::vector<std::string>{"app.bsky.feed.post", "app.bsky.graph.*"}));
  EXPECT_EQ(c.translator.upstream.wanted_dids,
            (std::vector<std::string>{"did:plc:abc", "did:web:example.com"}));
  // Ties the constant to the 3600 written above, so changing the limit in the code alone fails
  // here.
  EXPECT_EQ(c.translator.upstream.upstream_idle_timeout_secs, max_upstream_idle_timeout_secs);
  EXPECT_EQ(c.translator.broadcast_buffer, 1u);
  EXPECT_EQ(c.translator.broadcast_buffer_bytes, 1u);
  EXPECT_EQ(c.translator.upstream.upstream_max_message_bytes, 1u);
  EXPECT_EQ(c.translator.metrics.bind, "localhost:0");
}

TEST(ParseConfig, AcceptedVariants) {
  struct row {
    const char* name;
    std::string text;
    std::string bind;
    std::string format;
  };
  // A std::string, so the rows can put text in front of it as well as behind it.
  const std::string base = minimal;
  const row rows[] = {
      {"inline metrics table", R"(
[translator]
upstream_url = "u"
cursor_path = "c"
ipc_socket_path = "s"
metrics = { bind = "0.0.0.0:9100" }
)",
       "0.0.0.0:9100", "pretty"},
      {"empty metrics sub-table", base + "[translator.metrics]\n", "127.0.0.1:9001", "pretty"},
      {"metrics with only unknown keys", base + "[translator.metrics]\nport = 1\n",
       "127.0.0.1:9001", "pretty"},
      {"unknown keys everywhere",
       "top = 1\n[other]\nx = true\n[logging]\ncolour = 3\n" + base +
           "flush_secs = \"ignored\"\n[translator.metrics]\nBind = 7\n",
       "127.0.0.1:9001", "pretty"},
      {"keys match case exactly", base + "[translator.metrics]\nBIND = \"x:1\"\n", "127.0.0.1:9001",
       "pretty"},
      {"format in capitals is kept as written", "[logging]\nformat = \"JSON\"\n" + base,
       "127.0.0.1:9001", "JSON"},
      {"dotted keys", R"(
translator.upstream_url = "u"
translator.cursor_path = "c"
translator.ipc_socket_path = "s"
translator.metrics.bind = "h:2"
)",
       "h:2", "pretty"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // The catch keeps a row that fails to load from ending the test, so the later rows still run.
    try {
      const Config c = parse_config(r.text);
      EXPECT_EQ(c.translator.metrics.bind, r.bind);
      EXPECT_EQ(c.logging.format, r.format);
    } catch (const service_error& e) {
      ADD_FAILURE() << e.message();
    }
  }
}

TEST(ParseConfig, ExtendedMetricsSwitch) {
  struct row {
    const char* name;
    std::string tail;  // appended to the minimal file
    bool extended;
  };
  // The minimal file ends inside [translator], so the inline `metrics` row needs no header. The
  // last row sets the same key under [logging], where it must have no effect.
  const row rows[] = {
      {"sub-table", "[translator.metrics]\nextended = true\n", true},
      {"inline table beside bind", "metrics = { bind = \"h:1\", extended = true }\n", true},
      {"explicitly off", "[translator.metrics]\nextended = false\n", false},
      {"only in another table", "[logging]\nextended = true\n", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(parse_config(std::string(minimal) + r.tail).translator.metrics.extended, r.extended);
  }
}

TEST(ParseConfig, EmptyWantedCollectionsLoads) {
  // An empty array gives the same result as leaving the key out, while an empty string as an entry
  // of the array is refused, as the next test shows.
  const Config c = parse_config(std::string(minimal) + "wanted_collections = []\n");
  EXPECT_TRUE(c.translator.upstream.wanted_collections.empty());
}

// Each row adds one bad line to a file that otherwise loads, so the error can come from that line
// alone. A collection may end in ".*" after a name, as "app.bsky.graph.*" does; "app.*.post",
// "app.bsky.graph*" and ".*" are refused, and a DID needs more than the bare "did:".
TEST(ParseConfig, RejectedValuesNameTheKeyAndKind) {
  struct row {
    const char* name;
    std::string line;  // appended to the minimal file's [translator] table
    std::string reason;
  };
  // Kind and range are told apart: -1 is an integer and so an "invalid value", while 5.0 is an
  // "invalid type" although it is whole, because floats are not converted. Upper bounds are probed
  // one past the limit, such as 16777217 for a capacity of at most 16777216. For lists the message
  // speaks of an element, unless the list itself has the wrong kind.
  const row rows[] = {
      {"negative", "cursor_flush_secs = -1",
       "invalid value for `cursor_flush_secs`: expected a non-negative integer, found -1"},
      {"float", "cursor_flush_secs = 5.5",
       "invalid type for `cursor_flush_secs`: expected a non-negative integer, found a "
       "floating-point number"},
      {"whole float", "reconnect_min_delay_ms = 5.0",
       "invalid type for `reconnect_min_delay_ms`: expected a non-negative integer, found a "
       "floating-point number"},
      {"digits in a string", "reconnect_max_delay_ms = \"5\"",
       "invalid type for `reconnect_max_delay_ms`: expected a non-negative integer, found a "
       "string"},
      {"boolean", "broadcast_buffer = true",
       "invalid type for `broadcast_buffer`: expected a non-negative integer, found a boolean"},
      {"mixed array", "wanted_collections = [\"a\", 1]",
       "invalid type for an element of `wanted_collections`: expected a string, found an "
       "integer"},
      {"not an array", "wanted_collections = \"a\"",
       "invalid type for `wanted_collections`: expected an array of strings, found a string"},
      {"metrics not a table", "metrics = \"127.0.0.1:1\"",
       "invalid type for `metrics`: expected a table, found a string"},
      {"bind not a string", "metrics = { bind = 9001 }",
       "invalid type for `bind`: expected a string, found an integer"},
      {"extended as a string", "metrics = { extended = \"true\" }",
       "invalid type for `extended`: expected a boolean, found a string"},
      {"extended as a number", "metrics = { extended = 1 }",
       "invalid type for `extended`: expected a boolean, found an integer"},
      {"zero bus capacity", "broadcast_buffer = 0",
       "invalid value for `broadcast_buffer`: the event bus capacity must be between 1 and "
       "16777216, found 0"},
      {"bus capacity one past the bound", "broadcast_buffer = 16777217",
       "invalid value for `broadcast_buffer`: the event bus capacity must be between 1 and "
       "16777216, found 16777217"},
      {"bus capacity that cannot be allocated", "broadcast_buffer = 9223372036854775807",
       "invalid value for `broadcast_buffer`: the event bus capacity must be between 1 and "
       "16777216, found 9223372036854775807"},
      {"zero byte budget", "broadcast_buffer_bytes = 0",
       "invalid value for `broadcast_buffer_bytes`: expected a number of bytes between 1 and "
       "68719476736, found 0"},
      {"byte budget past 64 GiB", "broadcast_buffer_bytes = 68719476737",
       "invalid value for `broadcast_buffer_bytes`: expected a number of bytes between 1 and "
       "68719476736, found 68719476737"},
      {"byte budget of the wrong kind", "broadcast_buffer_bytes = \"1GiB\"",
       "invalid type for `broadcast_buffer_bytes`: expected a non-negative integer, found a "
       "string"},
      {"zero message limit", "upstream_max_message_bytes = 0",
       "invalid value for `upstream_max_message_bytes`: expected a number of bytes between 1 "
       "and 1073741824, found 0"},
      {"message limit past 1 GiB", "upstream_max_message_bytes = 1073741825",
       "invalid value for `upstream_max_message_bytes`: expected a number of bytes between 1 "
       "and 1073741824, found 1073741825"},
      {"negative message limit", "upstream_max_message_bytes = -1",
       "invalid value for `upstream_max_message_bytes`: expected a non-negative integer, found "
       "-1"},
      {"empty collection", R"(wanted_collections = ["app.bsky.feed.post", ""])",
       R"(invalid value for an element of `wanted_collections`: an entry is empty, found "")"},
      {"wildcard inside a collection", R"(wanted_collections = ["app.*.post"])",
       "invalid value for an element of `wanted_collections`: \"*\" may only end an entry, "
       "right after a \".\" (as in \"app.bsky.graph.*\"), found \"app.*.post\""},
      {"wildcard without its dot", R"(wanted_collections = ["app.bsky.graph*"])",
       "invalid value for an element of `wanted_collections`: \"*\" may only end an entry, "
       "right after a \".\" (as in \"app.bsky.graph.*\"), found \"app.bsky.graph*\""},
      {"wildcard of nothing", R"(wanted_collections = [".*"])",
       "invalid value for an element of `wanted_collections`: a wildcard needs the start of a "
       "collection name before \".*\", found \".*\""},
      {"not a DID", R"(wanted_dids = ["did:plc:a", "plc:b"])",
       "invalid value for an element of `wanted_dids`: expected a DID beginning with \"did:\", "
       "found \"plc:b\""},
      {"DID without a method", R"(wanted_dids = ["did:"])",
       "invalid value for an element of `wanted_dids`: expected a DID beginning with \"did:\", "
       "found \"did:\""},
      {"DIDs not an array", R"(wanted_dids = "did:plc:a")",
       "invalid type for `wanted_dids`: expected an array of strings, found a string"},
      {"DID of the wrong kind", "wanted_dids = [7]",
       "invalid type for an element of `wanted_dids`: expected a string, found an integer"},
      {"idle timeout past an hour", "upstream_idle_timeout_secs = 3601",
       "invalid value for `upstream_idle_timeout_secs`: expected a number of seconds up to "
       "3600 (0 turns the limit off), found 3601"},
      {"negative idle timeout", "upstream_idle_timeout_secs = -5",
       "invalid value for `upstream_idle_timeout_secs`: expected a non-negative integer, found "
       "-5"},
      {"idle timeout as a float", "upstream_idle_timeout_secs = 1.5",
       "invalid type for `upstream_idle_timeout_secs`: expected a non-negative integer, found a "
       "floating-point number"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string message = parse_error_of(std::string(minimal) + r.line + "\n");
    EXPECT_THAT(message, StartsWith("TOML parse error at line 6, column "));
    // The source line is quoted as it was written, behind its number, and the reason has to be the
    // last line of the message.
    EXPECT_THAT(message, HasSubstr("\n6 | " + r.line + "\n"));
    EXPECT_THAT(message, ::testing::EndsWith("\n" + r.reason));
  }
}

// A refused entry of a list is marked where it stands, not at the list.
TEST(ParseConfig, RefusedListEntryIsMarkedInPlace) {
  const std::string line = R"(wanted_dids = ["did:plc:a", "did:plc:b", "at://x"])";
  const std::string message = parse_error_of(std::string(minimal) + line + "\n");
  // Computed rather than written out: the third entry starts at offset 41, so at column 42.
  const std::size_t column = line.find("\"at://x\"") + 1;
  EXPECT_THAT(message,
              StartsWith("TOML parse error at line 6, column " + std::to_string(column) + "\n"));
  EXPECT_THAT(message, HasSubstr("\n  | " + std::string(column - 1, ' ') + "^^^^^^^^\n"));
}

TEST(ParseConfig, SizesAtTheirBoundsLoad) {
  // The largest values accepted: 2^24 events, 64 GiB and 1 GiB. Together with the rows above that
  // refuse one more of each, this fixes the bounds as inclusive.
  const Config c = parse_config(std::string(minimal) +
                                "broadcast_buffer = 16777216\n"
                                "broadcast_buffer_bytes = 68719476736\n"
                                "upstream_max_message_bytes = 1073741824\n");
  // Comparing with the named constants keeps them equal to the numbers in the text.
  EXPECT_EQ(c.translator.broadcast_buffer, max_broadcast_buffer);
  EXPECT_EQ(c.translator.broadcast_buffer_bytes, max_broadcast_buffer_bytes);
  EXPECT_EQ(c.translator.upstream.upstream_max_message_bytes, max_upstream_message_bytes);
}

// A [translator] table with the three required keys as given.
std::string translator_with(const std::string& url, const std::string& cursor,
                            const std::string& socket) {
  return "[translator]\nupstream_url = \"" + url + "\"\ncursor_path = \"" + cursor +
         "\"\nipc_socket_path = \"" + socket + "\"\n";
}

TEST(ParseConfig, UpstreamUrlWithoutCredentialsFragmentOrCursor) {
  constexpr std::string_view user_info =
      "invalid value for `upstream_url`: the URL must not contain user information "
      "(\"user:password@\"); it is never sent upstream and the URL is written to the log";
  constexpr std::string_view fragment =
      "invalid value for `upstream_url`: the URL must not contain a fragment (\"#...\"); the "
      "cursor would be appended inside it and never sent";
  constexpr std::string_view cursor =
      "invalid value for `upstream_url`: the URL must not contain a `cursor` query parameter; "
      "the service adds it itself to resume where it stopped";
  struct row {
    std::string url;
    std::string_view reason;  // empty: loads
  };
  // User information is looked for in front of the path, query and fragment and runs to the last
  // "@" there, so "a:b@c@h:443" has some and "h/a@b" has none. When several faults meet,
  // credentials are reported before a fragment, and a fragment before a cursor. A parameter counts
  // as `cursor` by its whole, decoded, case-sensitive name: "cur%73or" is one, while "xcursor",
  // "Cursor" and "cursor%" are not.
  const row rows[] = {
      {"wss://relay.example/xrpc/sub", ""},
      {"ws://h/a@b?c=d@e", ""},  // "@" in the path and the query is no user information
      {"not a url at all", ""},  // well-formedness is the session's business
      {"ws://user:pw@h/sub", user_info},
      {"ws://user@h/sub", user_info},
      {"ws://@h/sub", user_info},  // empty user information is still there
      {"wss://a:b@c@h:443", user_info},
      {"ws://h/sub#frag", fragment},
      {"ws://h/sub#", fragment},  // an empty fragment swallows the cursor too
      {"ws://h#x?cursor=1", fragment},
      {"ws://u:p@h/#f", user_info},  // the credentials are reported first
      {"ws://h/sub?cursor=5", cursor},
      {"ws://h/sub?a=1&cursor=", cursor},
      {"ws://h/sub?a=1&cursor", cursor},      // a name without a value is a parameter too
      {"ws://h/sub?cur%73or=5&a=1", cursor},  // the name is compared decoded
      {"ws://h/sub?cursor=5#f", fragment},    // the fragment is reported first
      {"ws://h/cursor=1/sub?xcursor=2&cursors=3&a=cursor&Cursor=4&cursor%=5", ""},
      {"ws://h/sub?a=1#cursor=2", fragment},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.url);
    const std::string text = translator_with(r.url, "c", "s");
    // An empty reason marks a URL that must load, and it must come back as written, without
    // normalisation.
    if (r.reason.empty()) {
      EXPECT_EQ(parse_config(text).translator.upstream.upstream_url, r.url);
      continue;
    }
    const std::string message = parse_error_of(text);
    // The key, the equals sign and the blanks take 15 characters, so the opening quote of the
    // value is at column 16.
    EXPECT_THAT(message, StartsWith("TOML parse error at line 2, column 16\n"));
    EXPECT_THAT(message, ::testing::EndsWith(std::string("\n") + std::string(r.reason)));
  }
}

TEST(ParseConfig, CredentialsNeverReachTheMessage) {
  // The refused URL itself: the line is quoted with the user information
  // masked and the marker still under the whole value.
  EXPECT_EQ(parse_error_of(translator_with("ws://alice:s3cret@h:1/x", "c", "s")),
            "TOML parse error at line 2, column 16\n"
            "  |\n"
            "2 | upstream_url = \"ws://***@h:1/x\"\n"
            "  |                ^^^^^^^^^^^^^^^^\n"
            "invalid value for `upstream_url`: the URL must not contain user information "
            "(\"user:password@\"); it is never sent upstream and the URL is written to the log");

  // Any other error whose quoted line holds credentials masks them as well,
  // and the marker moves with the shortened line.
  struct row {
    std::string text;
    std::string quoted;
    std::string marker;
  };
  // In the first row the mask is three characters shorter than "bob:pw", so the marker under
  // "junk" moves from column 34 to 31. The second row has credentials before and after the bad
  // `bind`, in keys the loader does not know. In the third the first "@" is written as an escape;
  // the user information runs to the last "@" of the decoded value, so "ss" is masked too.
  const row rows[] = {
      {"[translator]\nupstream_url = \"wss://bob:pw@h/\" junk\n",
       "2 | upstream_url = \"wss://***@h/\" junk", "  | " + std::string(30, ' ') + "^"},
      {"[translator]\nmetrics = { a = 'ws://u:p@h', bind = 5, c = 'ws://v:q@h' }\n",
       "2 | metrics = { a = 'ws://***@h', bind = 5, c = 'ws://***@h' }",
       "  | " + std::string(37, ' ') + "^"},
      {"[translator]\nupstream_url = \"ws://u:p\\u0040ss@h/#f\"\n",
       "2 | upstream_url = \"ws://***@h/#f\"", "  |                ^^^^^^^^^^^^^^^"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    const std::string message = parse_error_of(r.text);
    // Pieces of the credentials above, among them "0040ss", which would show up if the escaped
    // form were quoted unmasked.
    for (const char* secret : {"bob", "pw", "u:p", "v:q", "0040ss"}) {
      EXPECT_THAT(message, ::testing::Not(HasSubstr(secret)));
    }
    // Quoted line and marker are compared as one piece, so the marker must directly follow the
    // line it points into.
    EXPECT_THAT(message, HasSubstr("\n" + r.quoted + "\n" + r.marker + "\n"));
  }
}

TEST(ParseConfig, CursorPathWithNulIsRefused) {
  // The escape for NUL reaches the TOML parser as text, so the NUL first exists in the decoded
  // value. Two required keys are absent as well, but they are not what is reported, because a bad
  // value goes before a missing key.
  const std::string message =
      parse_error_of("[translator]\ncursor_path = \"state/cur\\u0000sor\"\n");
  EXPECT_THAT(message, StartsWith("TOML parse error at line 2, column 15\n"));
  EXPECT_THAT(message, ::testing::EndsWith(
                           "\ninvalid value for `cursor_path`: the path contains a NUL byte"));
}

TEST(ParseConfig, SocketMustNotBeTheCursorOrItsTemporaryFile) {
  struct row {
    std::string cursor;
    std::string socket;
    std::string_view reason;  // empty: loads
  };
  constexpr std::string_view same = "`ipc_socket_path` and `cursor_path` name the same file";
  // Spelling does not hide a clash: doubled slashes, "." and ".." make no difference. The
  // temporary file is the cursor's path with ".tmp" added at the end, not put in place of an
  // extension, so "cursor.tmp" has "cursor.tmp.tmp". A shared beginning, as with "cursor.sock", is
  // no clash.
  const row rows[] = {
      {"/run/t/cursor", "/run/t/events.sock", ""},
      {"/run/t/cursor", "/run/t/cursor.sock", ""},
      {"cursor", "/cursor", ""},  // different directories unless the test runs in "/"
      {"/run/t/cursor", "/run/t/cursor", same},
      {"/run/t/./cursor", "/run/t//cursor", same},
      {"/run/x/../t/cursor", "/run/t/cursor", same},
      {"state/cursor", "./state/cursor", same},
      {"/run/t/cursor", "/run/t/cursor.tmp",
       "`ipc_socket_path` names the cursor's temporary file /run/t/cursor.tmp"},
      {"cursor", "cursor.tmp", "`ipc_socket_path` names the cursor's temporary file cursor.tmp"},
      {"/run/t/cursor.tmp", "/run/t/cursor.tmp.tmp",
       "`ipc_socket_path` names the cursor's temporary file /run/t/cursor.tmp.tmp"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.cursor + " / " + r.socket);
    // Either order in the file: the key that comes second is the one marked.
    const std::string cursor_line = "cursor_path = \"" + r.cursor + "\"\n";
    const std::string socket_line = "ipc_socket_path = \"" + r.socket + "\"\n";
    for (const bool socket_last : {true, false}) {
      const std::string text =
          "[translator]\nupstream_url = \"u\"\n" +
          (socket_last ? cursor_line + socket_line : socket_line + cursor_line);
      if (r.reason.empty()) {
        EXPECT_NO_THROW(parse_config(text));
        continue;
      }
      // The key named in the message changes with the order, while the reason after it stays the
      // same.
      const std::string key = socket_last ? "ipc_socket_path" : "cursor_path";
      const std::string message = parse_error_of(text);
      EXPECT_THAT(message, StartsWith("TOML parse error at line 4, column "));
      EXPECT_THAT(message, ::testing::EndsWith("\ninvalid value for `" + key +
                                               "`: " + std::string(r.reason)));
    }
  }
}

// A directory reached through a symbolic link is still the same directory:
// the socket is refused there as it is when the paths are written alike,
// while a parent that does not exist yet hides nothing (the cursor store
// creates it later).
TEST(ParseConfig, SocketIsComparedWithTheCursorThroughExistingDirectories) {
  testing::temp_dir dir;
  std::filesystem::create_directory(dir / "real");
  // A relative link target is resolved from the directory that holds the link, not from the
  // working directory, so `alias` leads to `real` beside it.
  std::filesystem::create_directory_symlink("real", dir / "alias");
  std::filesystem::create_directories(dir / "deep" / "inner");
  // With `jump` leading to deep/inner, "jump/.." is `deep` for the kernel, while striking
  // "jump/.." from the text would leave the test directory itself. The last row tells the two
  // apart.
  std::filesystem::create_directory_symlink("deep/inner", dir / "jump");
  const auto at = [&dir](const char* rel) { return (dir / rel).string(); };
  struct row {
    std::string cursor;
    std::string socket;
    std::string reason;  // empty: loads
  };
  const std::string same = "`ipc_socket_path` and `cursor_path` name the same file";
  const std::string temp = "`ipc_socket_path` names the cursor's temporary file ";
  // Directories are resolved for the comparison, but the reason names the temporary file by the
  // cursor's path as configured: with the socket at alias/./cursor.tmp it speaks of
  // real/cursor.tmp. The directory "missing" does not exist, so it cannot be another name for
  // `real`, and that row loads.
  const row rows[] = {
      {at("real/cursor"), at("alias/cursor"), same},
      {at("alias/cursor"), at("real/cursor"), same},
      {at("real/cursor"), at("alias/./cursor.tmp"), temp + at("real/cursor.tmp")},
      {at("alias/cursor.tmp"), at("real/cursor.tmp.tmp"), temp + at("alias/cursor.tmp.tmp")},
      {at("real/cursor"), at("alias/events.sock"), ""},
      {at("real/cursor"), at("alias/cursor/"), ""},  // a directory, never bound
      {at("missing/cursor"), at("alias/cursor"), ""},
      // ".." after a link leads where the kernel goes, not where the text does.
      {at("deep/cursor"), at("jump/../cursor"), same},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.cursor + " / " + r.socket);
    const std::string text = translator_with("u", r.cursor, r.socket);
    if (r.reason.empty()) {
      EXPECT_NO_THROW(parse_config(text));
      continue;
    }
    const std::string message = parse_error_of(text);
    EXPECT_THAT(message, StartsWith("TOML parse error at line 4, column 19\n"));
    EXPECT_THAT(message, ::testing::EndsWith("\ninvalid value for `ipc_socket_path`: " + r.reason));
  }
}

TEST(ParseConfig, ErrorQuotesTheLineAndMarksTheValue) {
  // The whole message, compared exactly: the position, an empty gutter line, the quoted line,
  // three carets under "5.0", then the reason with no line break after it. The text before the
  // value is 20 characters long, so the value starts at column 21.
  EXPECT_EQ(parse_error_of(std::string(minimal) + "cursor_flush_secs = 5.0\n"),
            "TOML parse error at line 6, column 21\n"
            "  |\n"
            "6 | cursor_flush_secs = 5.0\n"
            "  |                     ^^^\n"
            "invalid type for `cursor_flush_secs`: expected a non-negative integer, found a "
            "floating-point number");
}

TEST(ParseConfig, FirstBadValueInFileOrderIsReported) {
  // Alphabetical order would report `broadcast_buffer` or `bind` first.
  const std::string message = parse_error_of(R"(
[translator]
upstream_url = 1
broadcast_buffer = -3
metrics = { bind = 2 }
)");
  EXPECT_THAT(message, HasSubstr("invalid type for `upstream_url`"));

  // A bad value wins over a missing key of the same table.
  EXPECT_THAT(parse_error_of("[translator]\nreconnect_min_delay_ms = -1\n"),
              HasSubstr("invalid value for `reconnect_min_delay_ms`"));

  // A table written earlier in the file is read first.
  EXPECT_THAT(parse_error_of("[logging]\nlevel = 3\n[translator]\n"),
              HasSubstr("invalid type for `level`"));
  // With the tables swapped, [translator] is finished first, and its missing key ends loading
  // before the bad `level` is reported.
  EXPECT_THAT(parse_error_of("[translator]\n[logging]\nlevel = 3\n"),
              HasSubstr("missing field `upstream_url`"));
}

TEST(ParseConfig, MissingKeysInFixedOrder) {
  struct row {
    const char* text;
    const char* missing;
  };
  // An empty [translator] lacks three keys, and the URL is the one named. A lone
  // [translator.metrics] header brings `translator` into being, so the last row misses the URL and
  // not the table.
  const row rows[] = {
      {"", "translator"},
      {"[logging]\nlevel = \"info\"\n", "translator"},
      {"[translator]\n", "upstream_url"},
      {"[translator]\nipc_socket_path = \"s\"\ncursor_path = \"c\"\n", "upstream_url"},
      {"[translator]\nipc_socket_path = \"s\"\nupstream_url = \"u\"\n", "cursor_path"},
      {"[translator]\nupstream_url = \"u\"\ncursor_path = \"c\"\n", "ipc_socket_path"},
      {"[translator.metrics]\n", "upstream_url"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_THAT(parse_error_of(r.text),
                ::testing::EndsWith(std::string("missing field `") + r.missing + "`"));
  }
  // Without a table there is no place to point at, so the message has no position and no quoted
  // line. In the next check the header of the incomplete table is marked, twelve carets under its
  // twelve characters.
  EXPECT_EQ(parse_error_of(""), "missing field `translator`");
  EXPECT_EQ(parse_error_of("[translator]\n"),
            "TOML parse error at line 1, column 1\n"
            "  |\n"
            "1 | [translator]\n"
            "  | ^^^^^^^^^^^^\n"
            "missing field `upstream_url`");
}

TEST(ParseConfig, SyntaxErrorsPointIntoTheFile) {
  const char* texts[] = {
      "[translator]\nupstream_url = \"a\"\nupstream_url = \"b\"\n",  // repeated key
      "[translator]\nupstream_url = \n",                             // missing value
      "[translator\n",                                               // unclosed header
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    const std::string message = parse_error_of(text);
    // These texts break TOML's own grammar, so the wording of the reason is left open: the pattern
    // asks for a position, the quoted line behind a one-digit number, at least one caret and some
    // text after it.
    EXPECT_THAT(message, ::testing::MatchesRegex("TOML parse error at line [0-9]+, column "
                                                 "[0-9]+\n  \\|\n[0-9] \\| .*\n  \\| *\\^+\n.+"));
  }
}

// A directory made by the constructor and removed with its contents by the destructor. Names from
// path() and write() lead to something only while the object lives, so a test keeps it in scope
// until loading is over.
class temp_dir {
 public:
  temp_dir() {
    // mkdtemp replaces the six X in this buffer with characters it picks, so the pattern has to be
    // a writable string and not a literal.
    std::string pattern = (std::filesystem::temp_directory_path() / "config_test.XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~temp_dir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }
  std::string write(const std::string& name, const std::string& content) const {
    const auto file = path_ / name;
    // The temporary stream closes the file at the end of the statement, before the name is handed
    // out. Binary mode writes the bytes as given, including those that are not valid UTF-8.
    std::ofstream(file, std::ios::binary) << content;
    return file.string();
  }

 private:
  std::filesystem::path path_;
};

// The report `load_config` throws for `path`.
std::string load_report(const std::string& path) {
  // Unlike parse_error_of this returns report(), which puts the cause under the message after
  // "Caused by:", indented by four blanks.
  try {
    load_config(path);
  } catch (const service_error& e) {
    return e.report();
  }
  ADD_FAILURE() << "loaded " << path;
  return {};
}

TEST(LoadConfig, ReadsTheFile) {
  temp_dir dir;
  // Covers the way from disk to settings with one value; the others are checked through
  // parse_config on the same text.
  const Config c = load_config(dir.write("ok.toml", minimal));
  EXPECT_EQ(c.translator.upstream.upstream_url, "wss://relay.example/subscribe");
}

TEST(LoadConfig, ErrorsNameThePathAndTheCause) {
  temp_dir dir;
  // The directory is new and empty, so this name does not exist in it.
  const std::string missing = (dir.path() / "absent.toml").string();
  EXPECT_EQ(load_report(missing), "Error: load config from " + missing +
                                      "\n\nCaused by:\n    No such file or directory (os error "
                                      "2)\n");
  // A directory can be opened for reading but not read, which gives error 21 (EISDIR) on Linux and
  // not the error 2 (ENOENT) of a missing file.
  EXPECT_EQ(load_report(dir.path().string()),
            "Error: load config from " + dir.path().string() +
                "\n\nCaused by:\n    Is a directory (os error 21)\n");

  // The byte 0xE9 announces a three-byte UTF-8 sequence, yet a quote follows it, so the file is
  // refused for its encoding.
  const std::string bad_utf8 =
      dir.write("latin1.toml", "[translator]\nupstream_url = \"caf\xe9\"\n");
  EXPECT_EQ(load_report(bad_utf8), "Error: load config from " + bad_utf8 +
                                       "\n\nCaused by:\n    stream did not contain valid UTF-8\n");

  // An empty file is valid TOML. It fails for the missing table, and the message of the parse
  // error becomes the cause under the line with the path.
  const std::string empty = dir.write("empty.toml", "");
  EXPECT_EQ(load_report(empty), "Error: load config from " + empty +
                                    "\n\nCaused by:\n    missing field `translator`\n");
}

// Runs `parse_args` on the given arguments (the program name is added).
args_outcome run_args(std::vector<std::string> args) {
  // The name goes in before the pointers are taken, because inserting moves the strings and can
  // leave earlier pointers dangling.
  args.insert(args.begin(), "tidemark-translator");
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  return parse_args(static_cast<int>(argv.size()), argv.data());
}

class ParseArgs : public ::testing::Test {
 protected:
  // Clears a value inherited from the environment the tests run in, which would let a command line
  // without --config succeed.
  void SetUp() override { ::unsetenv("TIDEMARK_CONFIG"); }
  // Clears what a test has set, so that tests run later in the same process start without it.
  void TearDown() override { ::unsetenv("TIDEMARK_CONFIG"); }
};

TEST_F(ParseArgs, ConfigFromOptionOrEnvironment) {
  auto outcome = run_args({"--config", "a.toml"});
  ASSERT_TRUE(outcome.args);
  EXPECT_EQ(outcome.args->config, "a.toml");

  outcome = run_args({"--config=b.toml"});
  ASSERT_TRUE(outcome.args);
  EXPECT_EQ(outcome.args->config, "b.toml");

  ::setenv("TIDEMARK_CONFIG", "env.toml", 1);
  // With no option the variable supplies the path. The next check gives the option while the
  // variable is still set, and the option wins.
  outcome = run_args({});
  ASSERT_TRUE(outcome.args);
  EXPECT_EQ(outcome.args->config, "env.toml");

  outcome = run_args({"--config", "option.toml"});
  ASSERT_TRUE(outcome.args);
  EXPECT_EQ(outcome.args->config, "option.toml");
}

TEST_F(ParseArgs, HelpAndVersionExitZero) {
  // An outcome without `args` carries an exit status and texts instead: here 0, with the help in
  // `out` and nothing in `err`.
  for (const char* flag : {"--help", "-h"}) {
    const auto outcome = run_args({flag});
    EXPECT_FALSE(outcome.args);
    EXPECT_EQ(outcome.exit_status, 0);
    EXPECT_THAT(outcome.out, HasSubstr("tidemark translator"));
    EXPECT_THAT(outcome.out, HasSubstr("--config CONFIG"));
    EXPECT_THAT(outcome.out, HasSubstr("TIDEMARK_CONFIG"));
    EXPECT_EQ(outcome.err, "");
  }
  for (const char* flag : {"--version", "-V"}) {
    const auto outcome = run_args({flag});
    EXPECT_FALSE(outcome.args);
    EXPECT_EQ(outcome.exit_status, 0);
    // Compared whole, so a change of the version number has to be made here as well.
    EXPECT_EQ(outcome.out, "tidemark-translator 0.1.0\n");
  }
}

TEST_F(ParseArgs, InvalidCommandLinesExitTwo) {
  // The empty list fails because SetUp has cleared the variable. A correct --config does not
  // excuse a stray argument or an unknown option after it.
  const std::vector<std::vector<std::string>> cases = {
      {},                                   // no path anywhere
      {"--config"},                         // missing value
      {"--config", "a.toml", "extra"},      // positional argument
      {"--config", "a.toml", "--verbose"},  // unknown option
      {"-c", "a.toml"},                     // no short form
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const auto outcome = run_args(args);
    EXPECT_FALSE(outcome.args);
    EXPECT_EQ(outcome.exit_status, 2);
    // The error line and the usage go to `err`, and `out` stays empty, the reverse of what --help
    // does.
    EXPECT_EQ(outcome.out, "");
    EXPECT_THAT(outcome.err, StartsWith("error: "));
    EXPECT_THAT(outcome.err, HasSubstr("Usage: tidemark-translator [OPTIONS] --config <CONFIG>\n"));
  }
}

}  // namespace
}  // namespace tidemark::translator

namespace tidemark::translator {
namespace {

TEST(ParseConfig, RedisSinkIsOffWithoutItsTable) {
  // The sink is an optional setting that has a value when the [translator.redis] table is there. A
  // `redis` table under [logging] does not switch it on.
  EXPECT_FALSE(parse_config(minimal).translator.redis.has_value());
  EXPECT_FALSE(parse_config(std::string(minimal) + "[logging.redis]\nurl = \"redis://h\"\n")
                   .translator.redis.has_value());
}

TEST(ParseConfig, RedisSinkSettings) {
  struct row {
    const char* name;
    std::string text;  // appended to the minimal file
    std::string url;
    std::string stream;
    std::uint64_t maxlen;
    // Rows that leave out this field and the next expect the defaults: 0 replicas and a timeout of
    // 1000 ms.
    std::uint32_t min_replicas = 0;
    std::uint64_t replica_timeout_ms = 1000;
  };
  // The inline row sits in [translator] itself, where the minimal file ends. A `maxlen` of 0 is
  // accepted and kept as 0, not replaced by the default of 1000000, and the unknown key is passed
  // over.
  const row rows[] = {
      {"url only: every default", "[translator.redis]\nurl = \"redis://127.0.0.1:6379\"\n",
       "redis://127.0.0.1:6379", "tidemark:events", 1000000},
      {"every key",
       "[translator.redis]\nurl = \"unix:///run/redis/redis.sock\"\n"
       "stream = \"firehose\"\nmaxlen = 0\nmin_replicas = 2\nreplica_timeout_ms = 4000\n"
       "unknown = 1\n",
       "unix:///run/redis/redis.sock", "firehose", 0, 2, 4000},
      {"inline table", "redis = { url = \"redis://cache:7000/2\", maxlen = 5, min_replicas = 1 }\n",
       "redis://cache:7000/2", "tidemark:events", 5, 1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const Config c = parse_config(std::string(minimal) + r.text);
    // ASSERT is needed, as the lines below read through the optional and must not run when it is
    // empty.
    ASSERT_TRUE(c.translator.redis.has_value());
    EXPECT_EQ(c.translator.redis->url, r.url);
    EXPECT_EQ(c.translator.redis->stream, r.stream);
    EXPECT_EQ(c.translator.redis->maxlen, r.maxlen);
    EXPECT_EQ(c.translator.redis->min_replicas, r.min_replicas);
    EXPECT_EQ(c.translator.redis->replica_timeout_ms, r.replica_timeout_ms);
  }
}

TEST(ParseConfig, RedisSinkValuesRefusedWhereTheyStand) {
  struct row {
    const char* name;
    std::string line;  // the first line of a [translator.redis] table, a valid url following
    std::string reason;
  };
  const std::string ok_url = "url = \"redis://h\"";
  // Ranges are tried just outside their ends: 65536 for a port, 1001 replicas, and 0 and 4001 ms
  // for the replica timeout. Zero is refused there because the Redis WAIT command takes it as no
  // time limit. A password in the URL is refused with the name of the environment variable to use
  // instead.
  const row rows[] = {
      {"url of the wrong kind", "url = 6379",
       "invalid type for `url`: expected a string, found an integer"},
      {"another scheme", "url = \"http://h:6379\"",
       "invalid value for `url`: expected redis://host[:port][/db] or "
       "unix:///path/to/redis.sock"},
      {"password in the url", "url = \"redis://:hunter2@h:6379\"",
       "invalid value for `url`: the URL must not contain user information "
       "(\"user:password@\"); the password comes from the environment variable "
       "TIDEMARK_REDIS_PASSWORD"},
      {"port out of range", "url = \"redis://h:65536\"",
       "invalid value for `url`: the port must be a number between 1 and 65535"},
      {"empty stream", "stream = \"\"",
       "invalid value for `stream`: the stream key must not be empty"},
      {"negative maxlen", "maxlen = -1",
       "invalid value for `maxlen`: expected a non-negative integer, found -1"},
      {"maxlen as a string", "maxlen = \"1000\"",
       "invalid type for `maxlen`: expected a non-negative integer, found a string"},
      {"negative min_replicas", "min_replicas = -1",
       "invalid value for `min_replicas`: expected a non-negative integer, found -1"},
      {"more replicas than WAIT counts", "min_replicas = 1001",
       "invalid value for `min_replicas`: expected a number of replicas between 0 and 1000, "
       "found 1001"},
      {"a replica timeout of 0 waits for ever", "replica_timeout_ms = 0",
       "invalid value for `replica_timeout_ms`: expected milliseconds between 1 and 4000, "
       "found 0"},
      {"a replica timeout past the command time-out", "replica_timeout_ms = 4001",
       "invalid value for `replica_timeout_ms`: expected milliseconds between 1 and 4000, "
       "found 4001"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // A row that tests the URL brings its own, as a second `url` line would be refused as a
    // repeated key. The other rows get a valid URL after the bad line, so a missing URL is not
    // what fails.
    const bool sets_url = r.line.starts_with("url");
    const std::string message = parse_error_of(std::string(minimal) + "[translator.redis]\n" +
                                               r.line + "\n" + (sets_url ? "" : ok_url + "\n"));
    EXPECT_THAT(message, StartsWith("TOML parse error at line 7, column "));
    EXPECT_THAT(message, ::testing::EndsWith("\n" + r.reason));
    // Matters for the row with a password in its URL, whose quoted line must have it masked; the
    // other rows pass this without effort.
    EXPECT_THAT(message, ::testing::Not(HasSubstr("hunter2")));
  }
  // A missing key has no line of its own, so the table's header is marked, with eighteen carets
  // under its eighteen characters.
  EXPECT_EQ(parse_error_of(std::string(minimal) + "[translator.redis]\nstream = \"s\"\n"),
            "TOML parse error at line 6, column 1\n"
            "  |\n"
            "6 | [translator.redis]\n"
            "  | ^^^^^^^^^^^^^^^^^^\n"
            "missing field `url`");
}

TEST(ParseConfig, EventLogAndSessionSocketAreOffWithoutTheirKeys) {
  const Config c = parse_config(minimal);
  // The log is switched on by the presence of its table, the session socket by a path that is not
  // empty. The limit of 1024 subscribers has its value even while the socket is off.
  EXPECT_FALSE(c.translator.log.has_value());
  EXPECT_TRUE(c.translator.sessions.session_socket_path.empty());
  EXPECT_EQ(c.translator.sessions.session_max_subscribers, 1024u);
}

TEST(ParseConfig, EventLogAndSessionSocketSettings) {
  testing::temp_dir dir;
  // Loading creates this directory, so it has to lie where the test may write.
  const std::string log_dir = (dir / "log").string();
  // The socket key has to come before the [translator.log] header, since a key after it would
  // belong to that table.
  const Config defaults = parse_config(std::string(minimal) + "session_socket_path = \"/run/s.sock\"\n" +
                                       "[translator.log]\npath = \"" + log_dir + "\"\n");
  ASSERT_TRUE(defaults.translator.log.has_value());
  EXPECT_EQ(defaults.translator.log->path, log_dir);
  // 8 GiB. The widening comes first because 8 shifted by 30 does not fit a 32-bit int.
  EXPECT_EQ(defaults.translator.log->retention_bytes, std::uint64_t{8} << 30);
  EXPECT_EQ(defaults.translator.log->retention_hours, 72.0);
  EXPECT_EQ(defaults.translator.log->sync_interval_ms, 200u);
  EXPECT_EQ(defaults.translator.sessions.session_socket_path, "/run/s.sock");
  // Loading made the directory, so the service finds it there.
  EXPECT_TRUE(std::filesystem::is_directory(log_dir));

  // The same directory is loaded a second time while the first Config still lives, so a load must
  // not leave it in use. 1048576 bytes is the smallest retention accepted, and half an hour shows
  // that fractions are taken.
  const Config set = parse_config(std::string(minimal) + "session_max_subscribers = 7\n" +
                                  "[translator.log]\npath = \"" + log_dir +
                                  "\"\nretention_bytes = 1048576\nretention_hours = 0.5\n"
                                  "sync_interval_ms = 50\n");
  EXPECT_EQ(set.translator.log->retention_bytes, 1048576u);
  EXPECT_EQ(set.translator.log->retention_hours, 0.5);
  EXPECT_EQ(set.translator.log->sync_interval_ms, 50u);
  EXPECT_EQ(set.translator.sessions.session_max_subscribers, 7u);
}

TEST(ParseConfig, EventLogAndSessionValuesRefusedWhereTheyStand) {
  testing::temp_dir dir;
  // A valid path to go after the row's bad line, so that the missing path is not what gets
  // reported.
  const std::string path_line = "path = \"" + (dir / "log").string() + "\"\n";
  struct row {
    const char* name;
    std::string translator_line;  // after the minimal [translator] keys (line 6)
    std::string log_lines;        // a [translator.log] table at line 7, its path following
    std::string reason;
  };
  // Whole numbers are taken for `retention_hours` too, so 0 fails on its range and not on its
  // kind, unlike the string "72". The two socket rows repeat paths of the minimal file, that of
  // its IPC socket and that of its cursor.
  const row rows[] = {
      {"retention below 1 MiB", "", "retention_bytes = 1000\n",
       "invalid value for `retention_bytes`: expected a number of bytes between 1048576 and "
       "17592186044416, found 1000"},
      {"retention hours of zero", "", "retention_hours = 0\n",
       "invalid value for `retention_hours`: expected a number of hours between 0.001 and 87600, "
       "found 0"},
      {"retention hours as text", "", "retention_hours = \"72\"\n",
       "invalid type for `retention_hours`: expected a number of hours, found a string"},
      {"sync interval of zero", "", "sync_interval_ms = 0\n",
       "invalid value for `sync_interval_ms`: expected a number of milliseconds between 1 and "
       "60000, found 0"},
      {"empty log path", "", "path = \"\"\n", "invalid value for `path`: the path is empty"},
      {"session socket on the IPC socket", "session_socket_path = \"/run/tidemark.sock\"\n", "",
       "invalid value for `session_socket_path`: it names the same file as `ipc_socket_path`"},
      {"session socket on the cursor", "session_socket_path = \"/var/lib/tidemark/cursor\"\n", "",
       "invalid value for `session_socket_path`: it names the cursor file or its temporary file"},
      {"no subscribers", "session_max_subscribers = 0\n", "",
       "invalid value for `session_max_subscribers`: expected a number of subscribers between 1 "
       "and 1000000, found 0"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::string text = std::string(minimal) + r.translator_line;
    // Rows about [translator] keys get no log table. The others have the valid path added, unless
    // the row tests `path` itself, as a key may stand in a table just once.
    if (!r.log_lines.empty()) {
      text += "[translator.log]\n" + r.log_lines + (r.log_lines.starts_with("path") ? "" : path_line);
    }
    const std::string message = parse_error_of(text);
    // The line number is left open because it differs by row: 6 for a [translator] key, 7 for a
    // key of the log table.
    EXPECT_THAT(message, StartsWith("TOML parse error at line "));
    EXPECT_THAT(message, ::testing::EndsWith("\n" + r.reason));
  }
  // The `retention_hours` given here is in range, which leaves the missing path as the error.
  EXPECT_THAT(parse_error_of(std::string(minimal) + "[translator.log]\nretention_hours = 1\n"),
              ::testing::EndsWith("\nmissing field `path`"));
}

// A directory the service cannot make, or one another service already
// uses, is refused at load, pointing at the path.
TEST(ParseConfig, EventLogPathThatCannotBeUsedIsRefusedAtLoad) {
  testing::temp_dir dir;
  {
    // A regular file in the place of a parent directory makes creating the log directory fail for
    // root as well, which taking away permissions would not.
    std::ofstream file(dir / "plain-file");
  }
  const std::string message = parse_error_of(std::string(minimal) + "[translator.log]\npath = \"" +
                                             (dir / "plain-file" / "log").string() + "\"\n");
  EXPECT_THAT(message, StartsWith("TOML parse error at line 7, column 8"));
  // Just the beginning of the reason is checked; what follows depends on how the attempt to use
  // the directory failed.
  EXPECT_THAT(message, HasSubstr("invalid value for `path`: "));

  event_log_settings held;
  held.path = dir / "held";
  // This log must stay alive until the load below is done, since its use of the directory is what
  // makes the load fail.
  event_log first(held);
  EXPECT_THAT(parse_error_of(std::string(minimal) + "[translator.log]\npath = \"" +
                             held.path.string() + "\"\n"),
              HasSubstr("invalid value for `path`: "));
}

TEST(ParseConfig, WebSocketListenerSettings) {
  // Without its table the listener's setting has no value, as with the Redis sink and the event
  // log.
  EXPECT_FALSE(parse_config(minimal).translator.websocket.has_value());

  const Config defaults =
      parse_config(std::string(minimal) + "[translator.websocket]\nbind = \"0.0.0.0:9002\"\n");
  ASSERT_TRUE(defaults.translator.websocket.has_value());
  // Refers into `defaults`, which lives to the end of the test.
  const auto& d = *defaults.translator.websocket;
  EXPECT_EQ(d.bind, "0.0.0.0:9002");
  EXPECT_EQ(d.path, "/subscribe");
  EXPECT_EQ(d.max_connections, 1024u);
  EXPECT_TRUE(d.tokens_file.empty());
  EXPECT_TRUE(d.tls_cert_file.empty());
  EXPECT_TRUE(d.tls_key_file.empty());
  EXPECT_EQ(d.max_send_buffer_bytes, 16u << 20);

  testing::temp_dir dir;
  // Loading reads the tokens, the certificate and the key, so the files named below must be there
  // with usable content before parse_config is called.
  std::ofstream(dir / "tokens") << "t0k3n\n";
  const testing_identity identity(dir.path());
  // An inline table inside [translator], with the brackets that set an IPv6 address apart from its
  // port. 65536 is the lowest send buffer accepted; the next test shows 65535 refused.
  const Config set = parse_config(
      std::string(minimal) + "websocket = { bind = \"[::1]:443\", path = \"/events/v1\", " +
      "max_connections = 7, tokens_file = \"" + (dir / "tokens").string() +
      "\", tls_cert_file = \"" + identity.cert.string() + "\", tls_key_file = \"" +
      identity.key.string() + "\", max_send_buffer_bytes = 65536 }\n");
  const auto& s = *set.translator.websocket;
  EXPECT_EQ(s.bind, "[::1]:443");
  EXPECT_EQ(s.path, "/events/v1");
  EXPECT_EQ(s.max_connections, 7u);
  EXPECT_EQ(s.tokens_file, dir / "tokens");
  EXPECT_EQ(s.tls_cert_file, identity.cert);
  EXPECT_EQ(s.tls_key_file, identity.key);
  EXPECT_EQ(s.max_send_buffer_bytes, 65536u);
}

TEST(ParseConfig, WebSocketValuesRefusedWhereTheyStand) {
  testing::temp_dir dir;
  // This file can be read but has nothing except blanks, so it is refused for its content and not
  // for a failed read. The one after it holds text without a PEM block.
  std::ofstream(dir / "blank-tokens") << "\n  \n";
  std::ofstream(dir / "not-pem") << "hello\n";
  const testing_identity identity(dir.path());
  // A second certificate and key, kept in a subdirectory because both identities use the same file
  // names.
  const testing_identity other(dir / "other");
  const auto quoted = [](const std::filesystem::path& p) { return "\"" + p.string() + "\""; };
  struct row {
    const char* name;
    std::string lines;  // of a [translator.websocket] table at line 7 after its bind
    int line;           // where the error points
    std::string reason;
  };
  const row rows[] = {
      {"bind without a port", "bind = \"localhost\"\n", 7,
       "invalid value for `bind`: expected host:port"},
      {"bind with a port out of range", "bind = \"127.0.0.1:65536\"\n", 7,
       "invalid value for `bind`: the port must be a number between 0 and 65535"},
      {"bind as a number", "bind = 9002\n", 7,
       "invalid type for `bind`: expected a string, found an integer"},
      {"a path without its slash", "path = \"subscribe\"\n", 8,
       "invalid value for `path`: the path must begin with \"/\""},
      {"a path with a query", "path = \"/s?x=1\"\n", 8,
       "invalid value for `path`: the path must not hold \"?\", \"#\", spaces or control "
       "characters"},
      {"no connections", "max_connections = 0\n", 8,
       "invalid value for `max_connections`: expected a number of connections between 1 and "
       "1000000, found 0"},
      {"a send buffer below 64 KiB", "max_send_buffer_bytes = 65535\n", 8,
       "invalid value for `max_send_buffer_bytes`: expected a number of bytes between 65536 and "
       "1073741824, found 65535"},
      {"a tokens file that is not there", "tokens_file = " + quoted(dir / "missing") + "\n", 8,
       "invalid value for `tokens_file`: No such file or directory (os error 2)"},
      {"a tokens file without a token", "tokens_file = " + quoted(dir / "blank-tokens") + "\n", 8,
       "invalid value for `tokens_file`: the file holds no token"},
      {"an empty tokens path", "tokens_file = \"\"\n", 8,
       "invalid value for `tokens_file`: the path is empty"},
      {"a certificate without its key", "tls_cert_file = " + quoted(identity.cert) + "\n", 6,
       "missing field `tls_key_file`: it goes with `tls_cert_file`"},
      {"a key without its certificate", "tls_key_file = " + quoted(identity.key) + "\n", 6,
       "missing field `tls_cert_file`: it goes with `tls_key_file`"},
      {"a certificate that is not there",
       "tls_cert_file = " + quoted(dir / "missing") + "\ntls_key_file = " + quoted(identity.key) +
           "\n",
       8, "invalid value for `tls_cert_file`: No such file or directory (os error 2)"},
      {"a key that is no key",
       "tls_cert_file = " + quoted(identity.cert) + "\ntls_key_file = " + quoted(dir / "not-pem") +
           "\n",
       9, "invalid value for `tls_key_file`: not a PEM private key: "},
      {"a key of another certificate",
       "tls_cert_file = " + quoted(identity.cert) + "\ntls_key_file = " + quoted(other.key) + "\n",
       9,
       "invalid value for `tls_key_file`: the key does not match the certificate in "
       "`tls_cert_file`"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const bool sets_bind = r.lines.starts_with("bind");
    const std::string message =
        parse_error_of(std::string(minimal) + "[translator.websocket]\n" +
                       (sets_bind ? "" : "bind = \"127.0.0.1:9002\"\n") + r.lines);
    EXPECT_THAT(message, StartsWith("TOML parse error at line " + std::to_string(r.line) + ","));
    // The message ends without a line break, so cutting after the last one leaves the reason
    // whole.
    const auto last_line = message.substr(message.rfind('\n') + 1);
    // A reason ending in ": " is followed by text the table leaves open, so it is compared as a
    // beginning; the others must match to the last character.
    if (r.reason.ends_with(": ")) {
      EXPECT_THAT(last_line, StartsWith(r.reason));
    } else {
      EXPECT_EQ(last_line, r.reason);
    }
  }
  // The address has no default, so a table with a valid path alone is refused.
  EXPECT_THAT(parse_error_of(std::string(minimal) + "[translator.websocket]\npath = \"/s\"\n"),
              ::testing::EndsWith("\nmissing field `bind`"));
}

}  // namespace
}  // namespace tidemark::translator
