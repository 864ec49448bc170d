// Subscribers that leave in two steps, through the real executable: a
// subscriber that first shuts down its sending side and closes its
// connection later must be released at the close, while no event flows,
// not kept until the next event finds it gone.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/service_harness.hpp"
#include "support/temp_dir.hpp"
#include "support/test_upstream.hpp"

namespace tidemark::translator {
namespace {

namespace support = tidemark::translator::testing;

// Bytes sent on `fd` that its peer has not read yet, or -1.
int unread_by_peer(int fd) {
  int bytes = -1;
  return ::ioctl(fd, SIOCOUTQ, &bytes) == 0 ? bytes : -1;
}

constexpr const char* subscribers_gauge = "tidemark_translator_ipc_subscribers";

TEST(FaultSubscriber, HalfClosedSubscribersAreReleasedWhenTheyCloseWithoutEvents) {
  support::temp_dir dir;
  const support::service_setup setup{dir.path()};
  // An upstream that never answers: no event ever flows.
  const support::mute_listener upstream;
  setup.write_config(
      setup.config_text("ws://127.0.0.1:" + std::to_string(upstream.port()) + "/subscribe") +
      "extended = true\n");
  auto service = setup.start();
  constexpr std::size_t count = 64;
  auto subscribers = setup.subscribe(service, count);
  const auto gauge = [&] { return support::metric_value(setup.metrics(), subscribers_gauge); };
  ASSERT_TRUE(support::eventually([&] { return gauge() == static_cast<double>(count); }))
      << setup.metrics() << service.log();

  // Each says something and shuts down its sending side at once. Once the
  // service has read the words, it has seen the end of stream right after
  // them: only then is the close a second step for it.
  for (auto& subscriber : subscribers) {
    ASSERT_EQ(::send(subscriber.fd(), "bye", 3, MSG_NOSIGNAL), 3);
    ASSERT_EQ(::shutdown(subscriber.fd(), SHUT_WR), 0);
  }
  ASSERT_TRUE(support::eventually([&] {
    return std::all_of(
        subscribers.begin(), subscribers.end(),
        [](const support::ipc_subscriber& s) { return unread_by_peer(s.fd()) == 0; });
  })) << service.log();
  const std::size_t held = support::open_fd_count(service.pid());
  ASSERT_GE(held, count);
  subscribers.clear();

  EXPECT_TRUE(support::eventually([&] { return gauge() == 0.0; }))
      << gauge().value_or(-1) << " subscribers still counted";
  EXPECT_TRUE(support::eventually([&] {
    return support::open_fd_count(service.pid()) <= held - count;
  })) << support::open_fd_count(service.pid())
      << " open, " << held << " with the subscribers";
  EXPECT_EQ(service.stop(SIGTERM), 0) << service.log();
}

}  // namespace
}  // namespace tidemark::translator
