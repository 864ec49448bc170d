// Events and frames for the session tests: commit, identity and account
// events at a chosen position, their IPC frames as the publisher builds
// them, and reading a frame's position back from its text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "event_frame.hpp"
#include "tidemark/ipc_frame.hpp"
#include "tidemark/stream_event.hpp"

namespace tidemark::translator::testing {

inline ipc::StreamEvent commit_event(std::string did, std::string collection,
                                     std::int64_t time_us = 1'700'000'000'000'000,
                                     std::string rkey = "k") {
  ipc::StreamEvent ev;
  ev.did = std::move(did);
  ev.time_us = time_us;
  ev.kind = ipc::EventKind::Commit;
  ev.commit = ipc::EventCommit{.rev = "3l3qo2vutsw2b",
                               .operation = ipc::CommitOperation::Create,
                               .collection = std::move(collection),
                               .rkey = std::move(rkey),
                               .cid = "bafyreib2rxk3rh6kzwq",
                               .record = ipc::record_json::from_canonical_text(
                                   R"({"collection":"decoy","did":"did:decoy"})")};
  return ev;
}

inline ipc::StreamEvent account_event(std::string did, std::int64_t time_us = 1'700'000'000'000'000) {
  ipc::StreamEvent ev;
  ev.did = did;
  ev.time_us = time_us;
  ev.kind = ipc::EventKind::Account;
  ev.account = ipc::EventAccount{
      .seq = 7, .did = std::move(did), .time = "2024-01-01T00:00:00Z", .active = true, .status = {}};
  return ev;
}

inline ipc::StreamEvent identity_event(std::string did,
                                       std::int64_t time_us = 1'700'000'000'000'000) {
  ipc::StreamEvent ev;
  ev.did = did;
  ev.time_us = time_us;
  ev.kind = ipc::EventKind::Identity;
  ev.identity = ipc::EventIdentity{
      .seq = 8, .did = std::move(did), .time = "2024-01-01T00:00:00Z", .handle = "a.test"};
  return ev;
}

// The frame the publisher puts on the bus for `ev`, as event `index` of its
// upstream message.
inline event_frame frame_at(const ipc::StreamEvent& ev, std::uint32_t index) {
  auto frame = *event_frame::of(ev);
  frame.set_origin(7, index);
  return frame;
}

// The JSON text of a frame's bytes.
inline std::string_view text_of(std::string_view frame) {
  return frame.substr(ipc::frame_header_size);
}

}  // namespace tidemark::translator::testing
