// The decoder's entry point: one binary firehose message in, a classified frame with its
// events (or a classified error) out. Pure and synchronous; safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "tidemark/decode_error.hpp"
#include "tidemark/result.hpp"
#include "tidemark/stream_event.hpp"

namespace tidemark::decode {

// How a decoded frame was classified.
enum class FrameKind { Commit, CommitTooBig, Identity, Account, Sync, Info, Unknown };

// "commit", "commit_too_big", "identity", "account", "sync", "info" or "unknown".
std::string_view label(FrameKind kind) noexcept;

struct FirehoseFrame {
  std::optional<std::int64_t> seq;            // body `seq`, when a signed 64-bit integer
  std::optional<std::int64_t> event_time_us;  // body `time` (RFC 3339), when it parses
  std::vector<ipc::StreamEvent> events;       // empty unless commit, account or identity
  FrameKind kind = FrameKind::Unknown;
};

using frame_result = result<FirehoseFrame, DecodeError>;

// Decodes one firehose message. `now_us` (the receive time) becomes every event's `time_us`.
// The result owns everything it holds; `bytes` may be released as soon as the call returns.
frame_result decode_frame(std::span<const std::byte> bytes, std::int64_t now_us);

}  // namespace tidemark::decode
