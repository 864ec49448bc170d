// RFC 3339 date-times to microseconds since the epoch.
#include "tidemark/rfc3339.hpp"

#include <gtest/gtest.h>

namespace tidemark::decode {
namespace {

// Runs parse_rfc3339_us over two tables, one of texts with the exact microsecond count they must
// give and one of texts that must give no result.
TEST(Rfc3339, Valid) {
  const struct {
    const char* text;
    std::int64_t us;
  } cases[] = {
      {"2024-01-02T03:04:05.123456789Z", 1704164645123456},
      {"2024-01-02T05:04:05.123456789+02:00", 1704164645123456},
      {"2024-01-02T01:04:05.123456789-02:00", 1704164645123456},
      {"2024-01-02T03:04:05Z", 1704164645000000},
      {"2024-01-02t03:04:05z", 1704164645000000},
      {"2024-01-02 03:04:05Z", 1704164645000000},
      {"2024-01-02T03:04:05.1Z", 1704164645100000},
      {"2024-01-02T03:04:05.0000019999999999999Z", 1704164645000001},
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59.5Z", -500000},
      {"2024-02-29T00:00:00Z", 1709164800000000},
      {"2016-12-31T23:59:60Z", 1483228800000000},  // leap second
      {"0000-01-01T00:00:00Z", -62167219200000000},
      {"9999-12-31T23:59:59.999999Z", 253402300799999999},
  };
  // An offset is subtracted to reach UTC: 05:04:05+02:00 is 03:04:05Z. Digits after the sixth are
  // cut, not rounded, so .0000019999999999999 gives 1 microsecond. Times before 1970 are negative,
  // with half a second before the epoch at -500000. Second 60 counts as the first second of the
  // next minute, here midnight of 1 January 2017.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_rfc3339_us(c.text), c.us);
  }
}

// Several rows sit just past an accepted form: second 61 where 60 is allowed, 29 February in 2023
// where 2024 has one, and "X" as separator where "T", "t" and a space pass.
TEST(Rfc3339, Invalid) {
  const char* cases[] = {
      "",
      "2024-01-02",
      "2024-01-02T03:04:05",        // no offset
      "2024-01-02T03:04Z",          // no seconds
      "2024-01-02T03:04:05.Z",      // empty fraction
      "2024-13-02T03:04:05Z",       // month
      "2023-02-29T03:04:05Z",       // not a leap year
      "2024-01-32T03:04:05Z",       // day
      "2024-01-02T24:00:00Z",       // hour
      "2024-01-02T03:60:05Z",       // minute
      "2024-01-02T03:04:61Z",       // second
      "2024-01-02T03:04:05+0200",   // offset without colon
      "2024-01-02T03:04:05+24:00",  // offset hour
      "2024-01-02T03:04:05Zjunk",   // trailing text
      "2024-01-02X03:04:05Z",
      "24-01-02T03:04:05Z",
      "2024-1-02T03:04:05Z",
      "+2024-01-02T03:04:05Z",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_rfc3339_us(text));
  }
}

}  // namespace
}  // namespace tidemark::decode
