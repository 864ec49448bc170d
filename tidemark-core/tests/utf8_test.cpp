// UTF-8 decoding and validation: code points of every sequence length, and the
// forms the rules refuse.
#include <gtest/gtest.h>

#include <string_view>

#include "tidemark/utf8.hpp"

namespace {

namespace utf8 = tidemark::utf8;

TEST(Utf8, DecodesEachSequenceLengthToItsCodePoint) {
  struct row {
    std::string_view text;
    char32_t cp;
  };
  const row rows[] = {
      {"A", U'A'},
      {"\x7F", 0x7F},
      {"\xC2\x80", 0x80},
      {"\xC2\x85", 0x85},
      {"\xDF\xBF", 0x7FF},
      {"\xE0\xA0\x80", 0x800},
      {"\xE3\x80\x80", 0x3000},
      {"\xEF\xBF\xBD", 0xFFFD},
      {"\xF0\x90\x80\x80", 0x10000},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::PrintToString(r.text));
    char32_t cp = 0;
    EXPECT_EQ(utf8::decode(r.text, 0, cp), r.text.size());
    EXPECT_EQ(cp, r.cp);
    EXPECT_TRUE(utf8::is_valid(r.text));
  }
}

TEST(Utf8, RefusesOverlongsSurrogatesOutOfRangeAndCutSequences) {
  const std::string_view bad[] = {
      "\x80",              // continuation byte alone
      "\xC0\xAF",          // overlong '/'
      "\xC1\xBF",          // overlong
      "\xE0\x9F\xBF",      // overlong three-byte form
      "\xED\xA0\x80",      // surrogate U+D800
      "\xF0\x8F\xBF\xBF",  // overlong four-byte form
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "\xF5\x80\x80\x80",  // lead byte never used
      "\xE3\x80",          // cut short
      "\xC2",              // cut short
  };
  for (std::string_view text : bad) {
    SCOPED_TRACE(testing::PrintToString(text));
    char32_t cp = 0;
    EXPECT_EQ(utf8::decode(text, 0, cp), 0u);
    EXPECT_FALSE(utf8::is_valid(text));
  }
  // The offset names the first bad byte, past a valid multi-byte prefix.
  EXPECT_EQ(utf8::invalid_offset("ab\xC3\xA9\xFF", 5), 4u);
}

}  // namespace
