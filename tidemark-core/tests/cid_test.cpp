// Binary CID reading with its error texts, and the canonical text forms.
#include "tidemark/cid.hpp"

#include <gtest/gtest.h>

#include "tidemark/traffic/frame_builder.hpp"

namespace tidemark::decode {
namespace {

using traffic::byte_vector;
using traffic::bytes_of;

// Appends the digest without checking it against the size that the prefix declares. The error rows
// use this to build a CID that declares 32 digest bytes and has 31.
byte_vector with_digest(byte_vector prefix, std::size_t digest_size, int fill = 0) {
  prefix.insert(prefix.end(), digest_size, static_cast<std::byte>(fill));
  return prefix;
}

TEST(Cid, TextForms) {
  // No digest bytes are set, so the expected texts stand for a digest of zeros; the long run of
  // "a" is zero bits in base32.
  cid v1;
  v1.version = 1;
  v1.codec = 0x71;
  v1.hash_code = 0x12;
  v1.digest_size = 32;
  EXPECT_EQ(cid_to_text(v1), "bafyreiaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
  // Same hash and digest in the version 0 form, whose text is base58 without the leading "b" that
  // marks base32.
  cid v0 = v1;
  v0.version = 0;
  v0.codec = 0x70;
  EXPECT_EQ(cid_to_text(v0), "QmNLei78zWmzUdbeRB3CiUfAizWUrbeeZh5K1rhAQKCh51");
  // Known public vector: the raw-codec CID of the bytes "hello world".
  EXPECT_EQ(cid_to_text(traffic::cid_of(traffic::to_bytes("hello world"), traffic::raw_codec)),
            "bafkreifzjut3te2nhyekklss27nh3k72ysco7y32koao5eei66wof36n5e");
}

// The text taken straight from the bytes must match the text of the value read from them.
TEST(Cid, TextFromBinaryMatchesTextOfValue) {
  // The last row is the trap: it is 4 + 30 = 34 bytes long, just like a version 0 CID, and has
  // 0x12 0x20 right after its first byte. Only 0x12 0x20 at the very start means version 0; here
  // they are codec and hash code.
  const byte_vector cases[] = {
      with_digest(bytes_of({0x01, 0x71, 0x12, 0x20}), 32, 7),  // the usual record CID
      with_digest(bytes_of({0x12, 0x20}), 32, 0),              // version 0
      with_digest(bytes_of({0x12, 0x20}), 32, 0xFF),
      bytes_of({0x01, 0x80, 0x01, 0x00, 0x00}),                // empty digest, 2-byte codec
      with_digest(bytes_of({0x01, 0x55, 0x13, 0x40}), 64, 9),  // largest digest
      with_digest(bytes_of({0x01, 0x12, 0x20, 0x1E}), 30, 1),  // v1 that starts like v0's hash
  };
  for (const byte_vector& binary : cases) {
    const auto r = read_cid(binary);
    ASSERT_TRUE(r);
    // Makes sure the row is one whole CID with nothing after it, so both texts describe the same
    // bytes.
    ASSERT_EQ(r->size, binary.size());
    EXPECT_EQ(binary_cid_text(binary), cid_to_text(r->value));
    // Starts from a non-empty string to show that the text is added at the end and does not
    // replace what was there.
    std::string appended = "x";
    append_binary_cid_text(appended, binary);
    EXPECT_EQ(appended, "x" + cid_to_text(r->value));
  }
}

TEST(Cid, ReadsBothVersionsAndIgnoresTrailingBytes) {
  byte_vector v1 = with_digest(bytes_of({0x01, 0x71, 0x12, 0x20}), 32, 7);
  v1.push_back(std::byte{0xEE});
  const auto r1 = read_cid(v1);
  ASSERT_TRUE(r1);
  // Four prefix bytes and 32 digest bytes; the added 0xEE is neither counted nor reported.
  EXPECT_EQ(r1->size, 36u);
  EXPECT_EQ(r1->value.version, 1);
  EXPECT_EQ(r1->value.codec, 0x71u);
  EXPECT_EQ(traffic::binary_cid(r1->value), byte_vector(v1.begin(), v1.end() - 1));

  // One digest byte too many: 35 bytes go in and 2 + 32 = 34 are used. The input is a temporary
  // that is gone after this statement, while the value is compared below, so a cid must hold its
  // own copy of the digest.
  const auto r0 = read_cid(with_digest(bytes_of({0x12, 0x20}), 33, 1));
  ASSERT_TRUE(r0);
  EXPECT_EQ(r0->size, 34u);
  EXPECT_EQ(r0->value, traffic::cid_v0(byte_vector(32, std::byte{1})));
  EXPECT_FALSE(r0->value == r1->value);

  // Identity hash with an empty digest and a multi-byte codec varint.
  const auto small = read_cid(bytes_of({0x01, 0x80, 0x01, 0x00, 0x00}));
  ASSERT_TRUE(small);
  // 0x80 0x01 is 0 + 1 * 128, a codec in two bytes, which makes the whole CID five bytes with hash
  // code 0 and digest size 0.
  EXPECT_EQ(small->value.codec, 0x80u);
  EXPECT_EQ(small->size, 5u);
}

// The same defect has different texts depending on where it occurs. A digest one byte short is
// "failed to fill whole buffer" in version 0 but a multihash failure in version 1, and a varint
// that is not minimal has its own text as the version but not as the hash code (0x92 0x00). 0x12
// 0x21 lacks the full version 0 start, so 0x12 is taken as version 18.
TEST(Cid, ErrorTexts) {
  const struct {
    byte_vector bytes;
    const char* error;
  } cases[] = {
      {{}, "unexpected end of file"},
      {bytes_of({0x01}), "unexpected end of file"},
      {bytes_of({0x81}), "unexpected end of file"},
      {bytes_of({0x81, 0x00, 0x71}), "Failed to decode unsigned varint format"},  // not minimal
      {bytes_of({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}),
       "Failed to decode unsigned varint format"},  // beyond 64 bits
      {bytes_of({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x81, 0x00}),
       "Failed to decode unsigned varint format"},  // 11 bytes
      {with_digest(bytes_of({0x12, 0x20}), 31), "failed to fill whole buffer"},
      {bytes_of({0x00, 0x71}), "CIDv0 cannot be specified in CIDv1 format"},
      {bytes_of({0x02, 0x71}), "Unrecognized CID version"},
      {bytes_of({0x12, 0x21}), "Unrecognized CID version"},
      {bytes_of({0x01, 0x71}), "Failed to parse multihash"},
      {bytes_of({0x01, 0x71, 0x12}), "Failed to parse multihash"},
      {with_digest(bytes_of({0x01, 0x71, 0x12, 0x41}), 65), "Failed to parse multihash"},
      {with_digest(bytes_of({0x01, 0x71, 0x12, 0x20}), 31), "Failed to parse multihash"},
      {bytes_of({0x01, 0x71, 0x92, 0x00}), "Failed to parse multihash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const auto r = read_cid(c.bytes);
    // Stops here on an unexpected success, because the next line reads the error, which exists
    // only after a failure.
    ASSERT_FALSE(r);
    EXPECT_EQ(text(r.error()), c.error);
  }
}

// 0x40 is 64 digest bytes, the most a cid accepts; the error table shows 65 being rejected.
TEST(Cid, LargestDigestRoundTrips) {
  const byte_vector bytes = with_digest(bytes_of({0x01, 0x55, 0x13, 0x40}), 64, 9);
  const auto r = read_cid(bytes);
  ASSERT_TRUE(r);
  EXPECT_EQ(traffic::binary_cid(r->value), bytes);
  EXPECT_EQ(cid_to_text(r->value).front(), 'b');
}

}  // namespace
}  // namespace tidemark::decode
