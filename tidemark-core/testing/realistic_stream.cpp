// Test support: the realistic frame generator. Proportions follow what the live network
// carries: about half of all operations are likes, then reposts, posts, follows and deletes.
#include "tidemark/testing/realistic_stream.hpp"

#include <cstdio>
#include <ctime>

#include "tidemark/cid.hpp"
#include "tidemark/testing/frame_builder.hpp"

namespace tidemark::testing {
namespace {

// Entries run from plain ASCII to multi-byte UTF-8, and an emoji may take several code points, so
// any offset into generated text has to be counted in bytes, not characters.
constexpr const char* words[] = {
    "the",     "a",       "today",  "just",   "really",  "love",     "this",   "new",
    "post",    "morning", "coffee", "café",   "naïve",   "über",     "日本語", "こんにちは",
    "🎉",       "😀",       "🦋",   "❤️", "données", "straße",   "привет", "mañana",
    "weekend", "art",     "music",  "photo",  "thread",  "#bluesky", "lol",    "👍🏽"};

constexpr const char* langs[] = {"en", "ja", "de", "pt", "es", "fr"};
// Exactly 32 characters in ascending byte order; did() and tid() index it with below(32), so
// shortening it would read past its end.
constexpr const char* base32_sort = "234567abcdefghijklmnopqrstuvwxyz";

}  // namespace

// Every random choice draws from rng_, so adding, dropping or moving a single below() call shifts
// the draws that follow and changes later frames for the same seed.
realistic_stream::realistic_stream(std::uint64_t seed, std::int64_t first_seq)
    : rng_(seed), seq_(first_seq) {}

// Takes the remainder, giving 0 to n - 1. n must not be zero, since that would divide by zero.
std::uint64_t realistic_stream::below(std::uint64_t n) {
  return rng_() % n;
}

std::string realistic_stream::did() {
  std::string s = "did:plc:";
  for (int i = 0; i < 24; ++i) s.push_back(base32_sort[below(32)]);
  return s;
}

// Always 13 characters: the fixed "3k" and 11 random ones. The tail ignores the clock, so a later
// tid may sort before an earlier one.
std::string realistic_stream::tid() {
  std::string s = "3k";
  for (int i = 0; i < 11; ++i) s.push_back(base32_sort[below(32)]);
  return s;
}

std::string realistic_stream::created_at() {
  // Time is simulated: each call moves the clock on by 0 to 4999 microseconds, so successive
  // stamps never go backwards but may print the same millisecond.
  clock_us_ += static_cast<std::int64_t>(below(5000));
  const std::time_t secs = static_cast<std::time_t>(clock_us_ / 1000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[96];
  // Microseconds are cut to milliseconds, not rounded: a clock ending in 123999 within its second
  // prints .123.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(clock_us_ / 1000 % 1000));
  return buf;
}

std::string realistic_stream::sentence(int count) {
  std::string s;
  for (int i = 0; i < count; ++i) {
    if (i) s.push_back(' ');
    s.append(words[below(std::size(words))]);
  }
  return s;
}

cbor realistic_stream::strong_ref() {
  const std::string uri = "at://" + did() + "/app.bsky.feed.post/" + tid();
  // The CID is computed from the URI's own bytes, not from a record, so it matches nothing else in
  // the stream but is the same whenever the URI is.
  const decode::cid c = cid_of(to_bytes(uri));
  return cbor::dag_map({{"cid", decode::cid_to_text(c)}, {"uri", uri}});
}

cbor realistic_stream::blob(const char* mime_type) {
  // No blob content exists: the CID comes from a throwaway tid, and the size, 20000 to 919999, is
  // an independent draw.
  const decode::cid c = cid_of(to_bytes(tid()), raw_codec);
  return cbor::dag_map({{"$type", "blob"},
                        {"ref", cbor::link(c)},
                        {"mimeType", mime_type},
                        {"size", static_cast<std::int64_t>(20000 + below(900000))}});
}

cbor realistic_stream::post_record() {
  std::string text = sentence(3 + static_cast<int>(below(25)));
  std::vector<std::pair<std::string, cbor>> fields = {
      {"$type", "app.bsky.feed.post"},
      {"createdAt", created_at()},
      {"langs", cbor::array({langs[below(std::size(langs))]})}};
  if (below(4) == 0) {
    // A mention facet over the first bytes of the text.
    const std::string handle = "@someone.bsky.social";
    // The handle goes in front so that the facet can start at byte 0. Its end is the handle's
    // length, 20, which leaves out the separating space.
    text = handle + " " + text;
    fields.emplace_back(
        "facets",
        cbor::array({cbor::dag_map(
            {{"$type", "app.bsky.richtext.facet"},
             {"index",
              cbor::dag_map({{"byteStart", 0}, {"byteEnd", static_cast<int>(handle.size())}})},
             {"features", cbor::array({cbor::dag_map({{"$type", "app.bsky.richtext.facet#mention"},
                                                      {"did", did()}})})}})}));
  }
  // Added only now because the mention branch may have put a handle in front; stored earlier, the
  // text would not match the facet's byte range.
  fields.emplace_back("text", text);
  // Values 3 to 5 fall through to the default, so about half of the posts have no embed.
  switch (below(6)) {
    case 0: {
      std::vector<cbor> images;
      const auto n = 1 + below(4);
      for (std::uint64_t i = 0; i < n; ++i) {
        images.push_back(cbor::dag_map(
            {{"alt", below(2) ? sentence(5) : std::string()},
             {"image", blob("image/jpeg")},
             {"aspectRatio", cbor::dag_map({{"width", 1000 + static_cast<int>(below(1000))},
                                            {"height", 1000 + static_cast<int>(below(1000))}})}}));
      }
      fields.emplace_back("embed", cbor::dag_map({{"$type", "app.bsky.embed.images"},
                                                  {"images", cbor::array(std::move(images))}}));
      break;
    }
    case 1:
      fields.emplace_back(
          "embed",
          cbor::dag_map({{"$type", "app.bsky.embed.external"},
                         {"external", cbor::dag_map({{"uri", "https://example.com/" + tid()},
                                                     {"title", sentence(6)},
                                                     {"description", sentence(14)},
                                                     {"thumb", blob("image/png")}})}}));
      break;
    case 2:
      fields.emplace_back(
          "embed", cbor::dag_map({{"$type", "app.bsky.embed.record"}, {"record", strong_ref()}}));
      break;
    default:
      break;
  }
  if (below(3) == 0) {
    // Root and parent are separate draws, so they name unrelated posts.
    fields.emplace_back("reply", cbor::dag_map({{"root", strong_ref()}, {"parent", strong_ref()}}));
  }
  return cbor::dag_map(std::move(fields));
}

cbor realistic_stream::like_record() {
  return cbor::dag_map(
      {{"$type", "app.bsky.feed.like"}, {"subject", strong_ref()}, {"createdAt", created_at()}});
}

cbor realistic_stream::repost_record() {
  return cbor::dag_map(
      {{"$type", "app.bsky.feed.repost"}, {"subject", strong_ref()}, {"createdAt", created_at()}});
}

cbor realistic_stream::follow_record() {
  return cbor::dag_map(
      {{"$type", "app.bsky.graph.follow"}, {"subject", did()}, {"createdAt", created_at()}});
}

cbor realistic_stream::block_record() {
  return cbor::dag_map(
      {{"$type", "app.bsky.graph.block"}, {"subject", did()}, {"createdAt", created_at()}});
}

// The one record here without a createdAt, so building it leaves the simulated clock where it was.
cbor realistic_stream::profile_record() {
  return cbor::dag_map({{"$type", "app.bsky.actor.profile"},
                        {"displayName", sentence(2)},
                        {"description", sentence(20)},
                        {"avatar", blob("image/jpeg")},
                        {"banner", blob("image/jpeg")}});
}

cbor realistic_stream::list_item_record() {
  return cbor::dag_map({{"$type", "app.bsky.graph.listitem"},
                        {"subject", did()},
                        {"list", "at://" + did() + "/app.bsky.graph.list/" + tid()},
                        {"createdAt", created_at()}});
}

byte_vector realistic_stream::commit(std::int64_t seq) {
  commit_contents contents;
  contents.seq = seq;
  contents.repo = did();
  contents.rev = tid();
  // Taken before the operations are built, and their records advance the same clock, so a record's
  // createdAt is never earlier than its commit's time.
  contents.time = created_at();
  contents.mst_nodes = 2 + static_cast<int>(below(3));
  // Most commits carry one operation; some batch a few.
  const auto n = below(10) == 0 ? 2 + below(3) : 1;
  for (std::uint64_t i = 0; i < n; ++i) {
    // The bounds below are cumulative percentages and must stay in ascending order. A roll of 73
    // fails the tests for 50 and 62 and passes the one for 74, giving a post; posts therefore get
    // 74 - 62 = 12 percent.
    const auto roll = below(100);
    op_spec op;
    op.action = "create";
    if (roll < 50) {
      op.path = "app.bsky.feed.like/" + tid();
      op.record = like_record();
    } else if (roll < 62) {
      op.path = "app.bsky.feed.repost/" + tid();
      op.record = repost_record();
    } else if (roll < 74) {
      op.path = "app.bsky.feed.post/" + tid();
      op.record = post_record();
    } else if (roll < 84) {
      op.path = "app.bsky.graph.follow/" + tid();
      op.record = follow_record();
    } else if (roll < 86) {
      op.path = "app.bsky.graph.block/" + tid();
      op.record = block_record();
    } else if (roll < 88) {
      op.action = "update";
      op.path = "app.bsky.actor.profile/self";
      op.record = profile_record();
    } else if (roll < 90) {
      op.path = "app.bsky.graph.listitem/" + tid();
      op.record = list_item_record();
    } else {
      // The record stays unset, and the path gets a fresh tid, so a delete does not refer back to
      // a record created earlier in the stream.
      op.action = "delete";
      static constexpr const char* collections[] = {"app.bsky.feed.like", "app.bsky.feed.post",
                                                    "app.bsky.graph.follow",
                                                    "app.bsky.feed.repost"};
      op.path = std::string(collections[below(4)]) + "/" + tid();
    }
    contents.ops.push_back(std::move(op));
  }
  return commit_frame(contents);
}

byte_vector realistic_stream::next_frame() {
  // The number is taken before the kind is chosen. An info frame is not given it, yet still uses
  // it up, so the next numbered frame skips one.
  const std::int64_t seq = seq_++;
  // Cumulative bounds again, here out of 1000: 930 commits, 20 account, 25 identity, 20 sync, 3
  // info and 2 too-big frames on average.
  const auto roll = below(1000);
  if (roll < 930) return commit(seq);
  if (roll < 950) {
    static constexpr const char* statuses[] = {"takendown", "suspended", "deleted", "deactivated"};
    // Two accounts in three are active; a status is drawn only for the others.
    const bool active = below(3) != 0;
    return account_frame(seq, did(), active,
                         active ? std::nullopt : std::optional<std::string>(statuses[below(4)]),
                         created_at());
  }
  if (roll < 975) {
    return identity_frame(
        seq, did(),
        below(5) ? std::optional<std::string>("user" + tid() + ".bsky.social") : std::nullopt,
        created_at());
  }
  if (roll < 995) return sync_frame(seq, did());
  if (roll < 998) return info_frame("OutdatedCursor", "Requested cursor exceeded limit");
  return too_big_frame(seq, did());
}

std::vector<byte_vector> realistic_frames(std::uint64_t seed, std::size_t count) {
  // Each call builds its own stream, so no sequence number or generator state carries over from an
  // earlier call.
  realistic_stream stream(seed);
  std::vector<byte_vector> frames;
  frames.reserve(count);
  for (std::size_t i = 0; i < count; ++i) frames.push_back(stream.next_frame());
  return frames;
}

}  // namespace tidemark::testing
