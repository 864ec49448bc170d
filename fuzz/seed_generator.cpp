// Writes the fuzz seed corpora from the frame builder: a few realistic frames, one frame of
// every kind, and record blocks with every value form. Run: fuzz_seed_generator <fuzz folder>.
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
  std::printf("seeds written under %s\n", (root / "corpus").c_str());
  return 0;
}
