// Fuzz target for the cursor file's text: parse_cursor_text agrees with an independent reading
// wherever the text is ASCII (white space trimmed, one optional sign, a decimal that fits in 64
// bits, read by std::from_chars, the first fault from the left reported), refuses invalid UTF-8,
// gives the same answer with Unicode white space added at both ends, and any cursor it reads
// comes back from the text the service writes.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "cursor_file.hpp"
#include "fuzz_check.hpp"
#include "tidemark/utf8.hpp"

namespace {

using tidemark::translator::cursor_read_result;
using tidemark::translator::parse_cursor_text;

bool is_ascii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// The reading of ASCII text: within ASCII, the Unicode white space is tab to carriage return
// and the space.
cursor_read_result read_ascii(std::string_view text) {
  constexpr std::string_view white = "\t\n\v\f\r ";
  const auto first = text.find_first_not_of(white);
  if (first == std::string_view::npos) return std::optional<std::int64_t>{};
  text = text.substr(first, text.find_last_not_of(white) - first + 1);
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Read from left to right, the first fault wins: a number already out of range before a
  // character that is no digit is reported as out of range.
  const std::string_view digits = text.substr(0, text.find_first_not_of("0123456789"));
  const std::string signed_digits = (negative ? "-" : "") + std::string(digits);
  std::int64_t value = 0;
  const auto [end, ec] =
      std::from_chars(signed_digits.data(), signed_digits.data() + signed_digits.size(), value);
  if (ec == std::errc::result_out_of_range) {
    return tidemark::fail(std::string(negative ? "number too small to fit in target type"
                                               : "number too large to fit in target type"));
  }
  if (digits.empty() || digits.size() != text.size()) {
    return tidemark::fail(std::string("invalid digit found in string"));
  }
  TIDEMARK_FUZZ_CHECK(ec == std::errc() && end == signed_digits.data() + signed_digits.size());
  return std::optional<std::int64_t>(value);
}

bool same(const cursor_read_result& a, const cursor_read_result& b) {
  if (a.has_value() != b.has_value()) return false;
  return a ? *a == *b : a.error() == b.error();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const cursor_read_result parsed = parse_cursor_text(text);
  if (!parsed) TIDEMARK_FUZZ_CHECK(!parsed.error().empty());

  if (!tidemark::utf8::is_valid(text)) {
    TIDEMARK_FUZZ_CHECK(!parsed && parsed.error() == "stream did not contain valid UTF-8");
  }
  if (is_ascii(text)) TIDEMARK_FUZZ_CHECK(same(parsed, read_ascii(text)));

  // NO-BREAK SPACE, IDEOGRAPHIC SPACE, LINE FEED; PARAGRAPH SEPARATOR, NEXT LINE, a tab.
  const std::string padded = "\u00A0\u3000\n" + std::string(text) + "\u2029\u0085\t";
  TIDEMARK_FUZZ_CHECK(same(parse_cursor_text(padded), parsed));

  if (parsed && *parsed) {
    const auto written = parse_cursor_text(std::to_string(**parsed) + "\n");
    TIDEMARK_FUZZ_CHECK(written && *written == *parsed);
  }
  return 0;
}
