// CAR framing: varints, header skipping, block sections and their error texts.
#include "tidemark/car_reader.hpp"

#include <gtest/gtest.h>

#include "tidemark/traffic/frame_builder.hpp"

namespace tidemark::decode {
namespace {

using traffic::append_varint;
using traffic::byte_vector;
using traffic::bytes_of;
using traffic::car_builder;

// Folds the result into one string so the tables can compare plain text. A failure of another
// class than CarBlock comes back as "<other error>" and cannot pass for the expected message.
std::string car_error(const byte_vector& blocks) {
  auto r = read_car_blocks(blocks);
  if (r) return "<ok>";
  const auto* e = r.error().get_if<CarBlock>();
  return e ? e->text : "<other error>";
}

// A minimal archive header: length 1, one arbitrary byte.
byte_vector header() {
  // Sections appended to this start at offset 2, and the end offsets expected in the Errors test
  // count from there.
  return bytes_of({0x01, 0xA0});
}

// A varint holds seven bits per byte, lowest group first, and a set top bit means more follows. So
// 0x80 0x01 is 0 + (1 << 7) = 128. The next field is the offset just past the varint, so the 0xAA
// after 0x7F must stay unread.
TEST(ReadVarint, Values) {
  const struct {
    byte_vector bytes;
    std::uint64_t value;
    std::size_t next;
  } cases[] = {
      {bytes_of({0x00}), 0, 1},
      {bytes_of({0x7F, 0xAA}), 127, 1},
      {bytes_of({0x80, 0x01}), 128, 2},
      {bytes_of({0x80, 0x00}), 0, 2},  // not minimal, still read
      {bytes_of({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
       18446744073709551615u, 10},
      {bytes_of({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7F}), 9223372036854775808u,
       10},  // the 10th byte supplies only bit 63
  };
  for (const auto& c : cases) {
    const auto r = read_varint(c.bytes, 0);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->value, c.value);
    EXPECT_EQ(r->next, c.next);
  }
  // Both bytes promise a successor that is not there, so this is end of input. Ten such bytes also
  // run out, but there the length limit is reported instead.
  EXPECT_EQ(read_varint(bytes_of({0x80, 0x80}), 0).error(), varint_error::eof);
  EXPECT_EQ(read_varint({}, 0).error(), varint_error::eof);
  EXPECT_EQ(read_varint(byte_vector(10, std::byte{0x80}), 0).error(), varint_error::too_long);
  EXPECT_EQ(text(varint_error::eof), "failed to fill whole buffer");
  EXPECT_EQ(text(varint_error::too_long), "varint too long");
}

TEST(ReadCarBlocks, MapsBlocksByCid) {
  car_builder car;
  const byte_vector a = traffic::to_bytes("block a");
  const cid ca = car.add(a);
  const cid empty_key = traffic::cid_of(traffic::to_bytes("empty"));
  car.add(empty_key, {});
  const cid v0 = traffic::cid_v0(byte_vector(32, std::byte{3}));
  car.add(v0, traffic::to_bytes("old"));
  // Adds a second section under a CID already in the archive, so the reader meets the same key
  // twice.
  car.add(ca, traffic::to_bytes("second a"));  // the later block wins
  // Kept in a named variable that outlives the lookups, because the blocks found below are views
  // into these bytes.
  const byte_vector bytes = car.bytes();
  const auto r = read_car_blocks(bytes);
  ASSERT_TRUE(r);
  // Five sections were written under four distinct CIDs, and the repeated one must not be counted
  // twice.
  EXPECT_EQ(r->size(), 4u);
  const auto found = r->find(ca);
  ASSERT_TRUE(found);
  EXPECT_EQ(byte_vector(found->begin(), found->end()), traffic::to_bytes("second a"));
  // A block without data is still present: the lookup succeeds and yields an empty span, which
  // callers must tell apart from the failed lookup of an absent CID.
  ASSERT_TRUE(r->find(empty_key));
  EXPECT_TRUE(r->find(empty_key)->empty());
  ASSERT_TRUE(r->find(v0));
  EXPECT_EQ(r->find(v0)->size(), 3u);
  EXPECT_FALSE(r->find(traffic::cid_of(traffic::to_bytes("absent"))));
  // The same block must be reachable from the raw CID bytes, without a parsed cid value.
  EXPECT_TRUE(r->find_binary(traffic::binary_cid(ca)));
}

// Forty distinct CIDs and a late repeat of number 7. Every key must lead to its own data, and key
// 7 to "late", so whatever order the lookup structure uses, it must still respect the order of the
// sections when two have equal CIDs.
TEST(ReadCarBlocks, ManyBlocksUseTheSortedIndex) {
  car_builder car;
  std::vector<cid> keys;
  for (int i = 0; i < 40; ++i) keys.push_back(car.add(traffic::to_bytes(std::to_string(i))));
  car.add(keys[7], traffic::to_bytes("late"));
  const byte_vector bytes = car.bytes();
  const auto r = read_car_blocks(bytes);
  ASSERT_TRUE(r);
  for (int i = 0; i < 40; ++i) {
    const auto found = r->find(keys[static_cast<std::size_t>(i)]);
    ASSERT_TRUE(found);
    EXPECT_EQ(byte_vector(found->begin(), found->end()),
              traffic::to_bytes(i == 7 ? "late" : std::to_string(i)));
  }
  EXPECT_FALSE(r->find(traffic::cid_of(traffic::to_bytes("absent"))));
}

// The header is skipped by its length and not decoded: three 0xFF bytes are no valid CBOR item,
// yet they pass. A header of length 0 passes too, and an archive that ends after its header is
// simply empty.
TEST(ReadCarBlocks, HeaderOnlyAndUnparsedHeaders) {
  EXPECT_EQ(car_error(bytes_of({0x00})), "<ok>");
  EXPECT_EQ(car_error(bytes_of({0x03, 0xFF, 0xFF, 0xFF})), "<ok>");
  const byte_vector header_only = bytes_of({0x03, 0xFF, 0xFF, 0xFF});
  const auto r = read_car_blocks(header_only);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 0u);
}

TEST(ReadCarBlocks, Errors) {
  // A complete CID of 36 bytes: four one-byte varints for version, codec, hash code and digest
  // size (0x20 = 32), then the 32 digest bytes.
  byte_vector digest36 = bytes_of({0x01, 0x71, 0x12, 0x20});
  digest36.insert(digest36.end(), 32, std::byte{0});

  // 0xE8 0x07 is 0x68 + 7 * 128 = 1000. The varint takes offsets 2 and 3, so the section would run
  // from 4 to 1004. With the header one byte longer, the same section needs 1005.
  byte_vector overrun = bytes_of({0x01, 0x00, 0xE8, 0x07});  // block length 1000 at offset 2
  overrun.resize(120);
  byte_vector overrun_at_3 = bytes_of({0x02, 0x00, 0x00, 0xE8, 0x07});
  overrun_at_3.resize(120);

  // The length byte sits at offset 2, so the section starts and ends at 3 while the CID after it
  // ends at 3 + 36 = 39. The error names both ends, which shows that the CID is read past the
  // section's end first and compared with it afterwards.
  byte_vector zero_length = header();
  zero_length.push_back(std::byte{0x00});
  zero_length.insert(zero_length.end(), digest36.begin(), digest36.end());

  byte_vector short_section = header();
  short_section.push_back(std::byte{35});  // one byte less than the CID
  short_section.insert(short_section.end(), digest36.begin(), digest36.end());

  // A section of two bytes whose CID starts with version 2. The CID reader's own text must come
  // through behind the "cid parse: " prefix.
  byte_vector bad_cid = header();
  bad_cid.push_back(std::byte{0x02});
  bad_cid.push_back(std::byte{0x02});
  bad_cid.push_back(std::byte{0x71});

  // Nine 0xFF bytes and 0x01 encode 2^64 - 1. The section would start at 2 + 10 = 12, so the end
  // is 18446744073709551627, which does not fit in 64 bits. A wrapped sum would be 11 and would
  // look as if it fitted in the 12 bytes present.
  byte_vector huge = header();
  for (int i = 0; i < 9; ++i) huge.push_back(std::byte{0xFF});
  huge.push_back(std::byte{0x01});

  const struct {
    byte_vector bytes;
    const char* error;
  } cases[] = {
      {{}, "car header length varint: failed to fill whole buffer"},
      {byte_vector(10, std::byte{0x80}), "car header length varint: varint too long"},
      {bytes_of({0x05, 0x00}), "car header: advance past end"},
      {bytes_of({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
       "car header: advance past end"},
      {bytes_of({0x01, 0xA0, 0x80}), "block length varint: failed to fill whole buffer"},
      {[] {
         byte_vector b = bytes_of({0x01, 0xA0});
         b.insert(b.end(), 10, std::byte{0x80});
         return b;
       }(),
       "block length varint: varint too long"},
      {overrun_at_3, "block overruns buffer: need 1005, have 120"},
      {overrun, "block overruns buffer: need 1004, have 120"},
      {huge, "block overruns buffer: need 18446744073709551627, have 12"},
      {zero_length, "CID overruns block: cid ends at 39, block ends at 3"},
      {short_section, "CID overruns block: cid ends at 39, block ends at 38"},
      {bad_cid, "cid parse: Unrecognized CID version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(car_error(c.bytes), c.error);
  }
}

TEST(ReadCarBlocks, SectionHoldingOnlyACidHasEmptyData) {
  byte_vector bytes = header();
  const cid key = traffic::cid_of(traffic::to_bytes("k"));
  const byte_vector binary = traffic::binary_cid(key);
  // The section length equals the CID's size, so the CID ends exactly where the section does. That
  // is the limit case next to the overrun errors above, and it must be accepted.
  append_varint(bytes, binary.size());
  bytes.insert(bytes.end(), binary.begin(), binary.end());
  const auto r = read_car_blocks(bytes);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->find(key));
  EXPECT_TRUE(r->find(key)->empty());
}

}  // namespace
}  // namespace tidemark::decode
