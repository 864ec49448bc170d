// Stall detection decisions on a made-up clock: one ping per silence at half
// the timeout, giving up at the whole of it, and any arrival starting over.
#include "idle_watch.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tidemark::translator {
namespace {

using namespace std::chrono_literals;
using action = idle_watch::action;
using clock_type = idle_watch::clock;

TEST(IdleWatch, PingsOncePerSilenceThenGivesUp) {
  const clock_type::time_point t0{1000s};
  idle_watch watch(10s);
  struct row {
    clock_type::duration now;   // after t0
    clock_type::duration last;  // the last arrival, after t0
    action what;
    clock_type::duration until;  // after t0
  };
  const row rows[] = {
      {0s, 0s, action::wait, 5s},
      {4999ms, 0s, action::wait, 5s},
      {5s, 0s, action::ping, 10s},
      {6s, 0s, action::wait, 10s},  // pinged already: only the give-up is left
      {9999ms, 0s, action::wait, 10s},
      {7s, 7s, action::wait, 12s},  // an arrival (the pong) starts over
      {12s, 7s, action::ping, 17s},
      {16s, 7s, action::wait, 17s},
      {17s, 7s, action::give_up, 17s},
      {60s, 7s, action::give_up, 17s},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(::testing::Message() << "at " << r.now.count() << " last " << r.last.count());
    const auto step = watch.next(t0 + r.now, t0 + r.last);
    EXPECT_EQ(step.what, r.what);
    EXPECT_EQ(step.until, t0 + r.until);
  }
}

TEST(IdleWatch, ASilenceFoundLateStillGivesUpWithoutAPing) {
  const clock_type::time_point t0{1000s};
  idle_watch watch(2s);
  EXPECT_EQ(watch.next(t0 + 3s, t0).what, action::give_up);
  // The shortest timeout pings after half a second.
  idle_watch shortest(1s);
  EXPECT_EQ(shortest.next(t0 + 499ms, t0).what, action::wait);
  EXPECT_EQ(shortest.next(t0 + 500ms, t0).what, action::ping);
}

}  // namespace
}  // namespace tidemark::translator
