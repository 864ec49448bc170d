// Commit, account and identity bodies to events, with the fixed order of the checks.
#include "tidemark/event_translator.hpp"

#include <gtest/gtest.h>

#include "tidemark/event_json.hpp"
#include "tidemark/traffic/frame_builder.hpp"

namespace tidemark::decode {
namespace {

using traffic::byte_vector;
using traffic::bytes_of;
using traffic::car_builder;
using traffic::cbor;

// Checks that commit, account and identity bodies turn into the right events or the right error
// text when handed straight to their translators, with no frame around them. Each body is built as
// a cbor value, encoded to bytes by run, read back with read_cbor_item and passed to the
// translator under test. Commit tests gather an archive and a list of operations in commit_fixture
// and build the body from both. Results are compared as JSON or field by field, failures through
// error_of as whole debug strings. The fixed time lets time_us be written out in the expected
// JSON.
constexpr std::int64_t now = 1700000000123456;

using translator = events_result (*)(const CborValue&, std::int64_t);

// The body goes through real encoding and reading, so a translator sees what the reader produces
// and not the builder's own structure. The local bytes and item are gone once this returns, so the
// events must own their text: callers read did, rkey and record afterwards.
events_result run(translator fn, const cbor& body) {
  const byte_vector bytes = body.encoded();
  auto item = read_cbor_item(bytes, 0);
  EXPECT_TRUE(item);
  return fn(item->value, now);
}

// The error of a failed translation in its debug form, or "<ok>".
std::string error_of(translator fn, const cbor& body) {
  auto r = run(fn, body);
  return r ? std::string("<ok>") : r.error().debug_string();
}

// A commit body with an archive holding the given records and the given operations.
struct commit_fixture {
  // Copying a fixture gives the copy its own list of operations, so a test can fill one base and
  // append a different operation per case without the cases piling up.
  car_builder car;
  std::vector<cbor> ops;

  // The returned CID is what an operation must carry for this record to be found in the archive.
  cid add_record(const cbor& record) { return car.add(record.encoded()); }
  void op(cbor action, cbor path, cbor cid_field) {
    ops.push_back(cbor::map({{cbor("action"), std::move(action)},
                             {cbor("path"), std::move(path)},
                             {cbor("cid"), std::move(cid_field)}}));
  }
  cbor body(std::optional<cbor> blocks = std::nullopt) const {
    // Built afresh from car and ops on each call, so an operation added after one call shows up in
    // the next. A blocks argument replaces the archive whole.
    return cbor::dag_map({{"repo", "did:plc:r"},
                          {"rev", "3krev"},
                          {"blocks", blocks ? *blocks : cbor::bytes(car.bytes())},
                          {"ops", cbor::array(ops)}});
  }
};

TEST(TranslateCommit, CreateAndDeleteInOrder) {
  commit_fixture f;
  // The record lists text before $type, while the expected JSON below has $type first: the output
  // does not keep the order given here.
  const cid record = f.add_record(cbor::dag_map({{"text", "hi"}, {"$type", "a.b.post"}}));
  f.op("create", "a.b.post/k1", cbor::link(record));
  // A delete that carries a CID not in the archive: not looked up.
  f.op("delete", "a.b.like/k2", cbor::link(traffic::cid_of(traffic::to_bytes("gone"))));
  auto r = run(translate_commit, f.body());
  ASSERT_TRUE(r) << r.error().debug_string();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ(*ipc::event_to_json((*r)[0]),
            R"({"did":"did:plc:r","time_us":1700000000123456,"kind":"commit","commit":)"
            R"({"rev":"3krev","operation":"create","collection":"a.b.post","rkey":"k1","cid":")" +
                cid_to_text(record) + R"(","record":{"$type":"a.b.post","text":"hi"}}})");
  // A delete event has neither cid nor record, even though its operation supplied a CID.
  EXPECT_EQ(*ipc::event_to_json((*r)[1]),
            R"({"did":"did:plc:r","time_us":1700000000123456,"kind":"commit","commit":)"
            R"({"rev":"3krev","operation":"delete","collection":"a.b.like","rkey":"k2"}})");
}

TEST(TranslateCommit, UpdateAndPathsWithSlashesInTheKey) {
  commit_fixture f;
  const cid record = f.add_record(cbor(1));
  // Only the first slash divides the path: "a/b/c" gives collection "a" and rkey "b/c", so a key
  // may itself contain slashes.
  f.op("update", "a/b/c", cbor::link(record));
  auto r = run(translate_commit, f.body());
  ASSERT_TRUE(r);
  const auto& c = *(*r)[0].commit;
  EXPECT_EQ(c.operation, ipc::CommitOperation::Update);
  EXPECT_EQ(c.collection, "a");
  EXPECT_EQ(c.rkey, "b/c");
  // The record is held as JSON text, so the integer 1 reads back as the one-character string "1".
  EXPECT_EQ(c.record->text(), "1");
}

TEST(TranslateCommit, CidFieldForms) {
  commit_fixture f;
  const cid record = f.add_record(cbor("r"));
  const byte_vector binary = traffic::binary_cid(record);
  byte_vector prefixed = bytes_of({0x00});
  prefixed.insert(prefixed.end(), binary.begin(), binary.end());
  // Starts with the same 0x00 as a well-formed link, so its refusal must come from what follows
  // that byte.
  byte_vector unreadable = bytes_of({0x00, 0x02, 0x71});

  // Without the leading 0x00 the bytes still read as a CID.
  commit_fixture ok = f;
  ok.op("create", "c/k", cbor::tag(42, cbor::bytes(binary)));
  EXPECT_EQ(error_of(translate_commit, ok.body()), "<ok>");

  // A CID counts only as a byte string under tag 42. Plain bytes, CID text, another tag, null and
  // unreadable or empty content all give the same error as a field that is absent.
  const cbor bad_forms[] = {cbor::bytes(prefixed),
                            cbor(cid_to_text(record)),
                            cbor::tag(42, cbor::bytes(unreadable)),
                            cbor::tag(43, cbor::bytes(prefixed)),
                            cbor(nullptr),
                            cbor::tag(42, cbor::bytes({}))};
  for (const cbor& form : bad_forms) {
    commit_fixture g = f;
    g.op("create", "c/k", form);
    EXPECT_EQ(error_of(translate_commit, g.body()),
              R"(BadFrame("op.cid missing for action=create"))");
  }
  commit_fixture absent = f;
  // Pushed straight into ops because op() always writes a cid pair, and this case needs the key to
  // be absent. With update as the action, it also shows that the message names the actual action.
  absent.ops.push_back(cbor::map({{cbor("action"), cbor("update")}, {cbor("path"), cbor("c/k")}}));
  EXPECT_EQ(error_of(translate_commit, absent.body()),
            R"(BadFrame("op.cid missing for action=update"))");
}

TEST(TranslateCommit, BodyErrors) {
  commit_fixture f;
  // An archive without records still has a readable header, so these blocks are good and each case
  // fails only for the part it alters.
  const cbor blocks = cbor::bytes(f.car.bytes());
  const cbor ops = cbor::array({});
  // A field of the wrong type is reported like an absent one: repo as the integer 1 gives the same
  // "commit.repo missing" as no repo at all. Cases that need a repeated key use cbor::map with
  // explicit pairs.
  const struct {
    cbor body;
    const char* error;
  } cases[] = {
      {cbor::array({}), R"(BadFrame("commit body not a CBOR map"))"},
      {cbor::dag_map({{"rev", "r"}, {"blocks", blocks}, {"ops", ops}}),
       R"(BadFrame("commit.repo missing"))"},
      {cbor::dag_map({{"repo", 1}, {"rev", "r"}, {"blocks", blocks}, {"ops", ops}}),
       R"(BadFrame("commit.repo missing"))"},
      {cbor::dag_map({{"repo", "d"}, {"rev", cbor(nullptr)}, {"blocks", blocks}, {"ops", ops}}),
       R"(BadFrame("commit.rev missing"))"},
      {cbor::dag_map({{"repo", "d"}, {"rev", "r"}, {"blocks", "text"}, {"ops", ops}}),
       R"(BadFrame("commit.blocks missing"))"},
      {cbor::dag_map({{"repo", "d"}, {"rev", "r"}, {"blocks", blocks}, {"ops", cbor::map({})}}),
       R"(BadFrame("commit.ops missing or not array"))"},
      {cbor::dag_map({{"repo", "d"}, {"rev", "r"}, {"blocks", blocks}}),
       R"(BadFrame("commit.ops missing or not array"))"},
      // The archive is read before any operation, even when there are none.
      {cbor::dag_map({{"repo", "d"}, {"rev", "r"}, {"blocks", cbor::bytes({})}, {"ops", ops}}),
       R"(CarBlock("car header length varint: failed to fill whole buffer"))"},
      // The first pair of a repeated key decides.
      {cbor::map({{cbor("repo"), cbor(1)},
                  {cbor("repo"), cbor("d")},
                  {cbor("rev"), cbor("r")},
                  {cbor("blocks"), blocks},
                  {cbor("ops"), ops}}),
       R"(BadFrame("commit.repo missing"))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(error_of(translate_commit, c.body), c.error);
  }
  // The control case: the same four good values together succeed, so the failures above come from
  // the altered parts. It also shows that seq and time are not required by the commit translator.
  EXPECT_EQ(
      error_of(translate_commit,
               cbor::dag_map({{"repo", "d"}, {"rev", "r"}, {"blocks", blocks}, {"ops", ops}})),
      "<ok>");
}

// The checks run in the order path present, slash present, both halves non-empty, action known,
// cid readable, record found, record readable. Several cases break two things at once to pin this:
// a "bogus" action with path "ab" reports the slash, and "Create" without a cid reports the
// action.
TEST(TranslateCommit, OperationErrorsInCheckOrder) {
  commit_fixture base;
  const cid record = base.add_record(cbor::dag_map({{"a", 1}}));
  // Passed as raw bytes so the record can repeat a map key. The block is in the archive and is
  // found by its CID, so the failure comes from reading the record and not from looking it up.
  const cid broken =
      base.add_record(cbor::raw(bytes_of({0xA2, 0x61, 0x61, 0x01, 0x61, 0x61, 0x02})));
  const cid missing = traffic::cid_of(traffic::to_bytes("nowhere"));
  const cbor link = cbor::link(record);
  const struct {
    cbor op;
    // A std::string and not a const char*, because the last two messages are put together at run
    // time from the text of a CID.
    std::string error;
  } cases[] = {
      {cbor(1), R"(BadFrame("commit.ops[] not a CBOR map"))"},
      {cbor::map({{cbor("action"), cbor("bogus")}, {cbor("cid"), link}}),
       R"(BadFrame("op.path missing"))"},
      {cbor::map({{cbor("action"), cbor("bogus")}, {cbor("path"), cbor("ab")}}),
       R"(BadFrame("op.path 'ab' missing '/'"))"},
      {cbor::map({{cbor("action"), cbor("create")}, {cbor("path"), cbor("/b")}}),
       R"(BadFrame("op.path '/b' malformed"))"},
      {cbor::map({{cbor("action"), cbor("create")}, {cbor("path"), cbor("a/")}}),
       R"(BadFrame("op.path 'a/' malformed"))"},
      {cbor::map({{cbor("path"), cbor("a/b")}, {cbor("cid"), link}}),
       R"(BadFrame("unknown op action ''"))"},
      {cbor::map({{cbor("action"), cbor("Create")}, {cbor("path"), cbor("a/b")}}),
       R"(BadFrame("unknown op action 'Create'"))"},
      {cbor::map({{cbor("action"), cbor(1)}, {cbor("path"), cbor("a/b")}}),
       R"(BadFrame("unknown op action ''"))"},
      {cbor::map({{cbor("action"), cbor("create")},
                  {cbor("path"), cbor("a/b")},
                  {cbor("cid"), cbor::link(missing)}}),
       R"(MissingRecord { cid: ")" + cid_to_text(missing) + R"(" })"},
      {cbor::map({{cbor("action"), cbor("create")},
                  {cbor("path"), cbor("a/b")},
                  {cbor("cid"), cbor::link(broken)}}),
       R"(RecordCbor { cid: ")" + cid_to_text(broken) +
           R"(", source: RecordError { offset: 0, message: "Duplicate map key" } })"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // A valid operation first: its event is discarded with the failure.
    commit_fixture f = base;
    f.op("create", "x/y", link);
    f.ops.push_back(c.op);
    EXPECT_EQ(error_of(translate_commit, f.body()), c.error);
  }
}

TEST(TranslateCommit, EmptyOpsGiveNoEventsAndHeaderOnlyArchivesMissRecords) {
  commit_fixture f;
  // No operations is a valid commit with an empty result, which is different from a failure.
  auto r = run(translate_commit, f.body());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  // A well-formed CID whose block was never added. The header-only archive reads without error, so
  // the lookup is what fails.
  const cid record = traffic::cid_of(cbor(1).encoded());
  f.op("create", "a/b", cbor::link(record));
  EXPECT_EQ(error_of(translate_commit, f.body()),
            R"(MissingRecord { cid: ")" + cid_to_text(record) + R"(" })");
}

TEST(TranslateCommit, IndefiniteLengthBodyItems) {
  commit_fixture f;
  const cid record = f.add_record(cbor("r"));
  const byte_vector archive = f.car.bytes();
  const std::size_t half = archive.size() / 2;
  // The chunks must be joined before any value is used: "did:" and "plc:r" become one repo, "cre"
  // and "ate" become the action create, and the path is split only after "a/" and "b" are joined.
  // The archive is cut at its midpoint, so neither half is the whole archive.
  const cbor body = cbor::indefinite_map(
      {{cbor("repo"), cbor::indefinite_text({"did:", "plc:r"})},
       {cbor("rev"), cbor("3krev")},
       {cbor("blocks"),
        cbor::indefinite_bytes({byte_vector(archive.begin(), archive.begin() + half),
                                byte_vector(archive.begin() + half, archive.end())})},
       {cbor("ops"), cbor::indefinite_array({cbor::indefinite_map(
                         {{cbor("action"), cbor::indefinite_text({"cre", "ate"})},
                          {cbor("path"), cbor::indefinite_text({"a/", "b"})},
                          {cbor("cid"), cbor::link(record)}})})}});
  auto r = run(translate_commit, body);
  ASSERT_TRUE(r) << r.error().debug_string();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].did, "did:plc:r");
  EXPECT_EQ((*r)[0].commit->rkey, "b");
  EXPECT_EQ((*r)[0].commit->record->text(), "\"r\"");
}

TEST(TranslateAccount, FieldsAndDefaults) {
  // Absent seq and time fall back to 0 and an empty string and are still written to the JSON,
  // while an absent status is left out.
  auto r = run(translate_account, cbor::dag_map({{"did", "did:plc:a"}, {"active", true}}));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(*ipc::event_to_json((*r)[0]),
            R"({"did":"did:plc:a","time_us":1700000000123456,"kind":"account",)"
            R"("account":{"seq":0,"did":"did:plc:a","time":"","active":true}})");

  // Only a CBOR boolean can make active true, so the integer 1 reads as false and not as an error.
  // The time text is carried over without being parsed, which is why "not a time" survives.
  r = run(translate_account, cbor::dag_map({{"did", "did:plc:a"},
                                            {"seq", 77},
                                            {"time", "not a time"},
                                            {"active", 1},
                                            {"status", "takendown"}}));
  ASSERT_TRUE(r);
  const auto& a = *(*r)[0].account;
  EXPECT_EQ(a.seq, 77);
  EXPECT_EQ(a.time, "not a time");
  EXPECT_FALSE(a.active);
  EXPECT_EQ(a.status, "takendown");

  EXPECT_EQ(error_of(translate_account, cbor("x")), R"(BadFrame("account body not a CBOR map"))");
  // did is the one field here whose wrong type fails the whole body; a wrong type in active above
  // only gave a default.
  EXPECT_EQ(error_of(translate_account, cbor::dag_map({{"did", 5}})),
            R"(BadFrame("account.did missing"))");
}

TEST(TranslateIdentity, FieldsAndDefaults) {
  // The seq is one more than the largest signed 64-bit value, 9223372036854775807, so it becomes 0
  // and does not wrap to a negative number. A null handle is treated as absent and left out of the
  // JSON.
  auto r =
      run(translate_identity, cbor::dag_map({{"did", "did:plc:i"},
                                             {"seq", cbor(std::uint64_t{9223372036854775808u})},
                                             {"handle", cbor(nullptr)},
                                             {"time", "2024-01-02T03:04:05Z"}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(*ipc::event_to_json((*r)[0]),
            R"({"did":"did:plc:i","time_us":1700000000123456,"kind":"identity",)"
            R"("identity":{"seq":0,"did":"did:plc:i","time":"2024-01-02T03:04:05Z"}})");
  r = run(translate_identity,
          cbor::dag_map({{"did", "did:plc:i"}, {"seq", -5}, {"handle", "h.test"}}));
  ASSERT_TRUE(r);
  // A negative seq that fits in 64 bits is kept as it is; only values that cannot be represented
  // fall back to 0.
  EXPECT_EQ((*r)[0].identity->seq, -5);
  EXPECT_EQ((*r)[0].identity->handle, "h.test");
  EXPECT_EQ(error_of(translate_identity, cbor::array({})),
            R"(BadFrame("identity body not a CBOR map"))");
  EXPECT_EQ(error_of(translate_identity, cbor::dag_map({{"handle", "h"}})),
            R"(BadFrame("identity.did missing"))");
}

}  // namespace
}  // namespace tidemark::decode
