// Firehose frame decoding: header and body, classification, dispatch to the translators.
#include "tidemark/firehose_frame.hpp"

#include "tidemark/cbor_value.hpp"
#include "tidemark/event_translator.hpp"
#include "tidemark/rfc3339.hpp"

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
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new kind lacks a case.
  return "unknown";
}

frame_result decode_frame(std::span<const std::byte> bytes, std::int64_t now_us) {
  // Each item's fields are found by the pass that checks it; which body fields are wanted
  // depends on the header's `t`, known once the header is read.
  std::optional<CborValue> h[2];
  auto header_item = read_cbor_map_fields(bytes, 0, {"op", "t"}, h);
  if (!header_item) return fail(DecodeError(HeaderCbor{std::move(header_item).error()}));
  const std::optional<CborValue>& op_field = h[0];
  const std::optional<CborValue>& t = h[1];
  // A missing or non-text t matches no name, so such a frame ends up as Unknown and is not an
  // error.
  const auto kind_is = [&t](std::string_view name) {
    return t && t->is(cbor_kind::text) && t->text_equals(name);
  };
  const bool commit = kind_is("#commit");

  // A commit body's own fields are found in the same pass as seq, time and tooBig.
  std::optional<CborValue> f[7];
  auto body_item =
      commit ? read_cbor_map_fields(bytes, header_item->end,
                                    {"seq", "time", "tooBig", "repo", "rev", "blocks", "ops"}, f)
             : read_cbor_map_fields(bytes, header_item->end, {"seq", "time", "tooBig"}, f);
  // The body is read before the header's kind and op are judged, so a broken body is reported
  // first, even under a header that is not a map.
  if (!body_item) return fail(DecodeError(BodyCbor{std::move(body_item).error()}));
  const CborValue& header = header_item->value;
  const CborValue& body = body_item->value;
  if (!header.is(cbor_kind::map)) return fail(DecodeError(BadFrame{"header not a CBOR map"}));

  // A missing op, or one that as_int64 cannot give, counts as 0 and is refused below as
  // "unexpected op 0".
  const std::int64_t op = op_field ? op_field->as_int64().value_or(0) : 0;

  // An error frame comes back as a failure holding UpstreamError, never as a FirehoseFrame;
  // missing or non-text members keep their default.
  if (op == -1) {
    if (!body.is(cbor_kind::map)) {
      return fail(DecodeError(BadFrame{"error body not a CBOR map"}));
    }
    std::optional<CborValue> e[2];
    get_fields(body, {"error", "message"}, e);
    UpstreamError error;
    std::string scratch;
    // The view is copied into a string at once, which lets the next line reuse scratch.
    if (e[0] && e[0]->is(cbor_kind::text)) error.error = std::string(e[0]->text(scratch));
    if (e[1] && e[1]->is(cbor_kind::text)) error.message = std::string(e[1]->text(scratch));
    return fail(DecodeError(std::move(error)));
  }
  if (op != 1) return fail(DecodeError(BadFrame{"unexpected op " + std::to_string(op)}));

  FirehoseFrame frame;
  bool too_big = false;
  // A body that is not a map leaves seq and time unset. Commit, account and identity then fail in
  // their translators, while sync, info and unknown frames still succeed without events.
  if (body.is(cbor_kind::map)) {
    const std::optional<CborValue>& seq = f[0];
    const std::optional<CborValue>& time = f[1];
    const std::optional<CborValue>& too_big_field = f[2];
    if (seq) frame.seq = seq->as_int64();
    if (time && time->is(cbor_kind::text)) {
      std::string scratch;
      frame.event_time_us = parse_rfc3339_us(time->text(scratch));
    }
    too_big = too_big_field && too_big_field->is(cbor_kind::boolean) && too_big_field->as_bool();
  }

  events_result events = std::vector<ipc::StreamEvent>();
  if (commit) {
    // Returns before repo, rev, blocks or ops are checked, so an oversized commit without them is
    // still a valid frame, with no events.
    if (too_big) {
      frame.kind = FrameKind::CommitTooBig;
      return frame;
    }
    frame.kind = FrameKind::Commit;
    // Entries 3 to 6 are repo, rev, blocks and ops, as listed in the read above; changing that
    // list means changing these indexes.
    events = body.is(cbor_kind::map) ? translate_commit_fields({f[3], f[4], f[5], f[6]}, now_us)
                                     : translate_commit(body, now_us);
  } else if (kind_is("#account")) {
    frame.kind = FrameKind::Account;
    events = translate_account(body, now_us);
  } else if (kind_is("#identity")) {
    frame.kind = FrameKind::Identity;
    events = translate_identity(body, now_us);
  } else if (kind_is("#sync")) {
    frame.kind = FrameKind::Sync;
  } else if (kind_is("#info")) {
    frame.kind = FrameKind::Info;
  } else {
    frame.kind = FrameKind::Unknown;
  }
  if (!events) return fail(std::move(events).error());
  frame.events = std::move(*events);
  return frame;
}

}  // namespace tidemark::decode
