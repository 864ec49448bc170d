// The realistic frame generator: the same seed gives the same bytes, and the stream is shaped
// like live traffic (frame sizes, archive blocks per commit, operations per commit, the share
// of account and identity frames), which the benchmarks and the end-to-end figures rely on.
#include "tidemark/traffic/realistic_stream.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tidemark/car_reader.hpp"
#include "tidemark/cbor_value.hpp"
#include "tidemark/cid.hpp"

namespace tidemark::traffic {
namespace {

// Block data of a CAR archive in archive order, read with the library's varint and CID readers.
std::vector<std::span<const std::byte>> archive_blocks(std::span<const std::byte> car) {
  std::vector<std::span<const std::byte>> blocks;
  auto header = decode::read_varint(car, 0);
  EXPECT_TRUE(header);
  if (!header) return blocks;
  std::size_t pos = header->next + header->value;
  while (pos < car.size()) {
    auto length = decode::read_varint(car, pos);
    EXPECT_TRUE(length);
    if (!length || length->next + length->value > car.size()) return blocks;
    const auto section = car.subspan(length->next, length->value);
    auto cid_length = decode::cid_size(section);
    EXPECT_TRUE(cid_length);
    if (!cid_length) return blocks;
    blocks.push_back(section.subspan(*cid_length));
    pos = length->next + length->value;
  }
  return blocks;
}

bool has_field(const decode::CborValue& map, std::string_view key) {
  return decode::get_field(map, key).has_value();
}

TEST(RealisticStream, SameSeedSameBytesOtherSeedOtherBytes) {
  EXPECT_EQ(realistic_frames(42, 50), realistic_frames(42, 50));
  EXPECT_NE(realistic_frames(42, 50), realistic_frames(43, 50));
  // A longer run is the same stream continued, not a different one.
  const auto longer = realistic_frames(42, 60);
  EXPECT_EQ(std::vector<byte_vector>(longer.begin(), longer.begin() + 50),
            realistic_frames(42, 50));
}

TEST(RealisticStream, IsShapedLikeLiveTraffic) {
  const auto frames = realistic_frames(20240501, 2000);
  std::size_t bytes = 0;
  std::map<std::string, std::size_t> kinds;
  std::size_t commits = 0, commit_blocks = 0, single_op_commits = 0;
  for (const auto& f : frames) {
    bytes += f.size();
    auto header = decode::read_cbor_item(f, 0);
    ASSERT_TRUE(header);
    auto body = decode::read_cbor_item(f, header->end);
    ASSERT_TRUE(body);
    std::string scratch;
    const auto t = decode::get_field(header->value, "t");
    ASSERT_TRUE(t && t->is(decode::cbor_kind::text));
    const std::string kind(t->text(scratch));
    ++kinds[kind];
    const auto& b = body->value;
    if (kind != "#commit" || decode::get_field(b, "tooBig")->as_bool()) continue;

    ++commits;
    std::size_t ops = 0, records = 0;
    for (const auto& op : decode::get_field(b, "ops")->elements()) {
      ++ops;
      if (decode::get_field(op, "cid")->is(decode::cbor_kind::tag)) ++records;
    }
    if (ops == 1) ++single_op_commits;
    std::vector<std::byte> car_scratch;
    const auto blocks = archive_blocks(decode::get_field(b, "blocks")->bytes(car_scratch));
    commit_blocks += blocks.size();
    // Besides one block per record, every block is the signed commit or a tree node: the
    // parts of a live archive that the service walks over without converting.
    std::size_t commit_nodes = 0, tree_nodes = 0;
    for (const auto& data : blocks) {
      auto block = decode::read_cbor_item(data, 0);
      ASSERT_TRUE(block);
      if (has_field(block->value, "sig") && has_field(block->value, "data")) ++commit_nodes;
      if (has_field(block->value, "e") && has_field(block->value, "l")) ++tree_nodes;
    }
    EXPECT_EQ(commit_nodes, 1u);
    EXPECT_GE(tree_nodes, 4u);
    EXPECT_EQ(commit_nodes + tree_nodes + records, blocks.size());
  }

  const double mean_bytes = static_cast<double>(bytes) / static_cast<double>(frames.size());
  const double blocks_per_commit =
      static_cast<double>(commit_blocks) / static_cast<double>(commits);
  const double share = 1.0 / static_cast<double>(frames.size());
  SCOPED_TRACE("mean frame " + std::to_string(mean_bytes) + " bytes, " +
               std::to_string(blocks_per_commit) + " blocks per commit");
  EXPECT_GE(mean_bytes, 4000);
  EXPECT_LE(mean_bytes, 5500);
  EXPECT_GE(blocks_per_commit, 9);
  EXPECT_LE(blocks_per_commit, 11);
  EXPECT_GE(static_cast<double>(single_op_commits) / static_cast<double>(commits), 0.9);
  EXPECT_GE(static_cast<double>(commits) * share, 0.85);
  for (const char* kind : {"#account", "#identity"}) {
    SCOPED_TRACE(kind);
    EXPECT_GE(static_cast<double>(kinds[kind]) * share, 0.01);
    EXPECT_LE(static_cast<double>(kinds[kind]) * share, 0.05);
  }
}

}  // namespace
}  // namespace tidemark::traffic
