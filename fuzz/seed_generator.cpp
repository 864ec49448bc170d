// Writes the fuzz seed corpora from the frame builder: a few realistic frames, one frame of
// every kind, record blocks with every value form, CAR archives and binary CIDs of every form
// the reader accepts; then IPC frames, WebSocket frame scripts for the upstream read layer,
// cursor file texts and URLs. Run: fuzz_seed_generator <fuzz folder>.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "tidemark/ipc_frame.hpp"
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

void write_text(const std::filesystem::path& dir, const std::string& name,
                const std::string& text) {
  write(dir, name, to_bytes(text));
}

// An IPC frame: the 4-byte little-endian length, then the payload.
std::string ipc_frame(const std::string& payload) {
  const auto header = tidemark::ipc::encode_frame_header(static_cast<std::uint32_t>(payload.size()));
  return std::string(header.begin(), header.end()) + payload;
}

// A WebSocket frame as an upstream sends it (`first`: FIN, reserved bits, opcode); masked with
// a fixed key when `masked`, which a server must never do.
std::string ws_frame(std::uint8_t first, const std::string& payload, bool masked = false) {
  std::string out(1, static_cast<char>(first));
  const std::uint8_t mask_bit = masked ? 0x80 : 0x00;
  if (payload.size() < 126) {
    out += static_cast<char>(mask_bit | payload.size());
  } else if (payload.size() <= 0xFFFF) {
    out += static_cast<char>(mask_bit | 126);
    out += static_cast<char>(payload.size() >> 8);
    out += static_cast<char>(payload.size() & 0xFF);
  } else {
    out += static_cast<char>(mask_bit | 127);
    for (int shift = 56; shift >= 0; shift -= 8)
      out += static_cast<char>((payload.size() >> shift) & 0xFF);
  }
  if (masked) out += "\x01\x02\x03\x04";
  return out + payload;
}

// A ws_layer input: the read plan (longest read and transport end; message and frame limits;
// one more cut of the reads), then the frames.
std::string ws_script(std::uint8_t reads, std::uint8_t limits, std::uint16_t cut,
                      const std::string& frames) {
  return std::string{static_cast<char>(reads), static_cast<char>(limits),
                     static_cast<char>(cut & 0xFF), static_cast<char>(cut >> 8)} +
         frames;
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

  // IPC frames: one event, two back to back, one cut short, an empty payload, a header alone,
  // and a header declaring more than a frame may carry.
  const auto ipc = root / "corpus" / "ipc_frame";
  const std::string event = R"({"did":"did:plc:a","time_us":1,"kind":"commit"})";
  write_text(ipc, "one_event", ipc_frame(event));
  write_text(ipc, "two_events", ipc_frame(event) + ipc_frame(R"({"kind":"identity"})"));
  write_text(ipc, "cut_short", ipc_frame(event) + ipc_frame(event).substr(0, 9));
  write_text(ipc, "empty_payload", ipc_frame(""));
  write_text(ipc, "header_only", ipc_frame(event).substr(0, 4));
  write_text(ipc, "over_the_limit", std::string("\x01\x00\x40\x00", 4) + "{}");

  // WebSocket frame scripts: plain binary messages with each length form, pings, fragments with
  // a ping between them, text, close, protocol errors, an end inside a frame, a frame longer
  // than any message may be, and a message over a small message limit.
  const auto ws = root / "corpus" / "ws_layer";
  const std::string filler(300, 'f');
  write_text(ws, "binary_lengths",
             ws_script(0, 0x0F, 0,
                       ws_frame(0x82, "") + ws_frame(0x82, "seven") + ws_frame(0x82, filler) +
                           ws_frame(0x82, std::string(70000, 'g'))));
  write_text(ws, "pings_byte_by_byte",
             ws_script(1, 0x07, 0,
                       ws_frame(0x82, "a") + ws_frame(0x89, "ping") + ws_frame(0x89, "") +
                           ws_frame(0x82, "b")));
  write_text(ws, "fragments_and_text",
             ws_script(3, 0x04, 140,
                       ws_frame(0x02, "one ") + ws_frame(0x89, "p") + ws_frame(0x00, filler) +
                           ws_frame(0x80, "three") + ws_frame(0x81, "text \xC3\xA9")));
  write_text(ws, "close", ws_script(2, 0x07, 131, ws_frame(0x82, "x") +
                                                      ws_frame(0x88, "\x03\xE9going away")));
  write_text(ws, "masked", ws_script(0, 0x07, 0, ws_frame(0x82, "x") + ws_frame(0x82, "m", true)));
  write_text(ws, "bad_text", ws_script(5, 0x07, 0, ws_frame(0x81, "bad \xC3\x28")));
  write_text(ws, "non_minimal_length",
             ws_script(0, 0x07, 0, std::string("\x82\x7E\x00\x05", 4) + "short"));
  write_text(ws, "reset_inside_frame",
             ws_script(0x08 | 4, 0x07, 0, ws_frame(0x82, "x") + ws_frame(0x82, filler).substr(0, 40)));
  write_text(ws, "frame_too_long",
             ws_script(0, 0x0F, 0,
                       ws_frame(0x82, "x") + std::string("\x82\x7F\x00\x00\x01\x00\x00\x00\x00\x00", 10)));
  write_text(ws, "over_message_limit",
             ws_script(6, 0x02, 0, ws_frame(0x82, filler) + ws_frame(0x82, "fits")));

  // Cursor file texts: as written, signed, padded with ASCII and Unicode white space, the
  // extremes, one past them, and refusals.
  const auto cursors = root / "corpus" / "cursor_text";
  write_text(cursors, "written", "42\n");
  write_text(cursors, "signed_padded", " \t+007\r\n");
  write_text(cursors, "unicode_space", "\u3000-12\u2029");
  write_text(cursors, "empty", "");
  write_text(cursors, "min", "-9223372036854775808");
  write_text(cursors, "past_max", "9223372036854775808\n");
  write_text(cursors, "two_numbers", "1 2\n");
  write_text(cursors, "not_utf8", "12\xFF");

  // URLs: upstream URLs of each form, ones the configuration refuses, and Redis URLs.
  const auto urls = root / "corpus" / "url";
  write_text(urls, "wss", "wss://upstream.example/stream");
  write_text(urls, "ws_port_query", "ws://127.0.0.1:8080/path?x=1&y");
  write_text(urls, "ipv6_escaped", "ws://[::1]:9000/a b/\xC3\xA9?q=\"'`");
  write_text(urls, "user_info", "WSS://user:pw@Host.Example:443/");
  write_text(urls, "fragment", "ws://host/p?a=1#frag");
  write_text(urls, "cursor_parameter", "ws://host/?cur%73or=5");
  write_text(urls, "redis_tcp", "redis://localhost:6380/2");
  write_text(urls, "redis_ipv6", "redis://[::1]");
  write_text(urls, "redis_unix", "unix:///run/redis/redis.sock");
  write_text(urls, "redis_user_info", "redis://user@host");

  std::printf("seeds written under %s\n", (root / "corpus").c_str());
  return 0;
}
