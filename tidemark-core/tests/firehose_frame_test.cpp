// Whole frames: header and body reading, classification, seq and time, error frames, and the
// guarantee that every proper prefix of a valid frame fails cleanly.
#include "tidemark/firehose_frame.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "tidemark/event_json.hpp"
#include "tidemark/traffic/frame_builder.hpp"
#include "tidemark/traffic/realistic_stream.hpp"

namespace tidemark::decode {
namespace {

using traffic::byte_vector;
using traffic::bytes_of;
using traffic::cbor;
using traffic::frame;
using traffic::message_header;

// Runs decode_frame over whole frames, each a header item followed directly by a body item, and
// checks the kind, seq, time, events or error that comes out. Tables of hand-built headers and
// bodies cover classification and failures, while the builders in traffic supply complete commit,
// account, identity and error frames. The last tests decode generated streams in full and then cut
// frames at every byte. The fixed time passed to decode_frame ends up in the events' time_us,
// apart from event_time_us, which comes from the body.
constexpr std::int64_t now = 1700000000000000;

std::string error_of(const byte_vector& bytes) {
  auto r = decode_frame(bytes, now);
  return r ? std::string("<ok>") : r.error().debug_string();
}

// Each level adds one byte in front of the innermost 1, so the array at level n starts at offset n
// - 1. The offsets in the nesting errors follow from this. A depth of 0 gives the bare integer.
cbor nested_arrays(int depth) {
  cbor inner = cbor(1);
  for (int i = 0; i < depth; ++i) inner = cbor::array({inner});
  return inner;
}

// The time has nanoseconds, but the expected result is in microseconds: .123456789 is cut to
// 123456 and not rounded up to 123457.
const cbor map_body = cbor::dag_map({{"seq", 12}, {"time", "2024-01-02T03:04:05.123456789Z"}});

TEST(DecodeFrame, Classification) {
  // The type must match exactly, so "#Commit" and "#commit " are Unknown, as is a header whose t
  // is absent or not text; none of these is an error. seq and time are read independently: a body
  // with seq -5 and time "garbage" keeps the seq and has no time. A seq outside the signed 64-bit
  // range is dropped, and 05:04:05 at +02:00 gives the same instant as 03:04:05Z.
  const struct {
    cbor header;
    cbor body;
    FrameKind kind;
    std::optional<std::int64_t> seq;
    std::optional<std::int64_t> time;
  } cases[] = {
      {message_header("#sync"), map_body, FrameKind::Sync, 12, 1704164645123456},
      {message_header("#info"), map_body, FrameKind::Info, 12, 1704164645123456},
      {message_header("#other"), map_body, FrameKind::Unknown, 12, 1704164645123456},
      {message_header("#Commit"), map_body, FrameKind::Unknown, 12, 1704164645123456},
      {message_header("#commit "), map_body, FrameKind::Unknown, 12, 1704164645123456},
      {message_header(""), map_body, FrameKind::Unknown, 12, 1704164645123456},
      {cbor::dag_map({{"op", 1}}), map_body, FrameKind::Unknown, 12, 1704164645123456},
      {cbor::dag_map({{"op", 1}, {"t", 5}}), map_body, FrameKind::Unknown, 12, 1704164645123456},
      {message_header("#sync"), cbor::array({}), FrameKind::Sync, std::nullopt, std::nullopt},
      {message_header("#info"), cbor("text"), FrameKind::Info, std::nullopt, std::nullopt},
      {message_header("#sync"), cbor::dag_map({{"seq", -5}, {"time", "garbage"}}), FrameKind::Sync,
       -5, std::nullopt},
      {message_header("#sync"),
       cbor::dag_map({{"seq", cbor(std::uint64_t{9223372036854775808u})},
                      {"time", "2024-01-02T05:04:05.123456789+02:00"}}),
       FrameKind::Sync, std::nullopt, 1704164645123456},
      {message_header("#sync"), cbor::dag_map({{"seq", cbor::negative(9223372036854775808u)}}),
       FrameKind::Sync, std::nullopt, std::nullopt},
      {message_header("#sync"), cbor::dag_map({{"seq", "1"}, {"time", 5}}), FrameKind::Sync,
       std::nullopt, std::nullopt},
      // tooBig true wins over an unusable body.
      {message_header("#commit"), cbor::dag_map({{"tooBig", true}, {"seq", 3}}),
       FrameKind::CommitTooBig, 3, std::nullopt},
      // Indefinite-length header text.
      {cbor::map({{cbor("op"), cbor(1)}, {cbor("t"), cbor::indefinite_text({"#sy", "nc"})}}),
       map_body, FrameKind::Sync, 12, 1704164645123456},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(label(c.kind));
    auto r = decode_frame(frame(c.header, c.body), now);
    ASSERT_TRUE(r) << r.error().debug_string();
    EXPECT_EQ(r->kind, c.kind);
    EXPECT_EQ(r->seq, c.seq);
    EXPECT_EQ(r->event_time_us, c.time);
    // Kinds other than commit, account and identity carry no events, and a too-big commit carries
    // none either.
    EXPECT_TRUE(r->events.empty());
  }
}

TEST(DecodeFrame, Errors) {
  // The encoded header is 13 bytes long, so with nothing after it the body read fails at offset
  // 13. Offsets in body errors count from the start of the frame.
  const byte_vector header_only = message_header("#sync").encoded();
  // An op that is absent, not an integer or too large for signed 64 bits is reported as 0, and the
  // first pair of a repeated op decides. Op -1 leads to the error body, where absent texts become
  // empty strings. For commits only a boolean true in tooBig counts: false, 1 and "true" all go on
  // to the normal commit checks and fail there on the absent repo.
  const struct {
    byte_vector bytes;
    const char* error;
  } cases[] = {
      {{}, R"(HeaderCbor("unexpected end of input at offset 0"))"},
      {header_only, R"(BodyCbor("unexpected end of input at offset 13"))"},
      {bytes_of({0xFF}), R"(HeaderCbor("syntax error at offset 0: unexpected break"))"},
      {frame(cbor::array({}), map_body), R"(BadFrame("header not a CBOR map"))"},
      {frame(cbor::dag_map({{"t", "#commit"}}), map_body), R"(BadFrame("unexpected op 0"))"},
      {frame(cbor::dag_map({{"op", "1"}}), map_body), R"(BadFrame("unexpected op 0"))"},
      {frame(cbor::dag_map({{"op", cbor::float64(1.0)}}), map_body),
       R"(BadFrame("unexpected op 0"))"},
      {frame(cbor::dag_map({{"op", cbor(std::uint64_t{9223372036854775808u})}}), map_body),
       R"(BadFrame("unexpected op 0"))"},
      {frame(cbor::dag_map({{"op", 2}}), map_body), R"(BadFrame("unexpected op 2"))"},
      {frame(cbor::dag_map({{"op", -2}}), map_body), R"(BadFrame("unexpected op -2"))"},
      {frame(cbor::map({{cbor("op"), cbor("x")}, {cbor("op"), cbor(1)}}), map_body),
       R"(BadFrame("unexpected op 0"))"},
      {frame(cbor::dag_map({{"op", -1}}), cbor::dag_map({{"error", "ConsumerTooSlow"}})),
       R"(UpstreamError { error: "ConsumerTooSlow", message: "" })"},
      {frame(cbor::dag_map({{"op", -1}}), cbor::map({})),
       R"(UpstreamError { error: "", message: "" })"},
      {traffic::error_frame("FutureCursor", "Cursor in the future."),
       R"(UpstreamError { error: "FutureCursor", message: "Cursor in the future." })"},
      {frame(cbor::dag_map({{"op", -1}}), cbor("oops")),
       R"(BadFrame("error body not a CBOR map"))"},
      {frame(message_header("#commit"), cbor::dag_map({{"tooBig", false}})),
       R"(BadFrame("commit.repo missing"))"},
      {frame(message_header("#commit"), cbor::dag_map({{"tooBig", 1}})),
       R"(BadFrame("commit.repo missing"))"},
      {frame(message_header("#commit"), cbor::dag_map({{"tooBig", "true"}})),
       R"(BadFrame("commit.repo missing"))"},
      {frame(message_header("#commit"), cbor::array({})),
       R"(BadFrame("commit body not a CBOR map"))"},
      {frame(message_header("#account"), cbor::map({})), R"(BadFrame("account.did missing"))"},
      {frame(message_header("#identity"), cbor(1)), R"(BadFrame("identity body not a CBOR map"))"},
      {frame(nested_arrays(257), map_body),
       R"(HeaderCbor("nesting limit of 256 exceeded at offset 256"))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(error_of(c.bytes), c.error);
  }
}

TEST(DecodeFrame, NestingLimitOfHeaderAndBody) {
  // Exactly 256 levels pass the reader, so the header is refused only afterwards for not being a
  // map.
  EXPECT_EQ(error_of(frame(nested_arrays(256), map_body)), R"(BadFrame("header not a CBOR map"))");
  EXPECT_EQ(error_of(frame(message_header("#sync"), nested_arrays(256))), "<ok>");
  // The 257th array starts 256 bytes into the body, and the 13 header bytes before it make the
  // offset 269. The depth count starts anew for the body, while the offset does not.
  EXPECT_EQ(error_of(frame(message_header("#sync"), nested_arrays(257))),
            R"(BodyCbor("nesting limit of 256 exceeded at offset 269"))");
}

TEST(DecodeFrame, TrailingBytesAreIgnored) {
  byte_vector bytes = traffic::account_frame(5, "did:plc:a", true, std::nullopt);
  const auto plain = decode_frame(bytes, now);
  // On its own 0xFF is a syntax error, as the error table shows, so decoding would fail if it
  // tried to read a third item.
  bytes.push_back(std::byte{0xFF});
  bytes.push_back(std::byte{0x00});
  const auto padded = decode_frame(bytes, now);
  ASSERT_TRUE(plain);
  ASSERT_TRUE(padded);
  EXPECT_EQ(plain->events, padded->events);
  EXPECT_EQ(padded->seq, 5);
}

TEST(DecodeFrame, CommitAccountAndIdentityFrames) {
  traffic::commit_contents contents;
  contents.seq = 41;
  contents.repo = "did:plc:c";
  contents.time = "2024-01-02T03:04:05Z";
  // The delete has no record, so only the create puts a record into the expected events.
  contents.ops = {
      {"create", "app.bsky.feed.like/k1", cbor::dag_map({{"$type", "app.bsky.feed.like"}})},
      {"delete", "app.bsky.feed.post/k2", std::nullopt}};
  auto commit = decode_frame(traffic::commit_frame(contents), now);
  ASSERT_TRUE(commit) << commit.error().debug_string();
  EXPECT_EQ(commit->kind, FrameKind::Commit);
  EXPECT_EQ(commit->seq, 41);
  EXPECT_EQ(commit->event_time_us, 1704164645000000);
  ASSERT_EQ(commit->events.size(), 2u);
  // Both events share the receive time passed in and the repo as their did. The commit's own time
  // appears only in event_time_us, so the two clocks must not be mixed up.
  for (const auto& e : commit->events) {
    EXPECT_EQ(e.time_us, now);
    EXPECT_EQ(e.did, "did:plc:c");
  }
  EXPECT_EQ(commit->events[0].commit->record->text(), R"({"$type":"app.bsky.feed.like"})");

  auto account = decode_frame(traffic::account_frame(7, "did:plc:a", false, "deactivated"), now);
  ASSERT_TRUE(account);
  EXPECT_EQ(account->kind, FrameKind::Account);
  ASSERT_EQ(account->events.size(), 1u);
  EXPECT_EQ(account->events[0].account->status, "deactivated");

  auto identity = decode_frame(traffic::identity_frame(8, "did:plc:i", "h.test"), now);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->kind, FrameKind::Identity);
  EXPECT_EQ(identity->events[0].identity->handle, "h.test");

  // A too-big commit succeeds with its own kind and no events, so callers must look at the kind to
  // tell it from a commit without operations.
  auto too_big = decode_frame(traffic::too_big_frame(9, "did:plc:t"), now);
  ASSERT_TRUE(too_big);
  EXPECT_EQ(too_big->kind, FrameKind::CommitTooBig);
  EXPECT_TRUE(too_big->events.empty());
}

TEST(DecodeFrame, Labels) {
  const std::pair<FrameKind, const char*> cases[] = {
      {FrameKind::Commit, "commit"},     {FrameKind::CommitTooBig, "commit_too_big"},
      {FrameKind::Identity, "identity"}, {FrameKind::Account, "account"},
      {FrameKind::Sync, "sync"},         {FrameKind::Info, "info"},
      {FrameKind::Unknown, "unknown"}};
  // Compared as exact text, so a changed label fails here.
  for (const auto& [kind, text] : cases) EXPECT_EQ(label(kind), text);
}

TEST(DecodeFrame, RealisticStreamDecodesCompletely) {
  const auto frames = traffic::realistic_frames(7, 300);
  std::size_t events = 0;
  for (const auto& bytes : frames) {
    auto r = decode_frame(bytes, now);
    ASSERT_TRUE(r) << r.error().debug_string();
    // Decoding alone is not enough: each event must also convert to JSON. Frames differ in how
    // many events they give, so the total is checked against a lower bound and not an exact count.
    for (const auto& e : r->events) {
      auto text = ipc::event_to_json(e);
      ASSERT_TRUE(text);
      ++events;
    }
  }
  EXPECT_GT(events, 250u);
}

TEST(DecodeFrame, EveryProperPrefixFailsCleanly) {
  std::vector<byte_vector> frames = traffic::realistic_frames(11, 30);
  frames.push_back(traffic::account_frame(1, "did:plc:a", false, "takendown"));
  frames.push_back(traffic::identity_frame(2, "did:plc:i", "h.test"));
  frames.push_back(traffic::error_frame("E", "m"));
  for (const auto& bytes : frames) {
    auto whole = decode_frame(bytes, now);
    // The error frame is valid but decodes to an upstream error by design, so that one failure
    // class is accepted for a whole frame.
    ASSERT_TRUE(whole || whole.error().class_label() == "upstream_error");
    // Starts at 0 to include empty input and stops one short of the full size, because the whole
    // frame would not fail.
    for (std::size_t n = 0; n < bytes.size(); ++n) {
      // An exact-size copy, so any read past the end is caught.
      const auto copy = std::make_unique<std::byte[]>(n);
      std::copy_n(bytes.begin(), n, copy.get());
      auto r = decode_frame({copy.get(), n}, now);
      ASSERT_FALSE(r) << n;
      const std::string_view cls = r.error().class_label();
      // A cut inside the header gives header_cbor; a cut at its end or later gives body_cbor. Any
      // other class would mean that a frame was interpreted before both items had been read
      // completely, for example an error frame reported as upstream_error from a partial body.
      EXPECT_TRUE(cls == "header_cbor" || cls == "body_cbor") << n << " " << cls;
    }
  }
}

}  // namespace
}  // namespace tidemark::decode
