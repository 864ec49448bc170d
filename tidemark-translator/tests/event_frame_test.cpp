// Tests of an event's frame as the publisher builds it: the exact bytes a
// subscriber receives, and the frame limit.
#include "event_frame.hpp"

#include <string>

#include <gtest/gtest.h>

#include "tidemark/event_json.hpp"
#include "tidemark/ipc_frame.hpp"

namespace {

using tidemark::translator::event_frame;
namespace ipc = tidemark::ipc;

// A commit whose JSON text is `json_bytes` long (at least its text without
// any record content).
ipc::StreamEvent commit_of_size(std::size_t json_bytes) {
  const auto make = [](std::size_t filler) {
    ipc::StreamEvent ev;
    ev.did = "did:plc:frame";
    ev.time_us = 1700000000000000;
    ev.kind = ipc::EventKind::Commit;
    ev.commit = ipc::EventCommit{
        .rev = "r",
        .operation = ipc::CommitOperation::Create,
        .collection = "app.test.blob",
        .rkey = "k",
        .cid = "bafy",
        .record = ipc::record_json::from_canonical_text("\"" + std::string(filler, 'a') + "\"")};
    return ev;
  };
  const std::size_t bare = ipc::event_to_json(make(0))->size();
  return make(json_bytes - bare);
}

// The wire bytes are the length header (least significant byte first) and
// the event's JSON text; a text above the frame limit gives no bytes, only
// its length.
TEST(EventFrame, IsTheHeaderAndTheJsonTextUpToTheFrameLimit) {
  for (const std::size_t len :
       {std::size_t{200}, std::size_t{70000}, ipc::MAX_FRAME_BYTES, ipc::MAX_FRAME_BYTES + 1}) {
    SCOPED_TRACE(len);
    const auto event = commit_of_size(len);
    const std::string json = *ipc::event_to_json(event);
    ASSERT_EQ(json.size(), len);
    const auto frame = event_frame::of(event);
    ASSERT_TRUE(frame);
    if (len <= ipc::MAX_FRAME_BYTES) {
      const auto header = ipc::encode_frame_header(static_cast<std::uint32_t>(len));
      EXPECT_FALSE(frame->too_large());
      EXPECT_EQ(frame->wire(), std::string(header.begin(), header.end()) + json);
    } else {
      EXPECT_TRUE(frame->too_large());
      EXPECT_EQ(frame->oversize_len(), len);
      EXPECT_TRUE(frame->wire().empty());
    }
  }
}

}  // namespace
