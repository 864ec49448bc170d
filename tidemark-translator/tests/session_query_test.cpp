// A session request read from a URL's query: what each parameter means, and
// the refusals, whose texts are the request frame's where the rule is one.
#include "session_query.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tidemark::translator {
namespace {

// Kinds are a set of bits joined with `|`, so their order in the query is lost; a query without a
// `kind` leaves the set at 0.
constexpr auto commit_bit = kind_bit(ipc::EventKind::Commit);
constexpr auto identity_bit = kind_bit(ipc::EventKind::Identity);

// The query is given without its leading "?". A parameter that is absent leaves its field empty,
// and an absent cursor stays distinct from `cursor=0`. A repeated `collection`, `did` or `kind`
// adds an entry, and the lists keep the order of the query. Decoding comes before the entry rules,
// so `%2A` is accepted as the wildcard "*".
TEST(SessionQuery, AcceptedQueries) {
  struct row {
    std::string query;
    std::optional<std::int64_t> cursor;
    event_kind_set kinds;
    std::vector<std::string> collections;
    std::vector<std::string> dids;
  };
  const row rows[] = {
      {"", {}, 0, {}, {}},
      {"cursor=0", 0, 0, {}, {}},
      {"cursor=9223372036854775807", INT64_MAX, 0, {}, {}},
      {"cursor=1700000000000000&collection=app.bsky.feed.post&collection=app.bsky.graph.*&"
       "did=did:plc:a&kind=commit&kind=identity",
       1700000000000000,
       commit_bit | identity_bit,
       {"app.bsky.feed.post", "app.bsky.graph.*"},
       {"did:plc:a"}},
      // Percent-encoding, in names and values, either case of hex digits.
      {"%63ursor=12&did=did%3Aplc%3ab&collection=app.bsky.graph.%2A",
       12,
       0,
       {"app.bsky.graph.*"},
       {"did:plc:b"}},
      // Empty parameters are skipped.
      {"&kind=commit&&", {}, commit_bit, {}, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.query);
    auto parsed = parse_session_query(r.query);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->cursor, r.cursor);
    EXPECT_EQ(parsed->kinds, r.kinds);
    EXPECT_EQ(parsed->collections, r.collections);
    EXPECT_EQ(parsed->dids, r.dids);
  }
}

// Joins n entries with "&" and numbers them from 0, so they are all distinct: ("did", 2) gives
// did=did:plc:0&did=did:plc:1.
std::string repeated(const std::string& name, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += (i == 0 ? "" : "&") + name + "=did:plc:" + std::to_string(i);
  }
  return out;
}

// The whole error text is compared, so a change of wording fails here. Two rows sit just past a
// limit: 9223372036854775808 is INT64_MAX plus one, and 100001 entries is one more than the list
// may have. The parameter names are singular, unlike the request frame's keys, which is why
// `collections` is unknown here. `%2B1` decodes to "+1", so the sign is refused after decoding
// too.
TEST(SessionQuery, RefusedQueriesNameTheProblem) {
  struct row {
    std::string query;
    std::string error;
  };
  const row rows[] = {
      {"cursor=", "`cursor` must be an integer >= 0"},
      {"cursor=-1", "`cursor` must be an integer >= 0"},  // no sign, either way
      {"cursor=%2B1", "`cursor` must be an integer >= 0"},
      {"cursor=1e6", "`cursor` must be an integer >= 0"},
      {"cursor=9223372036854775808", "`cursor` is too large"},
      {"cursor=1&cursor=2", "`cursor` can only be given once"},
      {"collection=a.*b",
       R"(`collection` entry "a.*b": "*" may only end an entry, right after a "." (as in "app.bsky.graph.*"))"},
      {"collection=", R"(`collection` entry "": an entry is empty)"},
      {"did=alice", R"(`did` entry "alice": expected a DID beginning with "did:")"},
      {"kind=post", R"(`kind` entry "post": expected "commit", "identity" or "account")"},
      {"colour=red", "unknown parameter `colour`"},
      {"collections=app.bsky.feed.post", "unknown parameter `collections`"},
      {"did=did:plc:%zz", "the query is not valid percent-encoding"},
      {"did=did:plc:%4", "the query is not valid percent-encoding"},
      {"did=did:plc:%ff", "the query is not valid UTF-8"},
      // A control character is quoted escaped: the reason stays one line.
      {"did=%0Aevil", R"(`did` entry "\nevil": expected a DID beginning with "did:")"},
      {repeated("did", 100'001), "`did` has 100001 entries, more than 100000"},
  };
  for (const auto& r : rows) {
    // The trace is cut because the row with 100001 entries is well over a million characters long.
    SCOPED_TRACE(r.query.substr(0, 60));
    auto parsed = parse_session_query(r.query);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), r.error);
  }
}

}  // namespace
}  // namespace tidemark::translator
