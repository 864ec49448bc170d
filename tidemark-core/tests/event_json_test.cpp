// The event JSON text, byte for byte: member order, absent parts, escaping and number forms.
#include "tidemark/event_json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tidemark/json_value.hpp"
#include "tidemark/json_writer.hpp"

namespace tidemark::ipc {
namespace {

// Builds the smallest valid commit. A delete has no cid and no record, so those two stay unset,
// and the tests rely on that to see which members are written.
StreamEvent commit_event(CommitOperation op) {
  StreamEvent e;
  e.did = "did:plc:abc";
  e.time_us = 1700000000000001;
  e.kind = EventKind::Commit;
  EventCommit c;
  c.rev = "3kabc";
  c.operation = op;
  c.collection = "app.bsky.feed.post";
  c.rkey = "k1";
  if (op != CommitOperation::Delete) {
    c.cid = "bafyrei";
    c.record = record_json::from_value(json_object{{"text", "hi"}});
  }
  e.commit = c;
  return e;
}

// A failure is recorded and gives an empty string, so the comparison in the calling test fails as
// well instead of reading a missing value.
std::string json(const StreamEvent& e) {
  auto r = event_to_json(e);
  EXPECT_TRUE(r);
  return r ? *r : std::string();
}

TEST(EventJson, CommitCreateWritesEveryMemberInOrder) {
  EXPECT_EQ(json(commit_event(CommitOperation::Create)),
            R"({"did":"did:plc:abc","time_us":1700000000000001,"kind":"commit",)"
            R"("commit":{"rev":"3kabc","operation":"create","collection":"app.bsky.feed.post",)"
            R"("rkey":"k1","cid":"bafyrei","record":{"text":"hi"}}})");
}

// The unset cid and record must be left out altogether, not written as null.
TEST(EventJson, DeleteHasExactlyFourCommitMembers) {
  EXPECT_EQ(json(commit_event(CommitOperation::Delete)),
            R"({"did":"did:plc:abc","time_us":1700000000000001,"kind":"commit",)"
            R"("commit":{"rev":"3kabc","operation":"delete","collection":"app.bsky.feed.post",)"
            R"("rkey":"k1"}})");
}

TEST(EventJson, UpdateOperationText) {
  EXPECT_NE(json(commit_event(CommitOperation::Update)).find(R"("operation":"update")"),
            std::string::npos);
}

// Only the optional status disappears when unset. An empty time, a seq of 0 and a false active are
// ordinary values and must still be written.
TEST(EventJson, AccountWithAndWithoutStatus) {
  StreamEvent e;
  e.did = "did:plc:x";
  e.time_us = -5;
  e.kind = EventKind::Account;
  e.account = EventAccount{0, "did:plc:x", "", false, std::nullopt};
  EXPECT_EQ(json(e), R"({"did":"did:plc:x","time_us":-5,"kind":"account",)"
                     R"("account":{"seq":0,"did":"did:plc:x","time":"","active":false}})");
  e.account->seq = 42;
  e.account->active = true;
  e.account->status = "takendown";
  e.account->time = "2024-01-02T03:04:05Z";
  EXPECT_EQ(json(e), R"({"did":"did:plc:x","time_us":-5,"kind":"account",)"
                     R"("account":{"seq":42,"did":"did:plc:x","time":"2024-01-02T03:04:05Z",)"
                     R"("active":true,"status":"takendown"}})");
}

TEST(EventJson, IdentityWithAndWithoutHandle) {
  StreamEvent e;
  e.did = "did:plc:y";
  e.time_us = 7;
  e.kind = EventKind::Identity;
  // The largest int64, which must come out with all its digits; a detour through double would
  // round it.
  e.identity = EventIdentity{9223372036854775807, "did:plc:y", "t", std::nullopt};
  EXPECT_EQ(json(e), R"({"did":"did:plc:y","time_us":7,"kind":"identity",)"
                     R"("identity":{"seq":9223372036854775807,"did":"did:plc:y","time":"t"}})");
  e.identity->handle = "alice.test";
  EXPECT_EQ(json(e), R"({"did":"did:plc:y","time_us":7,"kind":"identity",)"
                     R"("identity":{"seq":9223372036854775807,"did":"did:plc:y","time":"t",)"
                     R"("handle":"alice.test"}})");
}

TEST(EventJson, WritesEveryPresentPartWhateverTheKind) {
  // The writer follows the parts, not the kind, so a malformed event still shows everything.
  StreamEvent e = commit_event(CommitOperation::Delete);
  e.kind = EventKind::Account;
  // The event now carries two parts while its kind names just one. Both are written, the commit
  // first.
  e.account = EventAccount{1, "d", "", true, std::nullopt};
  EXPECT_EQ(json(e), R"({"did":"did:plc:abc","time_us":1700000000000001,"kind":"account",)"
                     R"("commit":{"rev":"3kabc","operation":"delete","collection":)"
                     R"("app.bsky.feed.post","rkey":"k1"},)"
                     R"("account":{"seq":1,"did":"d","time":"","active":true}})");
}

TEST(EventJson, StringsAreEscapedInKeysAndValues) {
  StreamEvent e = commit_event(CommitOperation::Delete);
  // The length is given by hand and must match the 17 bytes listed, where each escape is one byte.
  // A smaller number would silently drop the last escapes, and a larger one would read past the
  // literal.
  e.did = std::string("a\tb\"c\\d\x01\x1f/\x7f\xc3\xa9\b\f\n\r", 17);
  const std::string expected =
      "{\"did\":\"a\\tb\\\"c\\\\d\\u0001\\u001f/\x7f\xc3\xa9\\b\\f\\n\\r\",";
  EXPECT_EQ(json(e).substr(0, expected.size()), expected);
}

// Commit events whose strings need no escape take a shorter path; a byte that needs one in any
// of the strings must still be escaped, and the widest time_us must fit.
TEST(EventJson, EveryCommitStringIsEscapedWhereverTheEscapeIs) {
  // Each row sets one string of the event through a plain function pointer.
  const struct {
    const char* member;
    void (*set)(StreamEvent&, const std::string&);
  } fields[] = {
      {"did", [](StreamEvent& e, const std::string& s) { e.did = s; }},
      {"rev", [](StreamEvent& e, const std::string& s) { e.commit->rev = s; }},
      {"collection", [](StreamEvent& e, const std::string& s) { e.commit->collection = s; }},
      {"rkey", [](StreamEvent& e, const std::string& s) { e.commit->rkey = s; }},
      {"cid", [](StreamEvent& e, const std::string& s) { e.commit->cid = s; }},
  };
  for (const auto& f : fields) {
    SCOPED_TRACE(f.member);
    // A fresh event for each row, so exactly one string needs escaping and the others cannot
    // trigger the escaping path on its behalf.
    StreamEvent e = commit_event(CommitOperation::Create);
    f.set(e, "a\"b\n");
    const std::string text = json(e);
    EXPECT_NE(text.find(std::string("\"") + f.member + "\":\"a\\\"b\\n\""), std::string::npos)
        << text;
  }
  StreamEvent e = commit_event(CommitOperation::Create);
  // With its sign this is 20 characters, the longest text an int64 can have.
  e.time_us = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(json(e),
            R"({"did":"did:plc:abc","time_us":-9223372036854775808,"kind":"commit",)"
            R"("commit":{"rev":"3kabc","operation":"create","collection":)"
            R"("app.bsky.feed.post","rkey":"k1","cid":"bafyrei","record":{"text":"hi"}}})");
  // Appending after text already in the buffer keeps that text.
  std::string out = "prefix";
  append_event_json(e, out);
  EXPECT_EQ(out, "prefix" + json(e));
}

TEST(EventJson, KindLabels) {
  EXPECT_EQ(label(EventKind::Commit), "commit");
  EXPECT_EQ(label(EventKind::Identity), "identity");
  EXPECT_EQ(label(EventKind::Account), "account");
  EXPECT_EQ(label(CommitOperation::Create), "create");
  EXPECT_EQ(label(CommitOperation::Update), "update");
  EXPECT_EQ(label(CommitOperation::Delete), "delete");
}

TEST(EventJson, EventsAreCopiesThatCompareEqual) {
  const StreamEvent a = commit_event(CommitOperation::Create);
  StreamEvent b = a;
  EXPECT_EQ(a, b);
  // Changes only the copy's record. The original must then differ from it and, as the last line
  // checks, still write its old text, so a copy must not let changes through to its source.
  b.commit->record = record_json::from_value(json_array{});
  EXPECT_NE(a, b);
  EXPECT_EQ(json(a), json(commit_event(CommitOperation::Create)));
}

// Keys go in unsorted and come out by byte value: $ is 0x24, Z 0x5A, a 0x61. Bytes must compare as
// unsigned, since 0xC3 taken as a signed char is negative and would sort first.
TEST(JsonValue, ObjectsWriteKeysInAscendingByteOrder) {
  json_object o;
  o["text"] = "x";
  o["$type"] = "t";
  o["createdAt"] = "c";
  o["\xc3\xa9"] = 1;  // above every ASCII key
  o["Z"] = json_object{};
  o["a"] = json_array{};
  EXPECT_EQ(
      record_json::from_value(o).text(),
      "{\"$type\":\"t\",\"Z\":{},\"a\":[],\"createdAt\":\"c\",\"text\":\"x\",\"\xc3\xa9\":1}");
}

// The two integer limits do not fit in one 64-bit type, so signed and unsigned values must be kept
// apart. 1.0 keeps its fraction and does not turn into the integer 1.
TEST(JsonValue, ScalarsKeepTheirKinds) {
  const json_array a{nullptr,
                     true,
                     false,
                     std::numeric_limits<std::int64_t>::min(),
                     std::numeric_limits<std::uint64_t>::max(),
                     1.0,
                     "s"};
  EXPECT_EQ(record_json::from_value(a).text(),
            R"([null,true,false,-9223372036854775808,18446744073709551615,1.0,"s"])");
  EXPECT_EQ(record_json().text(), "null");
}

// The escape of one byte, written the slow obvious way.
std::string escaped_byte(unsigned char c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\b':
      return "\\b";
    case '\t':
      return "\\t";
    case '\n':
      return "\\n";
    case '\f':
      return "\\f";
    case '\r':
      return "\\r";
    default:
      if (c < 0x20) {
        static constexpr char hex[] = "0123456789abcdef";
        return std::string("\\u00") + hex[c >> 4] + hex[c & 0xF];
      }
      // Everything from 0x20 up is copied, including 0x7F and bytes above ASCII, with no check
      // that they form valid UTF-8.
      return std::string(1, static_cast<char>(c));
  }
}

// Strings are scanned in blocks with a separate path for short strings and for tails, so a
// byte that needs an escape must be found at every offset of strings of every length around
// the block size, and bytes that need none must pass unchanged wherever they are.
TEST(JsonWriter, EscapesAtEveryOffsetOfEveryLength) {
  // The probes include both sides of each limit: 0x1F is the last control that needs an escape and
  // 0x20 the first byte after it, 0x7F is the last ASCII byte and 0x80 the first beyond.
  const unsigned char probes[] = {'"',  '\\', 0x00, 0x01, '\n', 0x1F,
                                  0x20, '/',  0x7F, 0x80, 0xC3, 0xFF};
  for (std::size_t size = 1; size <= 48; ++size) {
    for (std::size_t at = 0; at < size; ++at) {
      for (const unsigned char probe : probes) {
        std::string text(size, 'x');
        text[at] = static_cast<char>(probe);
        const std::string expected = text.substr(0, at) + escaped_byte(probe) + text.substr(at + 1);
        // The mark in front shows that escaping appends and leaves earlier output alone.
        std::string out = "~";
        append_json_escaped(out, text);
        ASSERT_EQ(out, "~" + expected)
            << "size " << size << ", offset " << at << ", byte " << static_cast<int>(probe);
        // A text is plain exactly when escaping would not change it. The stricter check below also
        // wants ASCII, so 0x80, 0xC3 and 0xFF pass here and fail there; the filler is ASCII, so
        // the probe alone decides.
        ASSERT_EQ(json_plain(text), expected == text)
            << "size " << size << ", offset " << at << ", byte " << static_cast<int>(probe);
        ASSERT_EQ(json_plain_ascii(text), expected == text && probe < 0x80)
            << "size " << size << ", offset " << at << ", byte " << static_cast<int>(probe);
      }
    }
  }
  std::string out;
  append_json_escaped(out, "");
  EXPECT_EQ(out, "");
}

// Whole numbers keep ".0", so they still read as floats. Plain notation holds from 0.00001 to
// below 1e16, with an exponent outside that range and a plus sign on positive ones. JSON has no
// NaN or infinity, so those become null, and negative zero keeps its sign.
TEST(JsonWriter, FloatLayout) {
  // Digits are as few as will read back to the same double. 1234567890123456.7 is stored as
  // ...456.75, since doubles of that size are 0.25 apart, and ...456.8 is enough to find it again.
  // 0.1f widened to double is no longer the double nearest 0.1, so it needs its longer text.
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {1.5, "1.5"},
      {123.45, "123.45"},
      {100.0, "100.0"},
      {-2.5e-7, "-2.5e-7"},
      {1.5e300, "1.5e+300"},
      {0.1, "0.1"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
      {1234567890123456.7, "1234567890123456.8"},
      {12345678901234567.0, "1.2345678901234568e+16"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out;
    append_json_double(out, c.value);
    EXPECT_EQ(out, c.text);
  }
}

}  // namespace
}  // namespace tidemark::ipc
