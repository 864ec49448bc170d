// Class labels and debug renderings of decode errors.
#include "tidemark/decode_error.hpp"

#include <gtest/gtest.h>

namespace tidemark::decode {
namespace {

// One row for each error class used here. Classes with a single message render it in parentheses,
// those with named fields in braces, and an empty message still shows its quotes. RecordCbor takes
// its source as message then offset, but the rendering puts the offset first.
TEST(DecodeError, LabelsAndDebugRenderings) {
  const struct {
    DecodeError error;
    const char* label;
    const char* debug;
  } cases[] = {
      {HeaderCbor{"unexpected end of input at offset 0"}, "header_cbor",
       R"(HeaderCbor("unexpected end of input at offset 0"))"},
      {BodyCbor{""}, "body_cbor", R"(BodyCbor(""))"},
      {BadFrame{"header not a CBOR map"}, "bad_frame", R"(BadFrame("header not a CBOR map"))"},
      {CarBlock{"cid parse: Unrecognized CID version"}, "car_block",
       R"(CarBlock("cid parse: Unrecognized CID version"))"},
      {MissingRecord{"bafyabc"}, "missing_record", R"(MissingRecord { cid: "bafyabc" })"},
      {RecordCbor{"bafyabc", {"Duplicate map key", 3}}, "record_cbor",
       R"(RecordCbor { cid: "bafyabc", source: RecordError { offset: 3, message: "Duplicate map key" } })"},
      {UpstreamError{"FutureCursor", "Cursor in the future."}, "upstream_error",
       R"(UpstreamError { error: "FutureCursor", message: "Cursor in the future." })"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.error.class_label(), c.label);
    EXPECT_EQ(c.error.debug_string(), c.debug);
  }
}

TEST(DecodeError, DebugRenderingEscapesQuotesBackslashesAndControls) {
  const DecodeError e = BadFrame{std::string("op.path 'a\"b\\c\n\t\r\x01\x7f' missing '/'")};
  EXPECT_EQ(e.debug_string(), R"(BadFrame("op.path 'a\"b\\c\n\t\r\u{1}\u{7f}' missing '/'"))");
}

}  // namespace
}  // namespace tidemark::decode
