// Writes the fuzz seed corpora from the frame builder: a few realistic frames, one frame of
// every kind, record blocks with every value form, CAR archives and binary CIDs of every form
// the reader accepts. Run: fuzz_seed_generator <fuzz folder>.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "tidemark/traffic/frame_builder.hpp"
#include "tidemark/traffic/realistic_stream.hpp"

namespace {

using namespace tidemark::traffic;

void write(const std::filesystem::path& dir, const std::string& name, const byte_vector& bytes) {
  std::filesystem::create_directories(dir);
  std::ofstream out(dir / name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <fuzz folder>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path root(argv[1]);
  const auto frames = root / "corpus" / "decode_frame";
  const auto records = root / "corpus" / "decode_record";
  const auto archives = root / "corpus" / "car_reader";
  const auto cids = root / "corpus" / "cid";

  realistic_stream stream(2024);
  for (int i = 0; i < 12; ++i) write(frames, "realistic_" + std::to_string(i), stream.next_frame());
  write(frames, "account", account_frame(5, "did:plc:a", false, "takendown"));
  write(frames, "identity", identity_frame(6, "did:plc:i", "alice.test"));
  write(frames, "sync", sync_frame(7, "did:plc:s"));
  write(frames, "info", info_frame("OutdatedCursor", "too old"));
  write(frames, "error", error_frame("FutureCursor", "Cursor in the future."));
  write(frames, "too_big", too_big_frame(8, "did:plc:t"));
  commit_contents update;
  update.ops = {{"update", "app.bsky.actor.profile/self", stream.profile_record()},
                {"delete", "app.bsky.feed.like/3kaaa", std::nullopt}};
  update.mst_nodes = 1;
  write(frames, "commit_update_delete", commit_frame(update));
  write(frames, "indefinite",
        frame(cbor::indefinite_map(
                  {{cbor("op"), cbor(1)}, {cbor("t"), cbor::indefinite_text({"#id", "entity"})}}),
              cbor::indefinite_map({{cbor("did"), cbor("did:plc:x")}, {cbor("seq"), cbor(1)}})));

  write(records, "post", stream.post_record().encoded());
  write(records, "like", stream.like_record().encoded());
  write(records, "profile", stream.profile_record().encoded());
  write(records, "list_item", stream.list_item_record().encoded());
  write(records, "values",
        cbor::dag_map({{"n", cbor::negative(18446744073709551615u)},
                       {"m", cbor::negative(5)},
                       {"u", cbor(std::uint64_t{18446744073709551615u})},
                       {"f", cbor::float64(1e16)},
                       {"g", cbor::float32(0.1f)},
                       {"b", cbor::bytes(bytes_of({0xFB, 0xFF}))},
                       {"t", cbor("tab\t\"é\x01")},
                       {"z", cbor(nullptr)},
                       {"y", cbor(true)},
                       {"l", cbor::link(cid_v0(byte_vector(32, std::byte{0})))},
                       {"a", cbor::array({cbor::array({}), cbor::map({})})}})
            .encoded());

  // Archives: a commit's usual few blocks with a CID given twice (the later block wins), one
  // big enough to be searched through its sorted index, and a header with no blocks.
  car_builder small;
  small.add_root(small.add(stream.post_record().encoded()));
  const auto like = stream.like_record().encoded();
  const auto like_cid = small.add(like);
  small.add(cid_v0(byte_vector(32, std::byte{7})), to_bytes("v0 block"));
  small.add(like_cid, to_bytes("replaced"));
  write(archives, "small", small.bytes());
  car_builder large;
  for (int i = 0; i < 20; ++i) large.add(to_bytes("block " + std::to_string(i)));
  write(archives, "indexed", large.bytes());
  write(archives, "header_only", car_builder().bytes());

  // CIDs: version 1 with SHA-256 over DAG-CBOR and raw, version 0, an identity hash with an
  // empty digest, a two-byte codec varint, and the largest digest.
  write(cids, "v1_dag_cbor", binary_cid(cid_of(like)));
  write(cids, "v1_raw", binary_cid(cid_of(like, raw_codec)));
  write(cids, "v0", binary_cid(cid_v0(byte_vector(32, std::byte{0xAB}))));
  tidemark::decode::cid identity;
  identity.codec = raw_codec;
  identity.hash_code = 0x00;
  write(cids, "identity_empty", binary_cid(identity));
  write(cids, "two_byte_codec", binary_cid(cid_of(like, 0x0129)));
  tidemark::decode::cid widest;
  widest.codec = dag_cbor_codec;
  widest.hash_code = 0x13;
  widest.digest_size = tidemark::decode::max_digest_size;
  widest.digest_bytes.fill(std::byte{0x5C});
  write(cids, "sha2_512", binary_cid(widest));
  std::printf("seeds written under %s\n", (root / "corpus").c_str());
  return 0;
}
