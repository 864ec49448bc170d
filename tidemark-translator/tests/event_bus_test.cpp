// Tests of the broadcast bus: capacity rounding, delivery order, lag notices,
// close, value release, wake-ups across threads and cancellation.
#include "event_bus.hpp"

#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

namespace {

namespace asio = boost::asio;
using tidemark::translator::broadcast_bus;
using tidemark::translator::bus_closed;
using tidemark::translator::bus_lagged;
using tidemark::translator::EventBus;
using bus = broadcast_bus<int>;

// What a received outcome was, as text, for compact expectations.
std::string show(const std::optional<bus::received>& r) {
  if (!r) return "empty";
  if (auto v = std::get_if<int>(&*r)) return std::to_string(*v);
  if (auto l = std::get_if<bus_lagged>(&*r)) return "lag " + std::to_string(l->missed);
  return "closed";
}

// Everything the receiver can take without waiting.
std::vector<std::string> drain(bus::receiver& rx) {
  std::vector<std::string> out;
  for (;;) {
    auto r = rx.try_receive();
    out.push_back(show(r));
    if (!r || std::holds_alternative<bus_closed>(*r)) return out;
  }
}

using strings = std::vector<std::string>;

// A value that counts its copies.
struct counted {
  explicit counted(int v) : value(v) {}
  counted(const counted& other) : value(other.value) { ++copies; }
  counted(counted&&) = default;
  counted& operator=(const counted&) = delete;
  int value;
  static inline int copies = 0;
};

TEST(EventBus, CapacityIsRoundedUpToAPowerOfTwo) {
  using tidemark::translator::detail::bus_slot_count;
  const std::pair<std::size_t, std::size_t> rows[] = {
      {1, 1},         {2, 2},
      {3, 4},         {4, 4},
      {5, 8},         {1000, 1024},
      {10000, 16384}, {std::numeric_limits<std::size_t>::max() >> 1, std::size_t{1} << 63},
  };
  for (auto [requested, slots] : rows) {
    SCOPED_TRACE(requested);
    EXPECT_EQ(bus_slot_count(requested), slots);
  }
  EXPECT_THROW(bus::create(0), std::invalid_argument);
  EXPECT_THROW(bus::create((std::numeric_limits<std::size_t>::max() >> 1) + 1),
               std::invalid_argument);
}

TEST(EventBus, WithoutReceiversTheValueIsHandedBack) {
  auto [tx, first] = bus::create(4);
  { auto drop = std::move(first); }
  auto r = tx.publish(1);
  EXPECT_EQ(r.receivers, 0u);
  ASSERT_TRUE(r.unsent.has_value());
  EXPECT_EQ(*r.unsent, 1);

  // A later receiver sees only what is published after it subscribed.
  auto rx = tx.subscribe();
  EXPECT_EQ(drain(rx), strings{"empty"});
  EXPECT_EQ(tx.publish(2).receivers, 1u);
  EXPECT_EQ(drain(rx), (strings{"2", "empty"}));
}

TEST(EventBus, LaggingReceiverIsToldHowManyItLostThenResumesAtTheOldest) {
  for (std::size_t capacity : {3u, 4u}) {
    SCOPED_TRACE(capacity);
    auto [tx, rx] = bus::create(capacity);
    for (int i = 1; i <= 10; ++i) tx.publish(i);
    EXPECT_EQ(drain(rx), (strings{"lag 6", "7", "8", "9", "10", "empty"}));
    // After catching up the receiver goes on normally.
    tx.publish(11);
    EXPECT_EQ(drain(rx), (strings{"11", "empty"}));
  }
}

TEST(EventBus, LagCountsAcrossSeveralLapsAndLagsAgainWhenOverwrittenMeanwhile) {
  auto [tx, rx] = bus::create(2);
  for (int i = 1; i <= 9; ++i) tx.publish(i);
  EXPECT_EQ(show(rx.try_receive()), "lag 7");
  // The oldest held value is overwritten before it is taken.
  tx.publish(10);
  tx.publish(11);
  EXPECT_EQ(drain(rx), (strings{"lag 2", "10", "11", "empty"}));
}

TEST(EventBus, EveryReceiverGetsEveryValueInOrder) {
  auto [tx, a] = bus::create(8);
  auto b = tx.subscribe();
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(tx.publish(i).receivers, 2u);
  EXPECT_EQ(drain(a), (strings{"1", "2", "3", "empty"}));
  tx.publish(4);
  EXPECT_EQ(drain(b), (strings{"1", "2", "3", "4", "empty"}));
  EXPECT_EQ(drain(a), (strings{"4", "empty"}));
}

TEST(EventBus, ClosesAfterTheLastSenderAndEverythingTaken) {
  auto [tx, rx] = bus::create(4);
  auto copy = tx;
  tx.publish(1);
  { auto gone = std::move(tx); }
  EXPECT_EQ(drain(rx), (strings{"1", "empty"}));  // one handle is left
  copy.publish(2);
  { auto gone = std::move(copy); }
  EXPECT_EQ(drain(rx), (strings{"2", "closed"}));
  EXPECT_EQ(show(rx.try_receive()), "closed");
}

// The in-place receive hands the held value to the visitor without a copy; a
// visitor that throws leaves the value to be taken again.
TEST(EventBus, InPlaceReceiveVisitsTheHeldValue) {
  auto [tx, rx] = broadcast_bus<counted>::create(4);
  tx.publish(counted(5));
  tx.publish(counted(6));
  counted::copies = 0;
  int seen = 0;
  auto r = rx.try_receive_in_place([&](const counted& c) { seen = c.value; });
  ASSERT_TRUE(r && std::holds_alternative<tidemark::translator::bus_taken>(*r));
  EXPECT_EQ(seen, 5);
  EXPECT_EQ(counted::copies, 0);
  EXPECT_THROW(rx.try_receive_in_place([](const counted&) { throw std::runtime_error("no"); }),
               std::runtime_error);
  auto again = rx.try_receive();
  ASSERT_TRUE(again && std::holds_alternative<counted>(*again));
  EXPECT_EQ(std::get<counted>(*again).value, 6);
  EXPECT_FALSE(rx.try_receive_in_place([](const counted&) {}));
}

// A held value goes when every receiver counted at publish has taken it or
// has left, so slow memory release never waits for a full lap.
TEST(EventBus, ValueIsReleasedOnceEveryReceiverTookItOrLeft) {
  auto [tx, a] = broadcast_bus<std::shared_ptr<int>>::create(4);
  auto b = tx.subscribe();
  auto value = std::make_shared<int>(7);
  std::weak_ptr<int> watch = value;
  tx.publish(std::move(value));
  { auto r = a.try_receive(); }
  EXPECT_FALSE(watch.expired());  // b has not taken it
  { auto leaving = std::move(b); }
  EXPECT_TRUE(watch.expired());
}

// A receiver waiting in a coroutine is woken by publishes from another thread
// and by the close.
TEST(EventBus, WaitingReceiverIsWokenFromAnotherThread) {
  asio::io_context io;
  auto [tx, rx] = bus::create(16);
  auto fut = asio::co_spawn(
      io,
      [&rx]() -> asio::awaitable<strings> {
        strings got;
        for (;;) {
          auto r = co_await rx.receive();
          got.push_back(show(r));
          if (std::holds_alternative<bus_closed>(r)) co_return got;
        }
      },
      asio::use_future);
  std::thread consumer([&io] { io.run(); });
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 1; i <= 5; ++i) {
      tx.publish(i);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  producer.join();
  EXPECT_EQ(fut.get(), (strings{"1", "2", "3", "4", "5", "closed"}));
  consumer.join();
}

// Cancelling a waiting receive leaves the receiver usable: it still gets the
// next value, and the bus does not try to wake it meanwhile.
TEST(EventBus, CancelledReceiveLeavesTheReceiverUsable) {
  asio::io_context io;
  auto [tx, rx] = bus::create(4);
  asio::cancellation_signal cancel;
  std::exception_ptr error;
  asio::co_spawn(io, rx.receive(),
                 asio::bind_cancellation_slot(
                     cancel.slot(), [&](std::exception_ptr e, bus::received) { error = e; }));
  io.poll();
  cancel.emit(asio::cancellation_type::terminal);
  io.poll();
  ASSERT_TRUE(error);
  tx.publish(3);
  EXPECT_EQ(drain(rx), (strings{"3", "empty"}));
}

// Many receivers on a multi-threaded runtime while one thread publishes: each
// sees a strictly increasing sequence, and what it took plus what it was told
// it missed adds up to everything published.
TEST(EventBus, ConcurrentPublishAndReceive) {
  constexpr int receivers = 4;
  constexpr int published = 20000;
  asio::thread_pool pool(2);
  auto [tx, first] = bus::create(64);
  { auto drop = std::move(first); }
  std::vector<bus::receiver> rxs;
  for (int i = 0; i < receivers; ++i) rxs.push_back(tx.subscribe());

  struct tally {
    std::uint64_t taken = 0, missed = 0;
    bool ordered = true;
  };
  std::vector<std::future<tally>> results;
  for (auto& rx : rxs) {
    results.push_back(asio::co_spawn(
        pool,
        [&rx]() -> asio::awaitable<tally> {
          tally t;
          int last = 0;
          for (;;) {
            auto r = co_await rx.receive();
            if (auto v = std::get_if<int>(&r)) {
              t.ordered = t.ordered && *v > last;
              last = *v;
              ++t.taken;
            } else if (auto l = std::get_if<bus_lagged>(&r)) {
              t.missed += l->missed;
            } else {
              co_return t;
            }
          }
        },
        asio::use_future));
  }
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 1; i <= published; ++i) tx.publish(i);
  });
  producer.join();
  for (auto& f : results) {
    auto t = f.get();
    EXPECT_TRUE(t.ordered);
    EXPECT_EQ(t.taken + t.missed, static_cast<std::uint64_t>(published));
  }
  pool.join();
}

TEST(EventBus, CarriesStreamEvents) {
  auto [tx, rx] = EventBus::create(1);
  tidemark::ipc::StreamEvent ev;
  ev.did = "did:plc:abc";
  ev.kind = tidemark::ipc::EventKind::Account;
  ev.account = tidemark::ipc::EventAccount{
      .seq = 1, .did = "did:plc:abc", .time = "t", .status = std::nullopt};
  tx.publish(ev);
  auto r = rx.try_receive();
  ASSERT_TRUE(r && std::holds_alternative<tidemark::ipc::StreamEvent>(*r));
  EXPECT_EQ(std::get<tidemark::ipc::StreamEvent>(*r), ev);
}

}  // namespace
