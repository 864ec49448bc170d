// The frame reader's CBOR items: well-formedness, nesting limit, indefinite lengths, and the
// first-pair field lookup rule.
#include "tidemark/cbor_value.hpp"

#include <gtest/gtest.h>

#include "tidemark/traffic/cbor_builder.hpp"

namespace tidemark::decode {
namespace {

using traffic::byte_vector;
using traffic::bytes_of;
using traffic::cbor;

// A failed read is recorded without stopping the test, and a default value is returned so the
// caller can go on. The value points into the given bytes, so a caller that keeps it must keep the
// buffer too; a temporary buffer serves only within the same full expression.
CborValue read_ok(const byte_vector& bytes) {
  auto r = read_cbor_item(bytes, 0);
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return r ? r->value : CborValue();
}

// Returns text that owns its characters, so passing a temporary buffer is fine here.
std::string read_error(const byte_vector& bytes) {
  auto r = read_cbor_item(bytes, 0);
  return r ? std::string("<ok>") : r.error();
}

// Wraps from the inside out, giving exactly depth one-element arrays around inner; depth 0 returns
// inner itself.
cbor nested_arrays(int depth, cbor inner) {
  for (int i = 0; i < depth; ++i) inner = cbor::array({inner});
  return inner;
}

TEST(CborValue, ReadsEveryKind) {
  const byte_vector bytes =
      cbor::array({cbor(5), cbor::negative(4), cbor::bytes(bytes_of({1, 2})), cbor("hé"),
                   cbor(true), cbor(nullptr), cbor::tag(7, cbor(1)), cbor::float64(1.5),
                   cbor::float32(0.25f), cbor::float16(0x3C00), cbor::undefined(),
                   cbor::map({{cbor(1), cbor("one")}})})
          .encoded();
  const CborValue v = read_ok(bytes);
  std::vector<CborValue> items(v.elements().begin(), v.elements().end());
  ASSERT_EQ(items.size(), 12u);
  // CBOR stores a negative integer as n with the meaning -1 - n, so negative(4) reads back as -5.
  EXPECT_EQ(items[0].as_int64(), 5);
  EXPECT_EQ(items[1].as_int64(), -5);
  std::vector<std::byte> bs;
  EXPECT_EQ(items[2].bytes(bs).size(), 2u);
  std::string ts;
  EXPECT_EQ(items[3].text(ts), "hé");
  EXPECT_TRUE(items[4].is(cbor_kind::boolean) && items[4].as_bool());
  EXPECT_TRUE(items[5].is(cbor_kind::null));
  EXPECT_EQ(items[6].tag_number(), 7u);
  EXPECT_EQ(items[6].tag_content().as_int64(), 1);
  // The three float widths all read as double. 1.5 and 0.25 are exact in binary, so plain equality
  // holds, and the half-precision bits 0x3C00 have a biased exponent of 15 and no fraction, which
  // is 1.0.
  EXPECT_EQ(items[7].as_double(), 1.5);
  EXPECT_EQ(items[8].as_double(), 0.25);
  EXPECT_EQ(items[9].as_double(), 1.0);
  EXPECT_TRUE(items[10].is(cbor_kind::null));  // undefined reads as null
  EXPECT_TRUE(items[11].is(cbor_kind::map));
}

// The encoded range is wider than int64 on both sides. negative(2^63 - 1) means -1 - (2^63 - 1) =
// -2^63, the smallest int64, and one step further must give no value instead of wrapping. Text is
// not converted, even when it looks like a number.
TEST(CborValue, SignedRangeOfIntegers) {
  const struct {
    cbor value;
    std::optional<std::int64_t> expected;
  } cases[] = {
      {cbor(std::uint64_t{9223372036854775807u}), 9223372036854775807},
      {cbor(std::uint64_t{9223372036854775808u}), std::nullopt},  // 2^63
      {cbor::negative(9223372036854775807u), std::numeric_limits<std::int64_t>::min()},
      {cbor::negative(9223372036854775808u), std::nullopt},   // -2^63 - 1
      {cbor::negative(18446744073709551615u), std::nullopt},  // -2^64
      {cbor("5"), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_ok(c.value.encoded()).as_int64(), c.expected);
  }
}

TEST(CborValue, IndefiniteLengthItems) {
  const byte_vector bytes =
      cbor::indefinite_map(
          {{cbor::indefinite_text({"o", "", "p"}),
            cbor::indefinite_array(
                {cbor(1), cbor::indefinite_bytes({bytes_of({1}), bytes_of({2, 3})})})}})
          .encoded();
  const CborValue v = read_ok(bytes);
  // The key is stored as the chunks "o", "" and "p" and must match as the joined text "op". The
  // first chunk alone and a longer name must not match, as checked at the end of this test.
  const auto op = get_field(v, "op");
  ASSERT_TRUE(op);
  std::vector<CborValue> items(op->elements().begin(), op->elements().end());
  ASSERT_EQ(items.size(), 2u);
  std::vector<std::byte> scratch;
  // Chunks of one and two bytes read as a single string of three.
  EXPECT_EQ(items[1].bytes(scratch).size(), 3u);
  EXPECT_FALSE(get_field(v, "o"));
  EXPECT_FALSE(get_field(v, "opx"));
}

// The end offset is where the next item starts, which lets a caller read items placed back to
// back. The map takes six bytes (A1 61 61 82 01 02), the added integer is at offset 6, and reading
// at 7 finds no input.
TEST(CborValue, ReportsWhereTheItemEnds) {
  byte_vector bytes = cbor::map({{cbor("a"), cbor::array({cbor(1), cbor(2)})}}).encoded();
  const std::size_t size = bytes.size();
  bytes.push_back(std::byte{0x01});
  const auto r = read_cbor_item(bytes, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->end, size);
  const auto next = read_cbor_item(bytes, size);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->value.as_int64(), 1);
  EXPECT_EQ(read_cbor_item(bytes, bytes.size()).error(), "unexpected end of input at offset 7");
}

// The offset in each message depends on the kind of error. Truncated input reports where the data
// ran out, as in offset 2 for an array of two with one element. Syntax and semantic errors report
// the first byte of the offending item, which inside a chunked string is the chunk and not the
// string.
TEST(CborValue, RejectsMalformedItems) {
  // The less obvious rows: in BF 01 FF the break stands where the value of key 1 is due. In 7F 61
  // C3 61 A9 FF the chunks would join to a valid character, but each chunk must be valid UTF-8 by
  // itself. F8 10 uses the two-byte form for a simple value below 32, which CBOR forbids. The huge
  // claimed lengths must end as plain end of input at offset 10, where the data stops.
  const struct {
    byte_vector bytes;
    const char* error;
  } cases[] = {
      {{}, "unexpected end of input at offset 0"},
      {bytes_of({0x18}), "unexpected end of input at offset 1"},
      {bytes_of({0x1C}), "syntax error at offset 0: reserved additional information"},
      {bytes_of({0x1F}),
       "syntax error at offset 0: indefinite length not allowed for this major type"},
      {bytes_of({0xDF}),
       "syntax error at offset 0: indefinite length not allowed for this major type"},
      {bytes_of({0xFF}), "syntax error at offset 0: unexpected break"},
      {bytes_of({0x82, 0x01}), "unexpected end of input at offset 2"},
      {bytes_of({0x9F, 0x01}), "unexpected end of input at offset 2"},
      {bytes_of({0xBF, 0x01, 0xFF}), "syntax error at offset 2: unexpected break"},  // odd break
      {bytes_of({0x5F, 0x61, 0x61, 0xFF}),
       "syntax error at offset 1: invalid chunk in indefinite-length string"},
      {bytes_of({0x7F, 0x5F, 0xFF, 0xFF}),
       "syntax error at offset 1: invalid chunk in indefinite-length string"},
      {bytes_of({0x62, 0xC3, 0x28}), "semantic error at offset 0: invalid UTF-8 in text string"},
      {bytes_of({0x63, 0xED, 0xA0, 0x80}),
       "semantic error at offset 0: invalid UTF-8 in text string"},  // surrogate
      {bytes_of({0x7F, 0x61, 0xC3, 0x61, 0xA9, 0xFF}),
       "semantic error at offset 1: invalid UTF-8 in text string"},
      {bytes_of({0xF8, 0x10}), "syntax error at offset 0: invalid two-byte simple value"},
      {bytes_of({0xF0}), "semantic error at offset 0: unsupported simple value"},
      {bytes_of({0xF8, 0x20}), "semantic error at offset 0: unsupported simple value"},
      // A byte string that claims 2^62 bytes.
      {bytes_of({0x5B, 0x40, 0, 0, 0, 0, 0, 0, 0, 0x01}), "unexpected end of input at offset 10"},
      // An array that claims 2^64 - 1 elements.
      {bytes_of({0x9B, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
       "unexpected end of input at offset 10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(read_error(c.bytes), c.error);
  }
}

// Text is checked in words with overlapping loads for the bytes after the last whole word, so a
// byte outside ASCII must be found, and judged, at every offset of texts of every length.
TEST(CborValue, Utf8IsCheckedAtEveryOffsetOfEveryLength) {
  // Sizes start at 2 because the sequence takes two bytes, and the inner loop stops one short of
  // the end so that the pair fits.
  for (std::size_t size = 2; size <= 40; ++size) {
    for (std::size_t at = 0; at + 1 < size; ++at) {
      SCOPED_TRACE("size " + std::to_string(size) + ", offset " + std::to_string(at));
      std::string text(size, 'x');
      text[at] = '\xC3';  // with the next byte: a valid two-byte sequence
      text[at + 1] = '\xA9';
      EXPECT_EQ(read_error(cbor(text).encoded()), "<ok>");
      // The error names offset 0 at each position, since it points at the text item and not at the
      // bad byte within it.
      text[at + 1] = 'x';  // a lead byte without its continuation
      EXPECT_EQ(read_error(cbor(text).encoded()),
                "semantic error at offset 0: invalid UTF-8 in text string");
    }
  }
}

TEST(CborValue, NestingLimitCountsArraysMapsAndTags) {
  // The integer inside is not a container and does not count. A one-element array header is a
  // single byte, so the 257th array, the first one too deep, begins at offset 256.
  EXPECT_EQ(read_error(nested_arrays(256, cbor(1)).encoded()), "<ok>");
  EXPECT_EQ(read_error(nested_arrays(257, cbor(1)).encoded()),
            "nesting limit of 256 exceeded at offset 256");
  cbor mixed = cbor(1);
  // Cycles through tag, map and indefinite array for 256 layers in total, so all three must draw
  // on one shared limit. If tags were not counted, the extra array added below would still pass.
  for (int i = 0; i < 256; ++i) {
    mixed = i % 3 == 0   ? cbor::tag(1, mixed)
            : i % 3 == 1 ? cbor::map({{cbor("k"), mixed}})
                         : cbor::indefinite_array({mixed});
  }
  const byte_vector ok = mixed.encoded();
  EXPECT_EQ(read_error(ok), "<ok>");
  // The layers' headers differ in size here, so the offset in the message no longer equals the
  // depth; only the failure is checked.
  EXPECT_NE(read_error(cbor::array({mixed}).encoded()), "<ok>");
}

// The byte string "did" has the same bytes as the wanted name but is not a text key, so it must
// not match. Of the two "op" pairs the first one counts, whatever the type of the second value.
TEST(GetField, FirstTextKeyWinsAndOtherKeysAreSkipped) {
  const byte_vector bytes = cbor::map({{cbor::bytes(traffic::to_bytes("did")), cbor("bytes")},
                                       {cbor(1), cbor("int")},
                                       {cbor("op"), cbor("text")},
                                       {cbor("op"), cbor(1)}})
                                .encoded();
  const CborValue v = read_ok(bytes);
  const auto op = get_field(v, "op");
  ASSERT_TRUE(op);
  EXPECT_TRUE(op->text_equals("text"));
  EXPECT_FALSE(get_field(v, "did"));
  // The elements look like a key and a value, but an array has no fields, so the lookup must find
  // nothing rather than fail.
  const byte_vector array = cbor::array({cbor("op"), cbor(1)}).encoded();
  EXPECT_FALSE(get_field(read_ok(array), "op"));

  std::optional<CborValue> f[3];
  // Results are placed by the position of the name in the list, and names not found leave their
  // slot empty.
  get_fields(v, {"did", "op", "x"}, f);
  EXPECT_FALSE(f[0]);
  ASSERT_TRUE(f[1]);
  EXPECT_TRUE(f[1]->text_equals("text"));
  EXPECT_FALSE(f[2]);
}

// Several keys at once: keys of equal length, keys past the short-key index, a chunked text key,
// and a repeat of a key already found, which must not replace the first pair's value.
TEST(GetField, ManyKeysFindTheFirstPairOfEach) {
  // The two long names are both 24 characters and differ only in the last one, so a comparison of
  // length and leading bytes alone would confuse them.
  const std::string long_key = "aVeryLongFieldNameIndeed";
  const std::string other_long = "aVeryLongFieldNameIndeeX";
  for (const bool indefinite : {false, true}) {
    SCOPED_TRACE(indefinite ? "indefinite map" : "definite map");
    std::vector<std::pair<cbor, cbor>> pairs = {
        {cbor("rev"), cbor(1)},      {cbor("seq"), cbor(2)},
        {cbor(other_long), cbor(3)}, {cbor::indefinite_text({"ti", "me"}), cbor(4)},
        {cbor("rev"), cbor(5)},      {cbor(long_key), cbor(6)},
        {cbor("ops"), cbor(7)},      {cbor(long_key), cbor(8)},
        {cbor(""), cbor(9)},
    };
    const byte_vector bytes =
        (indefinite ? cbor::indefinite_map(pairs) : cbor::map(pairs)).encoded();
    const CborValue v = read_ok(bytes);
    // The names are asked for in another order than they have in the map. "rev" must give 1 and
    // not 5, the long key 6 and not 8, and "time" must match its two chunks. The empty name is a
    // real key with value 9, while "re" is only a prefix of "rev" and must find nothing.
    const std::string_view keys[] = {"ops", long_key, "time", "seq", "rev", "", "absent", "re"};
    const std::optional<std::int64_t> expected[] = {7, 6, 4, 2, 1, 9, std::nullopt, std::nullopt};
    std::optional<CborValue> f[std::size(keys)];
    get_fields(v, {keys[0], keys[1], keys[2], keys[3], keys[4], keys[5], keys[6], keys[7]}, f);
    for (std::size_t i = 0; i < std::size(keys); ++i) {
      SCOPED_TRACE(std::string(keys[i]));
      EXPECT_EQ(f[i] ? f[i]->as_int64() : std::nullopt, expected[i]);
      // A lookup of one name must agree with the lookup of many, or callers would see different
      // values depending on which they use.
      const auto one = get_field(v, keys[i]);
      EXPECT_EQ(one ? one->as_int64() : std::nullopt, expected[i]);
    }
  }
}

// Finding fields while checking gives what checking and then get_fields give: the same item,
// the same first pairs (a container value with its full extent), nothing from nested maps or
// from items that are not maps, and the same error text for a malformed item.
TEST(GetField, FieldsFoundWhileReadingMatchGetFields) {
  const std::vector<std::pair<cbor, cbor>> pairs = {
      {cbor("seq"), cbor(1)},
      {cbor(2), cbor("int key")},
      {cbor::indefinite_text({"ti", "me"}),
       cbor::array({cbor(1), cbor::map({{cbor("t"), cbor(2)}})})},
      {cbor("inner"), cbor::map({{cbor("ops"), cbor(3)}})},
      {cbor("seq"), cbor(4)},
      {cbor("ops"), cbor::indefinite_array({cbor("x")})},
  };
  // The last three rows fail after "seq" has already been found: a reserved byte as the value of
  // "t", a break in place of a value, and a claim of 0x10000000 pairs with only one there. Finding
  // a field early must not end the check of the rest.
  const struct {
    const char* name;
    byte_vector bytes;
  } cases[] = {
      {"definite map", cbor::map(pairs).encoded()},
      {"indefinite map", cbor::indefinite_map(pairs).encoded()},
      {"array", cbor::array({cbor("seq"), cbor(1)}).encoded()},
      {"tagged map", cbor::tag(1, cbor::map(pairs)).encoded()},
      {"empty map", cbor::map({}).encoded()},
      {"bad value after a found key", bytes_of({0xA2, 0x63, 's', 'e', 'q', 0x01, 0x61, 't', 0x1C})},
      {"odd break", bytes_of({0xBF, 0x63, 's', 'e', 'q', 0xFF})},
      {"count beyond the data", bytes_of({0xBA, 0x10, 0, 0, 0, 0x63, 's', 'e', 'q', 0x01})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The item starts after one leading byte, as a frame's body follows its header.
    byte_vector data = bytes_of({0x00});
    data.insert(data.end(), c.bytes.begin(), c.bytes.end());
    std::optional<CborValue> found[4];
    // "t" occurs only as a key of the map nested within "time", so its slot must stay empty.
    const auto with_fields = read_cbor_map_fields(data, 1, {"seq", "time", "ops", "t"}, found);
    const auto plain = read_cbor_item(data, 1);
    // Both readers must accept or both reject. This has to be settled before the branch below,
    // which reads the errors of both.
    ASSERT_EQ(bool(with_fields), bool(plain));
    if (!plain) {
      EXPECT_EQ(with_fields.error(), plain.error());
      continue;
    }
    EXPECT_EQ(with_fields->end, plain->end);
    std::optional<CborValue> expected[4];
    get_fields(plain->value, {"seq", "time", "ops", "t"}, expected);
    for (std::size_t i = 0; i < 4; ++i) {
      SCOPED_TRACE(i);
      ASSERT_EQ(found[i].has_value(), expected[i].has_value());
      if (!found[i]) continue;
      // Compares addresses as well as sizes. Both values view the same buffer, so equal spans
      // prove they are the same pair of the map, not merely items with equal content.
      const auto a = found[i]->encoded();
      const auto b = expected[i]->encoded();
      EXPECT_TRUE(a.data() == b.data() && a.size() == b.size());
    }
  }
}

}  // namespace
}  // namespace tidemark::decode
