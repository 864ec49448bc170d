// Small commit frames for tests that script the upstream by hand: each
// operation creates a short record of its collection, so a test names only
// what it checks (sequence number, account, collection, record key).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tidemark/testing/frame_builder.hpp"

namespace tidemark::translator::testing {

// An unmasked server frame with a payload of up to 64 KiB (7- or 16-bit
// length), for scripts that send several in one write.
inline std::string server_frame(std::uint8_t first_byte, std::string_view payload) {
  std::string out(1, static_cast<char>(first_byte));
  if (payload.size() < 126) {
    out += static_cast<char>(payload.size());
  } else {
    out += static_cast<char>(126);
    out += static_cast<char>(payload.size() >> 8);
    out += static_cast<char>(payload.size() & 0xFF);
  }
  return out.append(payload);
}

// An operation creating record `rkey` of `collection`.
inline tidemark::testing::op_spec create_op(const std::string& collection,
                                            const std::string& rkey) {
  return {"create", collection + "/" + rkey,
          tidemark::testing::cbor::dag_map(
              {{"$type", collection}, {"createdAt", "2024-01-02T03:04:05.000Z"}, {"text", "hi"}})};
}

// A commit frame of `did` with sequence number `seq` carrying `ops`.
inline tidemark::testing::byte_vector commit_of(
    std::int64_t seq, std::vector<tidemark::testing::op_spec> ops,
    const std::string& did = tidemark::testing::commit_contents{}.repo) {
  tidemark::testing::commit_contents contents;
  contents.seq = seq;
  contents.repo = did;
  contents.ops = std::move(ops);
  return tidemark::testing::commit_frame(contents);
}

// A post record with `text`, as the session tests publish it.
inline tidemark::testing::cbor post_record(const std::string& text) {
  return tidemark::testing::cbor::dag_map(
      {{"$type", "app.bsky.feed.post"}, {"createdAt", "2024-01-02T03:04:05.000Z"}, {"text", text}});
}

// An operation creating post `rkey` of `collection` with the text "hello".
inline tidemark::testing::op_spec create_post(const std::string& collection,
                                              const std::string& rkey) {
  return {"create", collection + "/" + rkey, post_record("hello")};
}

}  // namespace tidemark::translator::testing
