// The session protocol's pure parts: the request's rules and error texts,
// the keys read from an event's text, the subscription filter over them, and
// the notices' exact bytes.
#include "session_request.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "event_keys.hpp"
#include "session_notice.hpp"
#include "subscription_filter.hpp"
#include "support/session_events.hpp"
#include "tidemark/event_json.hpp"

namespace tidemark::translator {
namespace {

using testing::account_event;
using testing::commit_event;
using testing::identity_event;

// One bit for each kind, joined with `|` into the set a request carries; 0 means that the request
// named no kind.
constexpr auto commit_bit = kind_bit(ipc::EventKind::Commit);
constexpr auto identity_bit = kind_bit(ipc::EventKind::Identity);
constexpr auto account_bit = kind_bit(ipc::EventKind::Account);

// `first` tells the parser whether this is the session's first request, the one that may carry a
// cursor; the rows that pass false have none. An unset cursor and a cursor of 0 are different
// results. Kinds are a set, so naming "commit" twice gives the same single bit, while collections
// and DIDs come back as lists in the order given, with their JSON escapes already decoded.
TEST(SessionRequest, AcceptedRequests) {
  struct row {
    const char* json;
    bool first;
    std::optional<std::int64_t> cursor;
    event_kind_set kinds;
    std::vector<std::string> collections;
    std::vector<std::string> dids;
  };
  const row rows[] = {
      {"{}", true, {}, 0, {}, {}},
      {R"({"cursor":0})", true, 0, 0, {}, {}},
      {R"({"cursor":1700000000000000})", true, 1700000000000000, 0, {}, {}},
      {R"({"cursor":9223372036854775807})", true, INT64_MAX, 0, {}, {}},
      {R"({"collections":["app.bsky.feed.post","app.bsky.graph.*"]})", true, {}, 0,
       {"app.bsky.feed.post", "app.bsky.graph.*"}, {}},
      {R"({"dids":["did:plc:a","did:web:b.test"]})", true, {}, 0, {}, {"did:plc:a", "did:web:b.test"}},
      {R"({"kinds":["identity","account"]})", true, {}, identity_bit | account_bit, {}, {}},
      {R"({"kinds":["commit","commit"]})", true, {}, commit_bit, {}, {}},
      // Empty lists restrict nothing.
      {R"({"kinds":[],"collections":[],"dids":[]})", false, {}, 0, {}, {}},
      {R"( { "cursor" : 5 , "kinds" : [ "commit" ] } )", true, 5, commit_bit, {}, {}},
      // Entries with characters the event text escapes.
      {R"({"dids":["did:plc:\"q\"\n"]})", false, {}, 0, {}, {"did:plc:\"q\"\n"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.json);
    auto parsed = parse_session_request(r.json, r.first);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->cursor, r.cursor);
    EXPECT_EQ(parsed->kinds, r.kinds);
    EXPECT_EQ(parsed->collections, r.collections);
    EXPECT_EQ(parsed->dids, r.dids);
  }
}

// Builds a JSON array of n distinct strings: (2, "a.b") gives ["a.b0","a.b1"]. The stem goes in as
// it is, so it must hold nothing that JSON would need escaped.
std::string list_of(std::size_t n, const std::string& stem) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) out += ',';
    out += '"' + stem + std::to_string(i) + '"';
  }
  return out + "]";
}

// The exact text matters, since the error has to name the key or entry at fault. The limits are
// tested one step past the last accepted value: INT64_MAX plus one for the cursor, 1001
// collections and 100001 DIDs. A cursor is refused unless it is written as a plain integer, so 1e3
// fails although its value is whole. In the row with `first` false the cursor itself is valid and
// only its place is wrong.
TEST(SessionRequest, RefusedRequestsNameTheProblem) {
  struct row {
    std::string json;
    bool first;
    std::string error;
  };
  // Longer than the 100 characters an error quotes, so the expected text is the first 100 and then
  // "...".
  const std::string long_key(300, 'x');
  const std::vector<row> rows = {
      {"", true, "request is not valid JSON: incomplete JSON"},
      {"{", true, "request is not valid JSON: incomplete JSON"},
      {R"({"cursor":1,})", true, "request is not valid JSON: syntax error"},
      {"[]", true, "request must be a JSON object"},
      {"42", true, "request must be a JSON object"},
      {R"({"foo":1})", true, "unknown key `foo`"},
      {R"({"Cursor":1})", true, "unknown key `Cursor`"},
      {"{\"" + long_key + "\":1}", true, "unknown key `" + std::string(100, 'x') + "...`"},
      {R"({"cursor":-1})", true, "`cursor` must be an integer >= 0"},
      {R"({"cursor":1.5})", true, "`cursor` must be an integer >= 0"},
      {R"({"cursor":1e3})", true, "`cursor` must be an integer >= 0"},
      {R"({"cursor":"5"})", true, "`cursor` must be an integer >= 0"},
      {R"({"cursor":null})", true, "`cursor` must be an integer >= 0"},
      {R"({"cursor":9223372036854775808})", true, "`cursor` is too large"},
      {R"({"cursor":5})", false, "`cursor` can only be given in the first request"},
      {R"({"collections":"app.bsky.feed.post"})", true,
       "`collections` must be an array of strings"},
      {R"({"collections":["a",1]})", true, "`collections` must be an array of strings"},
      {R"({"collections":["a.*b"]})", true,
       R"(`collections` entry "a.*b": "*" may only end an entry, right after a "." (as in "app.bsky.graph.*"))"},
      {R"({"collections":[""]})", true, R"(`collections` entry "": an entry is empty)"},
      {R"({"collections":[".*"]})", true,
       R"(`collections` entry ".*": a wildcard needs the start of a collection name before ".*")"},
      {R"({"dids":["plc:abc"]})", true,
       R"(`dids` entry "plc:abc": expected a DID beginning with "did:")"},
      {R"({"dids":["did:"]})", true, R"(`dids` entry "did:": expected a DID beginning with "did:")"},
      {R"({"dids":{}})", true, "`dids` must be an array of strings"},
      {R"({"kinds":["post"]})", true,
       R"(`kinds` entry "post": expected "commit", "identity" or "account")"},
      {R"({"kinds":["Commit"]})", true,
       R"(`kinds` entry "Commit": expected "commit", "identity" or "account")"},
      {"{\"collections\":" + list_of(1001, "a.b") + "}", true,
       "`collections` has 1001 entries, more than 1000"},
      {"{\"dids\":" + list_of(100'001, "did:plc:") + "}", true,
       "`dids` has 100001 entries, more than 100000"},
      // Outside text in an error is escaped as JSON and cut to a readable length.
      {R"({"dids":["x\"y\n"]})", true, R"(`dids` entry "x\"y\n": expected a DID beginning with "did:")"},
      {"{\"dids\":[\"" + std::string(150, 'z') + "\"]}", true,
       "`dids` entry \"" + std::string(100, 'z') + "\"...: expected a DID beginning with \"did:\""},
  };
  for (const auto& r : rows) {
    // The rows with lists past their limits run to many thousands of characters, so the trace
    // shows just the start.
    SCOPED_TRACE(r.json.substr(0, 80));
    auto parsed = parse_session_request(r.json, r.first);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), r.error);
  }
}

// The counterpart of the refused lists: exactly 100000 DIDs and exactly 1000 collections still
// parse, which pins the limits as inclusive.
TEST(SessionRequest, ListsAtTheirLimitsAreAccepted) {
  auto dids = parse_session_request("{\"dids\":" + list_of(100'000, "did:plc:") + "}", true);
  ASSERT_TRUE(dids) << dids.error();
  EXPECT_EQ(dids->dids.size(), 100'000u);
  auto collections =
      parse_session_request("{\"collections\":" + list_of(1000, "a.b") + "}", true);
  ASSERT_TRUE(collections) << collections.error();
  EXPECT_EQ(collections->collections.size(), 1000u);
  // And the filter built from the largest list finds every entry.
  const auto filter = dids->filter();
  // Entries are numbered from 0, so these are the first, one from within and the last of the
  // 100000.
  for (int i : {0, 4'999, 99'999}) {
    EXPECT_TRUE(filter.passes_frame(
        testing::frame_at(account_event("did:plc:" + std::to_string(i)), 0).wire()));
  }
  // One past the last number in the list. Its text begins with the listed did:plc:10000, so a
  // filter that compared only the start of a DID would wrongly let it through.
  EXPECT_FALSE(filter.passes_frame(testing::frame_at(account_event("did:plc:100000"), 0).wire()));
}

// The tests take their text from the real event writer instead of typing it by hand, so the reader
// is held to the member order and escaping that the writer uses.
std::string json_of(const ipc::StreamEvent& ev) { return *ipc::event_to_json(ev); }

// The DID and collection are returned as they stand in the JSON text, not decoded. A newline in a
// DID therefore comes back as a backslash and an "n", and the byte 0x01 as a six-character escape,
// while UTF-8 bytes stay unchanged. A caller that compares them with plain strings has to escape
// those strings first.
TEST(EventKeys, ReadAsWrittenEscapesKept) {
  struct row {
    ipc::StreamEvent event;
    ipc::EventKind kind;
    std::string did;
    std::optional<std::string> collection;
  };
  // A delete without a cid or record: the collection must be found when the commit's optional
  // members are absent.
  auto bare = commit_event("did:plc:bare", "app.test.x");
  bare.commit->cid.reset();
  bare.commit->record.reset();
  bare.commit->operation = ipc::CommitOperation::Delete;
  const row rows[] = {
      {commit_event("did:plc:abc", "app.bsky.feed.post"), ipc::EventKind::Commit, "did:plc:abc",
       "app.bsky.feed.post"},
      {bare, ipc::EventKind::Commit, "did:plc:bare", "app.test.x"},
      {account_event("did:plc:acc"), ipc::EventKind::Account, "did:plc:acc", std::nullopt},
      {identity_event("did:web:id.test"), ipc::EventKind::Identity, "did:web:id.test",
       std::nullopt},
      // Escaped quotes and backslashes do not end the string early.
      {commit_event("did:plc:\"\\\"", "a.\\\".b\"", -5), ipc::EventKind::Commit,
       R"(did:plc:\"\\\")", R"(a.\\\".b\")"},
      {commit_event(std::string("did:\n\x01\xc3\xa9", 8), "app.\t"), ipc::EventKind::Commit,
       "did:\\n\\u0001\xc3\xa9", "app.\\t"},
      {account_event(""), ipc::EventKind::Account, "", std::nullopt},
  };
  for (const auto& r : rows) {
    // Kept in a local for the whole iteration because the keys hold views into this text.
    const std::string json = json_of(r.event);
    SCOPED_TRACE(json);
    auto keys = read_event_keys(json);
    ASSERT_TRUE(keys);
    EXPECT_EQ(keys->kind, r.kind);
    EXPECT_EQ(keys->did, r.did);
    EXPECT_EQ(keys->collection, r.collection);
  }
}

// The reader expects the writer's layout, with `did`, then `time_us`, then `kind`, and is not a
// general JSON parser: the first object with members is valid JSON and still gives no keys. A
// commit must also have its collection, so keys with the kind alone are not returned for it.
TEST(EventKeys, TextOfAnotherShapeGivesNone) {
  const char* rows[] = {
      "",
      "{}",
      "null",
      R"({"time_us":1,"did":"did:a","kind":"commit"})",   // members out of order
      R"({"did":"did:a","time_us":x,"kind":"commit"})",   // time_us not a number
      R"({"did":"did:a","time_us":1,"kind":"post"})",     // an unknown kind
      R"({"did":"did:a","time_us":1,"kind":"commit","commit":{"rev":"r","operation":"create","rkey":"k"}})",
      R"({"did":"did:a","time_us":1,"kind":"commit"})",  // a commit without its part
      R"({"did":"did:a\)",                                // escape at the very end
      R"({"kind":"gap","from":1,"to":2,"reason":"lag"})",  // a notice
  };
  for (const char* text : rows) {
    SCOPED_TRACE(text);
    // An exact-size heap copy, so any read past the end is caught.
    auto copy = std::make_unique<char[]>(std::strlen(text));
    // The terminating zero is left out, so the view ends exactly where the allocation does. The
    // empty row gives an allocation of length 0, where even one byte read is too many.
    std::memcpy(copy.get(), text, std::strlen(text));
    EXPECT_FALSE(read_event_keys(std::string_view(copy.get(), std::strlen(text))));
  }
}

// Every prefix of an event's text is read without a fault: none until the
// text holds what the keys need, the full keys from there on.
TEST(EventKeys, EveryPrefixIsReadSafely) {
  // One event of each kind, as the commit needs its collection and the other two end at their
  // kind. The backslash and quotes make some prefixes stop in the middle of an escape.
  for (const auto& ev : {commit_event("did:plc:\\x", "app.\"q\".post"), account_event("did:plc:y"),
                         identity_event("did:plc:z")}) {
    const std::string json = json_of(ev);
    SCOPED_TRACE(json);
    const auto full = read_event_keys(json);
    ASSERT_TRUE(full);
    // Through the closing quote of the collection, or of the kind.
    const std::string kind_member = "\"kind\":\"" + std::string(ipc::label(ev.kind)) + "\"";
    // The shortest prefix that should give keys. For the commit it is the offset of the collection
    // in the text, plus its escaped length, plus 1 for the closing quote: app."q".post takes 14
    // characters once escaped, so the result is the offset plus 15. Without a collection it is the
    // end of the kind member, so for an account the position of that member plus 16.
    const std::size_t needed =
        full->collection
            ? static_cast<std::size_t>(full->collection->data() - json.data()) +
                  full->collection->size() + 1
            : json.find(kind_member) + kind_member.size();
    // Runs from the empty prefix to one byte short of the text; the complete text was read above.
    for (std::size_t n = 0; n < json.size(); ++n) {
      auto copy = std::make_unique<char[]>(n);
      std::memcpy(copy.get(), json.data(), n);
      const auto keys = read_event_keys(std::string_view(copy.get(), n));
      // Checks both directions: a prefix of `needed - 1` bytes must give nothing, and one of
      // `needed` bytes must already give keys. A reader that waited for the rest of the event
      // would fail as surely as one that accepted a DID or collection cut short.
      ASSERT_EQ(keys.has_value(), n >= needed) << n;
      if (keys) {
        EXPECT_EQ(keys->did, full->did);
        EXPECT_EQ(keys->collection, full->collection);
      }
    }
  }
}

// The restrictions combine: an event has to satisfy every one that applies to it, so a listed DID
// does not help a commit in an unlisted collection. A wildcard matches by the text before its "*",
// dot included: "app.x.*" takes app.x.y.z and leaves out app.xy. The last two rows tell a real
// newline from a backslash followed by an "n", which differ in the escaped text as well.
TEST(SubscriptionFilter, KindsAccountsAndCollections) {
  struct row {
    const char* request;
    ipc::StreamEvent event;
    bool passes;
  };
  const row rows[] = {
      {"{}", commit_event("did:plc:a", "app.x.y"), true},
      {"{}", account_event("did:plc:a"), true},
      {R"({"kinds":["commit"]})", commit_event("did:plc:a", "app.x.y"), true},
      {R"({"kinds":["commit"]})", account_event("did:plc:a"), false},
      {R"({"kinds":["identity","account"]})", identity_event("did:plc:a"), true},
      {R"({"kinds":["identity","account"]})", commit_event("did:plc:a", "app.x.y"), false},
      {R"({"collections":["app.x.y"]})", commit_event("did:plc:a", "app.x.y"), true},
      {R"({"collections":["app.x.y"]})", commit_event("did:plc:a", "app.x.yz"), false},
      {R"({"collections":["app.x.*"]})", commit_event("did:plc:a", "app.x.y.z"), true},
      {R"({"collections":["app.x.*"]})", commit_event("did:plc:a", "app.xy"), false},
      // Collections never hold back identity and account events.
      {R"({"collections":["app.x.y"]})", account_event("did:plc:a"), true},
      {R"({"collections":["app.x.y"]})", identity_event("did:plc:a"), true},
      {R"({"dids":["did:plc:a"]})", identity_event("did:plc:a"), true},
      {R"({"dids":["did:plc:a"]})", commit_event("did:plc:b", "app.x.y"), false},
      {R"({"dids":["did:plc:a"],"collections":["app.x.y"]})", commit_event("did:plc:a", "app.x.z"),
       false},
      {R"({"dids":["did:plc:a"],"collections":["app.x.y"],"kinds":["commit"]})",
       commit_event("did:plc:a", "app.x.y"), true},
      // Entries match events whose text escapes them.
      {R"({"dids":["did:plc:\"q\"\\"]})", account_event("did:plc:\"q\"\\"), true},
      {R"({"dids":["did:plc:\"q\""]})", account_event("did:plc:\"q\"\\"), false},
      {R"({"collections":["a\nb.*"]})", commit_event("did:plc:a", "a\nb.c"), true},
      {R"({"collections":["a\nb.*"]})", commit_event("did:plc:a", "a\\nb.c"), false},
  };
  for (const auto& r : rows) {
    const std::string json = json_of(r.event);
    SCOPED_TRACE(std::string(r.request) + " " + json);
    auto request = parse_session_request(r.request, true);
    ASSERT_TRUE(request) << request.error();
    // The filter is given the frame's bytes and not the event, so this also covers finding the
    // keys inside the frame.
    EXPECT_EQ(request->filter().passes_frame(testing::frame_at(r.event, 0).wire()), r.passes);
  }
}

// When no keys can be read, the filter lets the frame through instead of dropping it. The request
// asks for accounts only, so the pass cannot come from a filter that restricts nothing.
TEST(SubscriptionFilter, AFrameItCannotReadPasses) {
  auto request = parse_session_request(R"({"kinds":["account"]})", true);
  ASSERT_TRUE(request);
  // The explicit length of 6 keeps the zero bytes; without it the string would end after its first
  // byte.
  EXPECT_TRUE(request->filter().passes_frame(std::string("\x02\0\0\0{}", 6)));
  EXPECT_TRUE(request->filter().passes_frame("ab"));
}

// Each notice is parsed back as a frame and its payload compared byte for byte, so the order of
// the members counts as well as their values. The gap rows include a negative start and a gap
// whose two ends are the same time.
TEST(SessionNotice, ExactFrames) {
  struct row {
    std::string frame;
    std::string json;
  };
  const row rows[] = {
      {gap_notice(10, 20, gap_reason::retention),
       R"({"kind":"gap","from":10,"to":20,"reason":"retention"})"},
      {gap_notice(-1, 1700000000000000, gap_reason::lag),
       R"({"kind":"gap","from":-1,"to":1700000000000000,"reason":"lag"})"},
      {gap_notice(5, 5, gap_reason::log_write), R"({"kind":"gap","from":5,"to":5,"reason":"log_write"})"},
      {live_notice(), R"({"kind":"live"})"},
      {error_notice("no event log configured"),
       R"({"kind":"error","message":"no event log configured"})"},
      {error_notice("a \"b\"\n\\"), R"({"kind":"error","message":"a \"b\"\n\\"})"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.json);
    auto parsed = ipc::parse_frame(r.frame);
    // Both layers of the result must hold a value before the frame inside is used.
    ASSERT_TRUE(parsed && *parsed);
    EXPECT_EQ((*parsed)->payload, r.json);
    // The parsed frame takes up the whole string, so nothing follows the notice.
    EXPECT_EQ((*parsed)->frame_size, r.frame.size());
  }
  // An error message too long for a frame is cut to one.
  auto huge = error_notice(std::string(ipc::MAX_FRAME_BYTES, '\x01'));
  // Each 0x01 byte becomes six characters in JSON, so a message of MAX_FRAME_BYTES bytes grows to
  // about six times the limit. Cutting by the unescaped length would still leave the frame too
  // large.
  auto parsed = ipc::parse_frame(huge);
  ASSERT_TRUE(parsed && *parsed);
  // Only the framing is checked here: the shortened notice is one complete frame with no bytes
  // left over. How much of the message remains is not fixed by this test.
  EXPECT_EQ((*parsed)->frame_size, huge.size());
}

}  // namespace
}  // namespace tidemark::translator
