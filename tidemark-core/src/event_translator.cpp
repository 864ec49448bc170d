// Commit, account and identity bodies to StreamEvents. The checks of each operation run in a
// fixed order so that a body with several faults always reports the same one.
#include "tidemark/event_translator.hpp"

#include <algorithm>
#include <string>

#include "tidemark/car_reader.hpp"
#include "tidemark/cid.hpp"
#include "tidemark/record_decoder.hpp"

namespace tidemark::decode {
namespace {

DecodeError bad_frame(std::string text) {
  return DecodeError(BadFrame{std::move(text)});
}

// Copies the text out, so the result stays valid after scratch and the CBOR input are gone.
std::string owned_text(const CborValue& v) {
  std::string scratch;  // used only by indefinite-length text
  return std::string(v.text(scratch));
}

// An absent field and one of another kind both give nullopt: a mistyped optional field is dropped
// and does not fail the body.
std::optional<std::string> text_field(const std::optional<CborValue>& v) {
  if (v && v->is(cbor_kind::text)) return owned_text(*v);
  return std::nullopt;
}

// Absent fields and values that as_int64 cannot give all become 0, so callers cannot tell them
// from a real 0.
std::int64_t seq_field(const std::optional<CborValue>& v) {
  if (v) {
    if (const auto i = v->as_int64()) return *i;
  }
  return 0;
}

// The operation's CID in binary form, when its `cid` field is a tag 42 byte string that reads
// as a CID (a leading 0x00 is dropped first): exactly the bytes the CID occupies, which is all
// the lookup and the text form need.
std::optional<std::span<const std::byte>> op_cid(const std::optional<CborValue>& field,
                                                 std::vector<std::byte>& scratch) {
  if (!field || !field->is(cbor_kind::tag) || field->tag_number() != 42) return std::nullopt;
  const CborValue content = field->tag_content();
  if (!content.is(cbor_kind::bytes)) return std::nullopt;
  // The span may point into scratch, so the caller must keep scratch alive and leave it unchanged
  // while it uses the returned CID.
  std::span<const std::byte> bytes = content.bytes(scratch);
  if (!bytes.empty() && bytes[0] == std::byte{0}) bytes = bytes.subspan(1);
  const auto size = cid_size(bytes);
  if (!size) return std::nullopt;
  return bytes.first(*size);
}

}  // namespace

// decode_frame comes here only with a body that is not a map, to get the refusal below; for a map
// it passes the fields it has already found straight to translate_commit_fields.
events_result translate_commit(const CborValue& body, std::int64_t now_us) {
  if (!body.is(cbor_kind::map)) return fail(bad_frame("commit body not a CBOR map"));
  std::optional<CborValue> f[4];
  // The fields are handed on by position, so this list of names must keep the order repo, rev,
  // blocks, ops that commit_fields is unpacked in.
  get_fields(body, {"repo", "rev", "blocks", "ops"}, f);
  return translate_commit_fields({f[0], f[1], f[2], f[3]}, now_us);
}

// Gives one event per operation, in the order of ops, or none at all: the first fault returns an
// error and drops the events built so far. An empty ops array succeeds with no events.
events_result translate_commit_fields(const commit_fields& fields, std::int64_t now_us) {
  const auto& [repo, rev, blocks, ops] = fields;
  if (!repo || !repo->is(cbor_kind::text)) return fail(bad_frame("commit.repo missing"));
  if (!rev || !rev->is(cbor_kind::text)) return fail(bad_frame("commit.rev missing"));
  if (!blocks || !blocks->is(cbor_kind::bytes)) return fail(bad_frame("commit.blocks missing"));
  if (!ops || !ops->is(cbor_kind::array)) {
    return fail(bad_frame("commit.ops missing or not array"));
  }

  // Lives until the function returns, so archive bytes gathered here stay valid for the block
  // lookups in the loop.
  std::vector<std::byte> archive_scratch;
  // The archive is read before any operation is looked at, so an unreadable one fails the commit
  // even when ops is empty or holds only deletes.
  auto car = read_car_blocks(blocks->bytes(archive_scratch));
  if (!car) return fail(std::move(car).error());

  // Views into the frame (or into scratch for indefinite-length text); each event copies them.
  std::string did_scratch;
  std::string rev_scratch;
  const std::string_view did = repo->text(did_scratch);
  const std::string_view rev_text = rev->text(rev_scratch);
  std::vector<ipc::StreamEvent> events;
  // Most commits carry one operation; a claimed count is not trusted beyond a few.
  if (ops->is_definite()) {
    // A claimed count of 3 reserves 3 and one of 1000000 reserves 8; the vector still grows past
    // that if the operations are really there.
    events.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(ops->integer_argument(), 8)));
  }
  // These buffers are reused by each operation, so views taken from them hold for one pass of the
  // loop only; whatever the event keeps is copied before the pass ends.
  std::string action_scratch;
  std::string path_scratch;
  std::vector<std::byte> cid_scratch;
  for (const CborValue op : ops->elements()) {
    if (!op.is(cbor_kind::map)) return fail(bad_frame("commit.ops[] not a CBOR map"));
    std::optional<CborValue> g[3];
    get_fields(op, {"action", "path", "cid"}, g);
    const auto& [action_field, path_field, cid_field] = g;
    // A missing or non-text action stays empty and fails further down as unknown op action '',
    // after the path checks have had their turn.
    std::string_view action;
    if (action_field && action_field->is(cbor_kind::text)) {
      action = action_field->text(action_scratch);
    }
    if (!path_field || !path_field->is(cbor_kind::text)) {
      return fail(bad_frame("op.path missing"));
    }
    const std::string_view path = path_field->text(path_scratch);
    // The first slash divides the path: "a/b/c" has slash = 1, which gives collection "a" and rkey
    // "b/c".
    const std::size_t slash = path.find('/');
    if (slash == std::string_view::npos) {
      return fail(bad_frame("op.path '" + std::string(path) + "' missing '/'"));
    }
    // "/x" has slash 0, and "x/" has slash 1 with size 2; refusing both keeps collection and rkey
    // non-empty.
    if (slash == 0 || slash + 1 == path.size()) {
      return fail(bad_frame("op.path '" + std::string(path) + "' malformed"));
    }
    // A missing or unreadable CID is no error yet, since a delete needs none; only create and
    // update insist on it below.
    const std::optional<std::span<const std::byte>> record_cid = op_cid(cid_field, cid_scratch);

    ipc::CommitOperation operation;
    if (action == "create") {
      operation = ipc::CommitOperation::Create;
    } else if (action == "update") {
      operation = ipc::CommitOperation::Update;
    } else if (action == "delete") {
      operation = ipc::CommitOperation::Delete;
    } else {
      return fail(bad_frame("unknown op action '" + std::string(action) + "'"));
    }

    std::optional<ipc::record_json> record;
    if (operation != ipc::CommitOperation::Delete) {
      if (!record_cid) return fail(bad_frame("op.cid missing for action=" + std::string(action)));
      // The record must travel in this same commit's archive. A CID without a block there is
      // reported as MissingRecord, with the CID in text form.
      const auto block = car->find_binary(*record_cid);
      if (!block) return fail(DecodeError(MissingRecord{binary_cid_text(*record_cid)}));
      auto rendered = decode_record(*block, *record_cid);
      if (!rendered) return fail(std::move(rendered).error());
      record = std::move(*rendered);
    }

    // Each string is constructed from its view and moved in: assigning a view to the empty
    // member would take the string's general replace path instead.
    ipc::StreamEvent& e = events.emplace_back();
    // The event is added only after the last step that can fail for this operation, so what
    // remains is copying.
    e.did = std::string(did);
    e.time_us = now_us;
    e.kind = ipc::EventKind::Commit;
    ipc::EventCommit& commit = e.commit.emplace();
    commit.rev = std::string(rev_text);
    commit.operation = operation;
    commit.collection = std::string(path.substr(0, slash));
    commit.rkey = std::string(path.substr(slash + 1));
    // The record is set exactly for create and update, where record_cid was checked, so reading it
    // here is valid. A delete event carries neither cid nor record.
    if (record) {
      commit.cid.emplace(binary_cid_text(*record_cid));
      commit.record = std::move(record);
    }
  }
  return events;
}

// Only did is required. Without usable values, seq becomes 0, time an empty string, active false,
// and status stays unset.
events_result translate_account(const CborValue& body, std::int64_t now_us) {
  if (!body.is(cbor_kind::map)) return fail(bad_frame("account body not a CBOR map"));
  std::optional<CborValue> f[5];
  get_fields(body, {"did", "seq", "time", "active", "status"}, f);
  // Bound by position, so these names must follow the order of the list given to get_fields.
  const auto& [did, seq, time, active, status] = f;
  if (!did || !did->is(cbor_kind::text)) return fail(bad_frame("account.did missing"));
  ipc::EventAccount account;
  account.seq = seq_field(seq);
  account.did = owned_text(*did);
  account.time = text_field(time).value_or(std::string());
  // The kind is tested before as_bool is called; an absent or non-boolean field counts as
  // inactive.
  account.active = active && active->is(cbor_kind::boolean) && active->as_bool();
  account.status = text_field(status);

  std::vector<ipc::StreamEvent> events(1);
  ipc::StreamEvent& e = events.front();
  // Copied before account is moved into the event below; after the move its did could no longer be
  // relied on.
  e.did = account.did;
  e.time_us = now_us;
  e.kind = ipc::EventKind::Account;
  e.account = std::move(account);
  return events;
}

// Follows the same pattern as translate_account: a missing did fails the body, while seq and time
// fall back to 0 and an empty string.
events_result translate_identity(const CborValue& body, std::int64_t now_us) {
  if (!body.is(cbor_kind::map)) return fail(bad_frame("identity body not a CBOR map"));
  std::optional<CborValue> f[4];
  get_fields(body, {"did", "seq", "time", "handle"}, f);
  const auto& [did, seq, time, handle] = f;
  if (!did || !did->is(cbor_kind::text)) return fail(bad_frame("identity.did missing"));
  ipc::EventIdentity identity;
  identity.seq = seq_field(seq);
  identity.did = owned_text(*did);
  identity.time = text_field(time).value_or(std::string());
  // An unset handle stays distinct from an empty one, and the JSON writer then leaves the member
  // out.
  identity.handle = text_field(handle);

  std::vector<ipc::StreamEvent> events(1);
  ipc::StreamEvent& e = events.front();
  // As with accounts, the copy has to come before the move of identity.
  e.did = identity.did;
  e.time_us = now_us;
  e.kind = ipc::EventKind::Identity;
  e.identity = std::move(identity);
  return events;
}

}  // namespace tidemark::decode
