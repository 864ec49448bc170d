// Record blocks to JSON text: the DAG-CBOR rules, the nesting budget and the value forms, each
// checked at top level and nested inside a map.
#include "tidemark/record_decoder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tidemark/traffic/frame_builder.hpp"

namespace tidemark::decode {
namespace {

using traffic::byte_vector;
using traffic::bytes_of;
using traffic::cbor;

// Builds CBOR blocks with the traffic builders, runs them through the decoder and compares the
// resulting text. render folds both outcomes into one string, either the JSON or "error: " plus
// the message, so the tables of good and bad input are checked in the same way. The two tables run
// their rows alone and again inside a map, since a value can behave differently once a map has to
// reorder it. The remaining tests pin the nesting limit, the error wrapping done by decode_record,
// and the refusal of truncated input.
std::string render(const byte_vector& block) {
  std::string out;
  if (auto error = render_record(block, out)) return "error: " + error->message;
  return out;
}

// Wraps from the inside out, so the result has depth arrays plus whatever inner adds:
// nested_arrays(127, cbor::array({})) is 128 arrays deep.
cbor nested_arrays(int depth, cbor inner) {
  for (int i = 0; i < depth; ++i) inner = cbor::array({inner});
  return inner;
}

// The digest bytes are not assigned here. The expected link text in these tests, "bafyrei"
// followed by a run of "a", holds only while cid starts them at zero.
cid zero_cid() {
  cid c;
  c.version = 1;
  c.codec = 0x71;
  c.hash_code = 0x12;
  c.digest_size = 32;
  return c;
}

// Prefix and digest size are independent, so a test can state one length in the prefix and supply
// another. With {0x00, 0x12, 0x20} and 32 the result is 35 bytes: the zero byte that precedes a
// CID in a DAG-CBOR link, then a 34-byte version 0 CID.
byte_vector link_bytes(std::initializer_list<int> prefix, std::size_t digest_size) {
  byte_vector b = bytes_of(prefix);
  b.insert(b.end(), digest_size, std::byte{0});
  return b;
}

// A negative integer is given by its CBOR argument n and means -1 - n, so 9223372036854775807 is
// the lowest signed 64-bit value and is printed as a number, while one step further is printed as
// a quoted string. Unsigned values stay plain numbers up to the 64-bit maximum. Output keys follow
// byte order, not the length-first order of dag_map: "text" is encoded before "$type" but printed
// after it.
TEST(DecodeRecord, ValueForms) {
  const struct {
    cbor value;
    const char* json;
  } cases[] = {
      {cbor(nullptr), "null"},
      {cbor(true), "true"},
      {cbor(false), "false"},
      {cbor(0), "0"},
      {cbor(std::uint64_t{18446744073709551615u}), "18446744073709551615"},
      {cbor::negative(0), "-1"},
      {cbor::negative(9223372036854775807u), "-9223372036854775808"},
      {cbor::negative(9223372036854775808u), "\"-9223372036854775809\""},
      {cbor::negative(18446744073709551615u), "\"-18446744073709551616\""},
      {cbor::raw(bytes_of({0x1B, 0, 0, 0, 0, 0, 0, 0, 5})), "5"},  // wide argument is fine
      {cbor::float64(1.5), "1.5"},
      {cbor::float64(std::nan("")), "null"},
      {cbor::float64(std::numeric_limits<double>::infinity()), "null"},
      {cbor::float64(-std::numeric_limits<double>::infinity()), "null"},
      {cbor::float32(0.1f), "0.10000000149011612"},
      {cbor::float32(std::numeric_limits<float>::infinity()), "null"},
      {cbor("tab\t\"q\" \\ \x01 é"), "\"tab\\t\\\"q\\\" \\\\ \\u0001 é\""},
      {cbor(""), "\"\""},
      {cbor::bytes(bytes_of({0x01})), R"({"$bytes":"AQ=="})"},
      {cbor::bytes(bytes_of({0x01, 0x02})), R"({"$bytes":"AQI="})"},
      {cbor::bytes(bytes_of({0x01, 0x02, 0x03})), R"({"$bytes":"AQID"})"},
      {cbor::bytes(bytes_of({0xFB, 0xFF})), R"({"$bytes":"+/8="})"},
      {cbor::bytes({}), R"({"$bytes":""})"},
      {cbor::array({}), "[]"},
      {cbor::map({}), "{}"},
      {cbor::link(zero_cid()),
       R"({"$link":"bafyreiaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})"},
      {cbor::tag(42, cbor::bytes(link_bytes({0x00, 0x12, 0x20}, 32))),
       R"({"$link":"QmNLei78zWmzUdbeRB3CiUfAizWUrbeeZh5K1rhAQKCh51"})"},
      {cbor::map({{cbor("b"), cbor(1)}, {cbor("a"), cbor(2)}, {cbor("$link"), cbor(3)}}),
       R"({"$link":3,"a":2,"b":1})"},
      {cbor::map({{cbor("$bytes"), cbor("x")}}), R"({"$bytes":"x"})"},
      {cbor::dag_map({{"text", "t"}, {"$type", "p"}, {"createdAt", "c"}}),
       R"({"$type":"p","createdAt":"c","text":"t"})"},
      {cbor::map({{cbor("é"), cbor(1)}, {cbor("z"), cbor(2)}, {cbor("Z"), cbor(3)}}),
       "{\"Z\":3,\"z\":2,\"é\":1}"},
      {cbor::map({{cbor("a\n"), cbor(1)}}), R"({"a\n":1})"},
      {cbor::array({cbor(1), cbor::array({cbor(2), cbor::map({{cbor("k"), cbor::array({})}})})}),
       R"([1,[2,{"k":[]}]])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(render(c.value.encoded()), c.json);
    // The same value inside a map whose other keys force a reorder.
    const cbor nested =
        cbor::map({{cbor("zz"), cbor(0)}, {cbor("v"), c.value}, {cbor("a"), cbor(1)}});
    // The keys go in as zz, v, a and must come out as a, v, zz, so the text of the row has to land
    // unchanged between two neighbours that moved.
    EXPECT_EQ(render(nested.encoded()), std::string(R"({"a":1,"v":)") + c.json + R"(,"zz":0})");
  }
}

// Duplicate keys appear both side by side and with another key between them, so comparing
// neighbours in input order would not be enough to find them. The rows with huge lengths, such as
// a byte string that claims 2^62 bytes or an array that claims 2^64 - 1 items, must end in the
// same message as input that is one byte short.
TEST(DecodeRecord, Failures) {
  // These bits are exactly 1.0, so the refusal is about the width of the float and not about a
  // value that cannot be printed.
  const byte_vector half = cbor::float16(0x3C00).encoded();
  const struct {
    cbor value;
    const char* error;
  } cases[] = {
      {cbor::map({{cbor("a"), cbor(1)}, {cbor("a"), cbor(2)}}), "Duplicate map key"},
      {cbor::map({{cbor("b"), cbor(1)}, {cbor("a"), cbor(1)}, {cbor("b"), cbor(2)}}),
       "Duplicate map key"},
      {cbor::map({{cbor(1), cbor(1)}}), "map key is not a text string"},
      {cbor::tag(42, cbor::bytes(link_bytes({0x01, 0x71, 0x12, 0x20}, 32))), "Invalid CID"},
      {cbor::tag(42, cbor::bytes(bytes_of({0x00}))), "Invalid CID"},
      {cbor::tag(42, cbor::bytes(link_bytes({0x00, 0x01, 0x71, 0x12, 0x41}, 65))),
       "Failed to deserialize CID: Failed to parse multihash"},
      {cbor::tag(42, cbor::bytes(bytes_of({0x00, 0x02, 0x71}))),
       "Failed to deserialize CID: Unrecognized CID version"},
      {cbor::tag(42, cbor("bafy")), "CID link is not a byte string"},
      {cbor::tag(0, cbor("2024-01-01T00:00:00Z")), "unsupported tag 0"},
      {cbor::indefinite_array({}), "indefinite-length item"},
      {cbor::indefinite_text({"a"}), "indefinite-length item"},
      {cbor::indefinite_map({}), "indefinite-length item"},
      {cbor::raw(half), "half-precision float is not supported"},
      {cbor::undefined(), "undefined is not supported"},
      {cbor::simple(16), "unsupported simple value"},
      {cbor::raw(bytes_of({0xFF})), "unexpected break"},
      {cbor::raw(bytes_of({0x1C})), "reserved additional information"},
      {cbor::raw(bytes_of({0x62, 0xC3, 0x28})), "invalid UTF-8 in text string"},
      {cbor::map({{cbor::raw(bytes_of({0x61, 0xFF})), cbor(1)}}), "invalid UTF-8 in text string"},
      {cbor::raw(bytes_of({0x82, 0x01})), "unexpected end of data"},
      {cbor::raw(bytes_of({0x19, 0x01})), "unexpected end of data"},
      {cbor::raw(bytes_of({0x5B, 0x40, 0, 0, 0, 0, 0, 0, 0, 0x01})), "unexpected end of data"},
      {cbor::raw(bytes_of({0x9B, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})),
       "unexpected end of data"},
      {cbor::raw(bytes_of({0x01, 0x01})), "trailing data after the record"},
      {cbor::raw({}), "unexpected end of data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(render(c.value.encoded()), std::string("error: ") + c.error);
    // Inside a map only the seven characters "error: " are compared; the exact message is pinned
    // by the top-level check.
    EXPECT_EQ(render(cbor::map({{cbor("k"), c.value}}).encoded()).substr(0, 7), "error: ");
  }
}

// A leaf costs a unit just as a container does. That is why 127 arrays around a number fit while
// 128 arrays around a number do not, although 128 arrays with nothing inside are accepted.
TEST(DecodeRecord, NestingBudget) {
  // 128 arrays whose innermost is empty fit; 129 do not.
  EXPECT_EQ(render(nested_arrays(127, cbor::array({})).encoded()).size(), 128u * 2);
  // 127 pairs of brackets and the single digit give 255 characters, so the length also shows that
  // no level was dropped.
  EXPECT_EQ(render(nested_arrays(127, cbor(1)).encoded()).size(), 127u * 2 + 1);
  EXPECT_EQ(render(nested_arrays(128, cbor(1)).encoded()), "error: nesting limit exceeded");
  EXPECT_EQ(render(nested_arrays(128, cbor::array({})).encoded()), "error: nesting limit exceeded");
  // Maps draw on the same budget: 127 of them plus the number use all 128 units, and the extra map
  // added below goes over.
  cbor maps = cbor(1);
  for (int i = 0; i < 127; ++i) maps = cbor::map({{cbor("k"), maps}});
  EXPECT_NE(render(maps.encoded()).substr(0, 7), "error: ");
  EXPECT_EQ(render(cbor::map({{cbor("k"), maps}}).encoded()), "error: nesting limit exceeded");
  // A link takes one unit in all, like a number.
  EXPECT_NE(render(nested_arrays(127, cbor::link(zero_cid())).encoded()).substr(0, 7), "error: ");
  // 128 arrays leave nothing for the link. If its tag and its byte string were charged separately,
  // the 127-array case above would already need 129 units and fail.
  EXPECT_EQ(render(nested_arrays(128, cbor::link(zero_cid())).encoded()),
            "error: nesting limit exceeded");
}

// decode_record reports failure as a RecordCbor that holds the CID as text and the underlying
// record_error. In this block the repeated key starts at byte 4 (A2, 61 61 01, then 61 61), yet
// the expected offset is 0, so a duplicate is not reported at the position of the second key.
TEST(DecodeRecord, FailureCarriesTheRecordCidAndOffset) {
  const byte_vector block = cbor::map({{cbor("a"), cbor(1)}, {cbor("a"), cbor(2)}}).encoded();
  const auto r = decode_record(block, zero_cid());
  ASSERT_FALSE(r);
  const auto* e = r.error().get_if<RecordCbor>();
  // This check must stop the test, because the lines below dereference e.
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->cid, "bafyreiaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
  EXPECT_EQ(e->source, (record_error{"Duplicate map key", 0}));

  // dag_map has already put "a" before "b" in the block, so this covers the success path and the
  // text() accessor, not reordering.
  const auto ok = decode_record(cbor::dag_map({{"b", 1}, {"a", "x"}}).encoded(), zero_cid());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->text(), R"({"a":"x","b":1})");
}

TEST(DecodeRecord, EveryPrefixOfARecordFails) {
  const byte_vector block =
      cbor::dag_map({{"text", "héllo 🎉"},
                     {"n", cbor::negative(9223372036854775808u)},
                     {"f", cbor::float64(2.5)},
                     {"l", cbor::link(zero_cid())},
                     {"b", cbor::bytes(bytes_of({1, 2, 3, 4}))},
                     {"a", cbor::array({cbor(true), cbor(nullptr), cbor::float32(1.0f)})}})
          .encoded();
  // The whole record has to render first. Otherwise the prefixes could fail for a reason unrelated
  // to being cut, and the loop would prove nothing.
  ASSERT_EQ(render(block).substr(0, 7), "{\"a\":[t");
  // Starts with the empty prefix and stops one byte before the full record, which is the one
  // length that must succeed.
  for (std::size_t n = 0; n < block.size(); ++n) {
    // Each prefix gets a heap block of exactly n bytes. A read past the cut then leaves the
    // allocation, where a memory checker can see it, instead of quietly finding the rest of the
    // record.
    const auto prefix = std::make_unique<std::byte[]>(n);
    std::copy_n(block.begin(), n, prefix.get());
    std::string out;
    // render_record returns its error, so a true result here means the prefix was refused.
    EXPECT_TRUE(render_record({prefix.get(), n}, out)) << n;
  }
}

}  // namespace
}  // namespace tidemark::decode
