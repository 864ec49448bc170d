// The time_us stamped on upstream messages: the wall clock, never repeating
// or going back, also from a floor carried over from an earlier run.
#include "message_clock.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace tidemark::translator {
namespace {

TEST(MessageClock, StrictlyIncreasesWhateverTheWallClockDoes) {
  struct row {
    const char* name;
    std::optional<std::int64_t> floor;
    std::vector<std::int64_t> wall;
    std::vector<std::int64_t> stamped;
  };
  const row rows[] = {
      {"a clock that moves on is taken as it is", {}, {10, 20, 35}, {10, 20, 35}},
      {"a repeated microsecond gets the next one", {}, {10, 10, 10, 11}, {10, 11, 12, 13}},
      {"a step back continues from the last value", {}, {100, 40, 41, 101, 200},
       {100, 101, 102, 103, 200}},
      {"the floor of an earlier run is passed first", 500, {100, 600}, {501, 600}},
      {"a floor behind the clock changes nothing", 5, {100}, {100}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    message_clock clock(r.floor);
    std::vector<std::int64_t> stamped;
    for (const std::int64_t now : r.wall) stamped.push_back(clock.stamp(now));
    EXPECT_EQ(stamped, r.stamped);
  }
}

}  // namespace
}  // namespace tidemark::translator
