// Synthetic traffic: the realistic frame generator. Proportions follow what the live network
// carries: about half of all operations are likes, then reposts, posts, follows and deletes;
// commits carry their changed tree nodes beside the records, as live ones do.
#include "tidemark/traffic/realistic_stream.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "tidemark/cid.hpp"
#include "tidemark/traffic/frame_builder.hpp"

namespace tidemark::traffic {
namespace {

// Turns one seeded random engine into a sequence of encoded frames. next_frame picks a frame kind;
// for commits, commit builds the records, hashes them, stacks search tree nodes over them and
// packs the blocks into an archive that the frame body carries. Random choices go through below or
// draw from the engine directly, and timestamps come from a shared clock that created_at moves
// forward. Adding, removing or reordering a draw therefore changes what follows it for a given
// seed. The public record builders draw from the same state, so calling one between frames also
// shifts the later frames.
constexpr const char* words[] = {
    "the",     "a",       "today",  "just",   "really",  "love",     "this",   "new",
    "post",    "morning", "coffee", "café",   "naïve",   "über",     "日本語", "こんにちは",
    "🎉",       "😀",       "🦋",   "❤️", "données", "straße",   "привет", "mañana",
    "weekend", "art",     "music",  "photo",  "thread",  "#bluesky", "lol",    "👍🏽"};

constexpr const char* langs[] = {"en", "ja", "de", "pt", "es", "fr"};
// Exactly 32 characters, matching the below(32) draws that index it, and in ascending ASCII order.
constexpr const char* base32_sort = "234567abcdefghijklmnopqrstuvwxyz";

}  // namespace

realistic_stream::realistic_stream(std::uint64_t seed, std::int64_t first_seq)
    : rng_(seed), seq_(first_seq) {}

// Takes the remainder of one engine draw, so each call uses up one 64-bit value. n must not be
// zero.
std::uint64_t realistic_stream::below(std::uint64_t n) {
  return rng_() % n;
}

std::string realistic_stream::did() {
  std::string s = "did:plc:";
  for (int i = 0; i < 24; ++i) s.push_back(base32_sort[below(32)]);
  return s;
}

// Gives 13 characters: the fixed "3k" and 11 random ones. Nothing here comes from the clock, so
// two results have no time order between them and do not match a createdAt drawn beside them.
std::string realistic_stream::tid() {
  std::string s = "3k";
  for (int i = 0; i < 11; ++i) s.push_back(base32_sort[below(32)]);
  return s;
}

// Advances the shared clock by 0 to 4999 microseconds before formatting it, so successive results
// never go backwards but may repeat, since only milliseconds are printed. From the starting clock,
// a draw of 4321 gives 2024-05-01T12:00:00.004Z.
std::string realistic_stream::created_at() {
  clock_us_ += static_cast<std::int64_t>(below(5000));
  const std::time_t secs = static_cast<std::time_t>(clock_us_ / 1000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(clock_us_ / 1000 % 1000));
  return buf;
}

// Joins `count` random words with single spaces; a count of zero gives an empty string. Some words
// take several bytes per character, so the byte length cannot be told from the number of
// characters.
std::string realistic_stream::sentence(int count) {
  std::string s;
  for (int i = 0; i < count; ++i) {
    if (i) s.push_back(' ');
    s.append(words[below(std::size(words))]);
  }
  return s;
}

// The CID is the hash of the URI text, not of a record, so the pair is well formed but does not
// lead to a block of this stream.
cbor realistic_stream::strong_ref() {
  const std::string uri = "at://" + did() + "/app.bsky.feed.post/" + tid();
  const decode::cid c = cid_of(to_bytes(uri));
  return cbor::dag_map({{"cid", decode::cid_to_text(c)}, {"uri", uri}});
}

// Hashes a random key in place of file content and gives it the raw codec. The size, 20000 to
// 919999, is drawn separately and says nothing about the hashed bytes.
cbor realistic_stream::blob(const char* mime_type) {
  const decode::cid c = cid_of(to_bytes(tid()), raw_codec);
  return cbor::dag_map({{"$type", "blob"},
                        {"ref", cbor::link(c)},
                        {"mimeType", mime_type},
                        {"size", static_cast<std::int64_t>(20000 + below(900000))}});
}

// Collects the fields in whatever order is convenient, because dag_map sorts the keys at the end.
// Text runs from 3 to 27 words before a possible mention.
cbor realistic_stream::post_record() {
  std::string text = sentence(3 + static_cast<int>(below(25)));
  std::vector<std::pair<std::string, cbor>> fields = {
      {"$type", "app.bsky.feed.post"},
      {"createdAt", created_at()},
      {"langs", cbor::array({langs[below(std::size(langs))]})}};
  if (below(4) == 0) {
    // A mention facet over the first bytes of the text.
    const std::string handle = "@someone.bsky.social";
    // The handle has to stand at the very front, since the facet's range is counted in bytes from
    // 0. It is 20 ASCII bytes, so the range is 0 to 20, whatever multi-byte words follow.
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
  // Added only now because the mention branch may have put a handle before the text.
  fields.emplace_back("text", text);
  // Values 3, 4 and 5 fall through to the default, so about half of the posts have no embed.
  switch (below(6)) {
    case 0: {
      std::vector<cbor> images;
      // One to four images.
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
  // About one post in three is a reply. Root and parent are drawn separately, so they name
  // different posts.
  if (below(3) == 0) {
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

// Has no createdAt, so unlike the other record builders it leaves the clock where it is.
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

// Fills the digest with random bits instead of hashing anything, for links to blocks that the
// archive does not carry. Four draws of 64 bits give the 32 bytes.
decode::cid realistic_stream::random_cid(std::uint64_t codec) {
  decode::cid c;
  c.version = 1;
  c.codec = codec;
  c.hash_code = sha2_256_code;
  c.digest_size = 32;
  for (std::size_t i = 0; i < 32; i += 8) {
    const std::uint64_t bits = rng_();
    for (std::size_t b = 0; b < 8; ++b) {
      // Shifting takes the lowest byte first, so the digest does not depend on the machine's byte
      // order: 0x0807060504030201 is stored as 01, 02 and so on up to 08.
      c.digest_bytes[i + b] = static_cast<std::byte>(bits >> (8 * b));
    }
  }
  return c;
}

std::string realistic_stream::record_key(const std::string& collection) {
  return collection + "/" + tid();
}

// Builds one node from keys in any order and the values at the same positions; both lists must
// have the same length. When `child` is set, it is linked from exactly one place, either the left
// pointer or one entry's subtree, which keeps the path from the root to the leaf connected.
cbor realistic_stream::tree_node(std::vector<std::string> keys,
                                 const std::vector<decode::cid>& values,
                                 const std::optional<decode::cid>& child) {
  // Sorts positions rather than the keys themselves, so that keys[order[i]] and values[order[i]]
  // still belong together.
  std::vector<std::size_t> order(keys.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  // The changed node below hangs left of the first entry (0) or right of entry i - 1 (i).
  const std::size_t child_at = child ? below(keys.size() + 1) : keys.size() + 1;
  // Without a child, child_at is keys.size() + 1, which neither the loop (at most keys.size()) nor
  // the left test (0) can match, so the optional is not dereferenced while empty.
  std::vector<cbor> entries;
  std::string previous;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const std::string& key = keys[order[i]];
    // Counts the leading bytes shared with the preceding key, as entries store only what differs.
    // After "app.bsky.feed.like/3kab", the key "app.bsky.feed.like/3kcd" gets p = 21 and k = "cd".
    // The first entry compares with an empty string, so it gets p = 0 and its whole key.
    std::size_t shared = 0;
    while (shared < key.size() && shared < previous.size() && key[shared] == previous[shared]) {
      ++shared;
    }
    cbor subtree = nullptr;
    if (child_at == i + 1) {
      subtree = cbor::link(*child);
    } else if (below(4) == 0) {
      // About a quarter of the other entries link to a subtree that did not change, which is a
      // random CID with no block behind it.
      subtree = cbor::link(random_cid(dag_cbor_codec));
    }
    entries.push_back(cbor::dag_map({{"k", cbor::bytes(to_bytes(key.substr(shared)))},
                                     {"p", static_cast<int>(shared)},
                                     {"t", subtree},
                                     {"v", cbor::link(values[order[i]])}}));
    // Must be the full key, not the stored suffix, or the next prefix would be measured against
    // the wrong text.
    previous = key;
  }
  cbor left = nullptr;
  if (child_at == 0) {
    left = cbor::link(*child);
  } else if (below(3) == 0) {
    left = cbor::link(random_cid(dag_cbor_codec));
  }
  return cbor::dag_map({{"e", cbor::array(std::move(entries))}, {"l", left}});
}

// Works from the bottom up because each block is named by its hash: records first, then tree nodes
// from leaf to root, then the commit block that points at the root, and last the archive and frame
// body around them.
byte_vector realistic_stream::commit(std::int64_t seq) {
  static constexpr const char* collections[] = {"app.bsky.feed.like",   "app.bsky.feed.post",
                                                "app.bsky.feed.repost", "app.bsky.graph.follow",
                                                "app.bsky.graph.block", "app.bsky.graph.listitem"};
  const std::string repo = did();
  const std::string rev = tid();
  const std::string time = created_at();

  // Most commits carry one operation; a few batch several.
  const auto count = below(25) == 0 ? 2 + below(3) : 1;
  std::vector<cbor> ops;
  std::vector<byte_vector> records;
  // Keys and values of the created and updated records, kept in step; they seed the lowest tree
  // node.
  std::vector<std::string> leaf_keys;
  std::vector<decode::cid> leaf_values;
  // Declared outside the loop because the last operation's collection also decides which
  // neighbouring keys fill the tree nodes.
  std::string collection;
  for (std::uint64_t i = 0; i < count; ++i) {
    // The bounds are cumulative percentages: 50 likes, 12 reposts, 12 posts, 10 follows, 2 blocks,
    // 2 profile updates, 2 list items and 10 deletes. Widening one range takes its share from the
    // next.
    const auto roll = below(100);
    std::string action = "create";
    std::optional<cbor> record;
    if (roll < 50) {
      collection = "app.bsky.feed.like";
      record = like_record();
    } else if (roll < 62) {
      collection = "app.bsky.feed.repost";
      record = repost_record();
    } else if (roll < 74) {
      collection = "app.bsky.feed.post";
      record = post_record();
    } else if (roll < 84) {
      collection = "app.bsky.graph.follow";
      record = follow_record();
    } else if (roll < 86) {
      collection = "app.bsky.graph.block";
      record = block_record();
    } else if (roll < 88) {
      action = "update";
      collection = "app.bsky.actor.profile";
      record = profile_record();
    } else if (roll < 90) {
      collection = "app.bsky.graph.listitem";
      record = list_item_record();
    } else {
      action = "delete";
      // Only the first four entries, so deletes hit likes, posts, reposts and follows. The order
      // of `collections` matters here.
      collection = collections[below(4)];
    }
    // A profile sits under the fixed key "self", while the other collections get a random key.
    const std::string path =
        collection == "app.bsky.actor.profile" ? collection + "/self" : record_key(collection);
    if (record) {
      // Encoded once, so the CID in the operation, the value in the leaf and the block in the
      // archive all come from the same bytes.
      byte_vector bytes = record->encoded();
      const decode::cid c = cid_of(bytes);
      ops.push_back(cbor::dag_map({{"action", action}, {"path", path}, {"cid", cbor::link(c)}}));
      records.push_back(std::move(bytes));
      leaf_keys.push_back(path);
      leaf_values.push_back(c);
    } else {
      // A deleted key gets a null CID and stays out of the leaf lists, since the tree after the
      // commit no longer holds it. A commit with only deletes has a lowest node made entirely of
      // filler keys.
      ops.push_back(cbor::dag_map({{"action", action}, {"path", path}, {"cid", nullptr}}));
    }
  }

  // The tree nodes the commit changed, from the leaf holding its keys up to the root: each
  // holds a few neighbouring keys (mostly of the same collection), links to untouched subtrees
  // and the changed node below it.
  const auto levels = 6 + below(5) + (count - 1);
  // Between 6 and 10 nodes for a single operation, and up to 13 for four. There is never zero,
  // which is why `child` can be dereferenced for the commit block below.
  std::vector<byte_vector> nodes;
  std::optional<decode::cid> child;
  for (std::uint64_t level = 0; level < levels; ++level) {
    std::vector<std::string> keys;
    std::vector<decode::cid> values;
    if (level == 0) {
      keys = leaf_keys;
      values = leaf_values;
    }
    // A target of 2 to 8 entries, not a limit: with four records and a size of 2, the loop adds
    // nothing and the node keeps all four.
    const auto size = 2 + below(7);
    while (keys.size() < size) {
      keys.push_back(record_key(below(4) != 0 ? collection : collections[below(6)]));
      values.push_back(random_cid(dag_cbor_codec));
    }
    // The node is encoded before its CID is taken, and that CID becomes the link in the next level
    // up. Any change in the leaf thus alters each node above it.
    nodes.push_back(tree_node(std::move(keys), values, child).encoded());
    child = cid_of(nodes.back());
  }

  // Random bytes of signature length; they are not computed from the commit.
  byte_vector signature(64);
  for (auto& b : signature) b = static_cast<std::byte>(below(256));
  const byte_vector commit_block = cbor::dag_map({{"did", repo},
                                                  {"version", 3},
                                                  {"data", cbor::link(*child)},
                                                  {"rev", rev},
                                                  {"prev", nullptr},
                                                  {"sig", cbor::bytes(std::move(signature))}})
                                       .encoded();
  const decode::cid commit_cid = cid_of(commit_block);
  car_builder car;
  car.add_root(commit_cid);
  car.add(commit_cid, commit_block);
  // Nodes were gathered leaf first, so walking them backwards puts the tree root right after the
  // commit block and the leaf last, followed by the records.
  for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) car.add(*it);
  for (const auto& r : records) car.add(r);

  // The earlier revision and tree root are fresh random values, not taken from a previous frame;
  // the stream keeps no state per repository.
  const std::string since = tid();
  const decode::cid previous_root = random_cid(dag_cbor_codec);
  return frame(message_header("#commit"), cbor::dag_map({{"seq", seq},
                                                         {"rebase", false},
                                                         {"tooBig", false},
                                                         {"repo", repo},
                                                         {"commit", cbor::link(commit_cid)},
                                                         {"rev", rev},
                                                         {"since", since},
                                                         {"blocks", cbor::bytes(car.bytes())},
                                                         {"ops", cbor::array(std::move(ops))},
                                                         {"blobs", cbor::array({})},
                                                         {"prevData", cbor::link(previous_root)},
                                                         {"time", time}}));
}

// Out of 1000 rolls, 930 give commits, 20 account, 25 identity, 20 sync, 3 info and 2 tooBig
// frames.
byte_vector realistic_stream::next_frame() {
  // Taken before the kind is known. An info frame is not given the number, so it is used up and
  // the numbers seen by a reader skip one there.
  const std::int64_t seq = seq_++;
  const auto roll = below(1000);
  if (roll < 930) return commit(seq);
  if (roll < 950) {
    static constexpr const char* statuses[] = {"takendown", "suspended", "deleted", "deactivated"};
    // Two accounts in three are active; only an inactive one gets a status.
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

// Starts a new stream with the default first sequence number on each call. With the same seed, a
// shorter run is therefore the beginning of a longer one, and a count of zero gives an empty list.
std::vector<byte_vector> realistic_frames(std::uint64_t seed, std::size_t count) {
  realistic_stream stream(seed);
  std::vector<byte_vector> frames;
  frames.reserve(count);
  for (std::size_t i = 0; i < count; ++i) frames.push_back(stream.next_frame());
  return frames;
}

}  // namespace tidemark::traffic
