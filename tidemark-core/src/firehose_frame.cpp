// Firehose frame decoding: header and body, classification, dispatch to the translators.
#include "tidemark/firehose_frame.hpp"

namespace tidemark::decode {

std::string_view label(FrameKind kind) noexcept {
  switch (kind) {
    case FrameKind::Commit:
      return "commit";
    case FrameKind::CommitTooBig:
      return "commit_too_big";
    case FrameKind::Identity:
      return "identity";
    case FrameKind::Account:
      return "account";
    case FrameKind::Sync:
      return "sync";
    case FrameKind::Info:
      return "info";
    case FrameKind::Unknown:
      return "unknown";
  }
  return "unknown";
}

frame_result decode_frame(std::span<const std::byte> bytes, std::int64_t now_us) {
  (void)bytes;
  (void)now_us;
  return fail(DecodeError(HeaderCbor{"decoder not built yet"}));
}

}  // namespace tidemark::decode
