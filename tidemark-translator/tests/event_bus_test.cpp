// Tests of the broadcast bus: capacity rounding and ring sizing, delivery
// order, lag notices by capacity and by byte budget, batches published at
// once, close, value release, wake-ups across threads, receivers that hold
// up nothing, and cancellation.
#include "event_bus.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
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

#include "support/event_bus_testing.hpp"

namespace {

namespace asio = boost::asio;
using tidemark::translator::broadcast_bus;
using tidemark::translator::bus_allocation_error;
using tidemark::translator::bus_closed;
using tidemark::translator::bus_lagged;
using tidemark::translator::event_frame;
using tidemark::translator::event_frame_weight;
using tidemark::translator::EventBus;
using tidemark::translator::testing::publish;
using tidemark::translator::testing::receive;
using tidemark::translator::testing::received;
using tidemark::translator::testing::try_receive;
using bus = broadcast_bus<int>;

// A value with a stated weight, counting how many are alive so a test can see
// that dropped values are really gone.
struct parcel {
  parcel(int i, std::uint64_t w) : id(i), weight(w) { ++alive; }
  parcel(const parcel& other) : id(other.id), weight(other.weight) { ++alive; }
  ~parcel() { --alive; }
  parcel& operator=(const parcel&) = delete;
  int id;
  std::uint64_t weight;
  static inline std::atomic<int> alive{0};
};
struct parcel_weight {
  static constexpr std::uint64_t minimum = 1;
  std::uint64_t operator()(const parcel& p) const noexcept { return p.weight; }
};
using parcel_bus = broadcast_bus<parcel, parcel_weight>;

std::string show(const std::optional<received<parcel>>& r) {
  if (!r) return "empty";
  if (auto v = std::get_if<parcel>(&*r)) return std::to_string(v->id);
  if (auto l = std::get_if<bus_lagged>(&*r)) return "lag " + std::to_string(l->missed);
  return "closed";
}

// What a received outcome was, as text, for compact expectations.
std::string show(const std::optional<received<int>>& r) {
  if (!r) return "empty";
  if (auto v = std::get_if<int>(&*r)) return std::to_string(*v);
  if (auto l = std::get_if<bus_lagged>(&*r)) return "lag " + std::to_string(l->missed);
  return "closed";
}

// Everything the receiver can take without waiting.
template <typename Receiver>
std::vector<std::string> drain(Receiver& rx) {
  std::vector<std::string> out;
  for (;;) {
    auto r = try_receive(rx);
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

// The ring holds no more slots than the byte budget can fill: what costs
// memory is what the budget allows, not the capacity asked for.
TEST(EventBus, RingIsSizedByWhatTheBudgetCanHold) {
  using tidemark::translator::detail::bus_ring_size;
  constexpr std::uint64_t no_limit = std::numeric_limits<std::uint64_t>::max();
  struct row {
    std::size_t capacity;
    std::uint64_t budget, min_weight;
    std::size_t slots;
  } const rows[] = {
      {16, no_limit, 1, 16},  // the capacity binds
      {16, 100, 10, 16},      // room for 10 values: 16 slots
      {1024, 100, 10, 16},    // room for 10 values: 16 slots, not 1024
      {1024, 160, 10, 16},    // room for exactly 16
      {1024, 170, 10, 32},    // room for 17: 32 slots
      {1024, 5, 10, 1},       // one value alone, however heavy
      {1, no_limit, 1, 1},    // the smallest bus
      {std::size_t{1} << 24, 256ull << 20, 488, std::size_t{1} << 20},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(::testing::Message() << r.capacity << " " << r.budget << " " << r.min_weight);
    EXPECT_EQ(bus_ring_size(r.capacity, r.budget, r.min_weight), r.slots);
  }
  auto [tx, rx] = parcel_bus::create(1000, 100);
  EXPECT_EQ(tx.capacity(), 1024u);
  EXPECT_EQ(tx.slot_count(), 128u);  // at most 100 values of weight 1
}

// Slots the system cannot give are an error naming the count, not a crash.
TEST(EventBus, RingThatCannotBeAllocatedIsAnError) {
  const std::size_t huge = std::size_t{1} << 62;
  try {
    bus::create(huge, std::numeric_limits<std::uint64_t>::max());
    FAIL() << "created";
  } catch (const bus_allocation_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "cannot allocate 4611686018427387904 event slots of 32 bytes: out of memory");
  }
}

// The byte budget: a publish that would make the values held weigh more than
// the budget drops the oldest first, and a receiver behind them gets the same
// lag notice as for the capacity. A batch published at once is bounded as if
// its values came one after another. Script: "+w" publishes the next value
// (ids count from 1) weighing w, "*w,w,.." publishes the next values
// weighing w each in one batch, "?" receives one; the receiver is then
// drained.
TEST(EventBus, ByteBudgetDropsTheOldestAndLagsLikeTheCapacity) {
  struct row {
    const char* name;
    std::size_t capacity;
    std::uint64_t budget;
    const char* script;
    strings received;
  } const rows[] = {
      {"all fit", 8, 100, "+30 +30 +40", {"1", "2", "3", "empty"}},
      {"oldest dropped to fit", 8, 100, "+40 +40 +40", {"lag 1", "2", "3", "empty"}},
      {"several dropped for a heavy one", 8, 100, "+30 +30 +30 +90", {"lag 3", "4", "empty"}},
      {"heavier than the budget is held alone", 8, 100, "+10 +10 +150", {"lag 2", "3", "empty"}},
      {"and is dropped by the next", 8, 100, "+10 +150 +10", {"lag 2", "3", "empty"}},
      {"the budget binds before the capacity",
       16,
       50,
       "+10 +10 +10 +10 +10 +10 +10 +10",
       {"lag 3", "4", "5", "6", "7", "8", "empty"}},
      {"the capacity binds before the budget",
       4,
       1000,
       "+10 +10 +10 +10 +10 +10",
       {"lag 2", "3", "4", "5", "6", "empty"}},
      {"values taken no longer count", 8, 100, "+60 ? +60 ? +60", {"1", "2", "3", "empty"}},
      {"a lag notice, then the budget again",
       8,
       100,
       "+60 +60 ? ? +60 +60",
       {"lag 1", "2", "lag 1", "4", "empty"}},
      {"a batch that fits", 8, 100, "+10 *20,30,40", {"1", "2", "3", "4", "empty"}},
      {"a batch drops the oldest to fit", 8, 100, "+40 *40,40,40", {"lag 2", "3", "4", "empty"}},
      {"a batch beyond the capacity",
       4,
       1000,
       "*10,10,10,10,10,10",
       {"lag 2", "3", "4", "5", "6", "empty"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto [tx, rx] = parcel_bus::create(r.capacity, r.budget);
    strings got;
    int id = 0;
    std::istringstream script(r.script);
    for (std::string step; script >> step;) {
      if (step == "?") {
        got.push_back(show(try_receive(rx)));
      } else if (step[0] == '*') {
        std::vector<parcel> batch;
        std::istringstream weights(step.substr(1));
        for (std::string w; std::getline(weights, w, ',');)
          batch.emplace_back(++id, std::stoull(w));
        EXPECT_EQ(tx.publish_all(batch), 1u);
      } else {
        publish(tx, parcel(++id, std::stoull(step.substr(1))));
      }
    }
    for (auto& s : drain(rx)) got.push_back(s);
    EXPECT_EQ(got, r.received);
  }
}

// What the budget drops is really let go, so a receiver that never takes
// anything pins at most the budget; its leaving releases the rest.
TEST(EventBus, StuckReceiverPinsNoMoreThanTheBudget) {
  ASSERT_EQ(parcel::alive, 0);
  {
    auto [tx, stuck] = parcel_bus::create(1024, 1000);
    auto quick = tx.subscribe();
    for (int i = 1; i <= 500; ++i) {
      publish(tx, parcel(i, 100));
      ASSERT_EQ(show(try_receive(quick)), std::to_string(i));
      EXPECT_LE(parcel::alive, 10);
    }
    EXPECT_EQ(parcel::alive, 10);
    EXPECT_EQ(show(try_receive(stuck)), "lag 490");
    { auto leaving = std::move(stuck); }
    EXPECT_EQ(parcel::alive, 0);
  }
  EXPECT_EQ(parcel::alive, 0);
}

TEST(EventBus, WithoutReceiversTheValueIsHandedBack) {
  auto [tx, first] = bus::create(4);
  { auto drop = std::move(first); }
  auto r = publish(tx, 1);
  EXPECT_EQ(r.receivers, 0u);
  ASSERT_TRUE(r.unsent.has_value());
  EXPECT_EQ(*r.unsent, 1);

  // A later receiver sees only what is published after it subscribed.
  auto rx = tx.subscribe();
  EXPECT_EQ(drain(rx), strings{"empty"});
  EXPECT_EQ(publish(tx, 2).receivers, 1u);
  EXPECT_EQ(drain(rx), (strings{"2", "empty"}));

  // A batch: without receivers nothing is stored, and an empty batch stores
  // nothing either.
  { auto leaving = std::move(rx); }
  std::vector<int> batch{3, 4};
  EXPECT_EQ(tx.publish_all(batch), 0u);
  auto later = tx.subscribe();
  std::vector<int> none;
  EXPECT_EQ(tx.publish_all(none), 0u);
  EXPECT_EQ(drain(later), strings{"empty"});
}

// Dropped batch values are destroyed, not leaked, both when no receiver is
// there and when the bounds let them go.
TEST(EventBus, BatchValuesAreReleased) {
  ASSERT_EQ(parcel::alive, 0);
  {
    auto [tx, first] = parcel_bus::create(2);
    { auto drop = std::move(first); }
    std::vector<parcel> batch{parcel(1, 1), parcel(2, 1)};
    EXPECT_EQ(tx.publish_all(batch), 0u);
    batch.clear();
    EXPECT_EQ(parcel::alive, 0);
    auto rx = tx.subscribe();
    for (int i = 1; i <= 5; ++i) batch.emplace_back(i, 1);
    EXPECT_EQ(tx.publish_all(batch), 1u);
    batch.clear();
    EXPECT_EQ(parcel::alive, 2);
  }
  EXPECT_EQ(parcel::alive, 0);
}

TEST(EventBus, LaggingReceiverIsToldHowManyItLostThenResumesAtTheOldest) {
  for (std::size_t capacity : {3u, 4u}) {
    SCOPED_TRACE(capacity);
    auto [tx, rx] = bus::create(capacity);
    for (int i = 1; i <= 10; ++i) publish(tx, i);
    EXPECT_EQ(drain(rx), (strings{"lag 6", "7", "8", "9", "10", "empty"}));
    // After catching up the receiver goes on normally.
    publish(tx, 11);
    EXPECT_EQ(drain(rx), (strings{"11", "empty"}));
  }
}

TEST(EventBus, LagCountsAcrossSeveralLapsAndLagsAgainWhenOverwrittenMeanwhile) {
  auto [tx, rx] = bus::create(2);
  for (int i = 1; i <= 9; ++i) publish(tx, i);
  EXPECT_EQ(show(try_receive(rx)), "lag 7");
  // The oldest held value is overwritten before it is taken.
  publish(tx, 10);
  publish(tx, 11);
  EXPECT_EQ(drain(rx), (strings{"lag 2", "10", "11", "empty"}));
}

TEST(EventBus, EveryReceiverGetsEveryValueInOrder) {
  auto [tx, a] = bus::create(8);
  auto b = tx.subscribe();
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(publish(tx, i).receivers, 2u);
  EXPECT_EQ(drain(a), (strings{"1", "2", "3", "empty"}));
  publish(tx, 4);
  EXPECT_EQ(drain(b), (strings{"1", "2", "3", "4", "empty"}));
  EXPECT_EQ(drain(a), (strings{"4", "empty"}));
}

TEST(EventBus, ClosesAfterTheLastSenderAndEverythingTaken) {
  auto [tx, rx] = bus::create(4);
  auto copy = tx;
  publish(tx, 1);
  { auto gone = std::move(tx); }
  EXPECT_EQ(drain(rx), (strings{"1", "empty"}));  // one handle is left
  publish(copy, 2);
  { auto gone = std::move(copy); }
  EXPECT_EQ(drain(rx), (strings{"2", "closed"}));
  EXPECT_EQ(show(try_receive(rx)), "closed");
}

// The in-place receive hands the held value to the visitor without a copy; a
// visitor that throws leaves the value to be taken again.
TEST(EventBus, InPlaceReceiveVisitsTheHeldValue) {
  auto [tx, rx] = broadcast_bus<counted>::create(4);
  publish(tx, counted(5));
  publish(tx, counted(6));
  counted::copies = 0;
  int seen = 0;
  auto r = rx.try_receive_in_place([&](const counted& c) { seen = c.value; });
  ASSERT_TRUE(r && std::holds_alternative<tidemark::translator::bus_taken>(*r));
  EXPECT_EQ(seen, 5);
  EXPECT_EQ(counted::copies, 0);
  EXPECT_THROW(rx.try_receive_in_place([](const counted&) { throw std::runtime_error("no"); }),
               std::runtime_error);
  auto again = try_receive(rx);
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
  publish(tx, std::move(value));
  { auto r = try_receive(a); }
  EXPECT_FALSE(watch.expired());  // b has not taken it
  { auto leaving = std::move(b); }
  EXPECT_TRUE(watch.expired());
}

// A visitor that takes a held reference may keep it: the value outlives its
// slot, the lap that overwrites it and the bus itself, and goes with the
// last reference.
TEST(EventBus, HeldValueOutlivesTheBus) {
  std::weak_ptr<int> watch;
  std::optional<broadcast_bus<std::shared_ptr<int>>::held> kept;
  {
    auto [tx, rx] = broadcast_bus<std::shared_ptr<int>>::create(1);
    auto value = std::make_shared<int>(7);
    watch = value;
    publish(tx, std::move(value));
    auto r = rx.try_receive_in_place([&kept](broadcast_bus<std::shared_ptr<int>>::held h) noexcept {
      kept.emplace(std::move(h));
    });
    ASSERT_TRUE(r && std::holds_alternative<tidemark::translator::bus_taken>(*r));
    publish(tx, std::make_shared<int>(8));  // overwrites the only slot
  }
  ASSERT_FALSE(watch.expired());
  EXPECT_EQ(***kept, 7);
  kept.reset();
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
          auto r = co_await receive(rx);
          got.push_back(show(r));
          if (std::holds_alternative<bus_closed>(r)) co_return got;
        }
      },
      asio::use_future);
  std::thread consumer([&io] { io.run(); });
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 1; i <= 5; ++i) {
      publish(tx, i);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  producer.join();
  EXPECT_EQ(fut.get(), (strings{"1", "2", "3", "4", "5", "closed"}));
  consumer.join();
}

// A batch published from another thread reaches a waiting receiver whole:
// each wake-up finds one or more complete batches, in order, never part of
// one.
TEST(EventBus, BatchWakesAWaitingReceiverOnceWithAllItsValuesInOrder) {
  constexpr int batches = 200;
  constexpr int per_batch = 5;
  asio::io_context io;
  auto [tx, rx] = bus::create(4096);
  auto fut = asio::co_spawn(
      io,
      [&rx]() -> asio::awaitable<std::vector<std::vector<int>>> {
        std::vector<std::vector<int>> wakes;  // the values each wake-up found
        for (;;) {
          std::vector<int> found;
          auto take = [&found](const int& v) noexcept { found.push_back(v); };
          auto r = co_await rx.receive_in_place(take);
          while (!std::holds_alternative<bus_closed>(r)) {
            auto more = rx.try_receive_in_place(take);
            if (!more) break;
            r = *more;
          }
          if (!found.empty()) wakes.push_back(std::move(found));
          if (std::holds_alternative<bus_closed>(r)) co_return wakes;
        }
      },
      asio::use_future);
  std::thread consumer([&io] { io.run(); });
  std::thread producer([tx = std::move(tx)]() mutable {
    int next = 0;
    for (int b = 0; b < batches; ++b) {
      std::vector<int> batch;
      for (int i = 0; i < per_batch; ++i) batch.push_back(++next);
      EXPECT_EQ(tx.publish_all(batch), 1u);
    }
  });
  producer.join();
  const auto wakes = fut.get();
  consumer.join();
  int expected = 0;
  for (const auto& found : wakes) {
    EXPECT_EQ(found.size() % per_batch, 0u) << "a wake-up found part of a batch";
    for (int v : found) EXPECT_EQ(v, ++expected);
  }
  EXPECT_EQ(expected, batches * per_batch);
}

// A receiver held inside its visitor (a subscriber busy with an event) holds
// no lock: publishing, one value or a batch, goes on and completes beyond the
// capacity meanwhile, and the receiver then hears what it lost. Both kinds
// of visitor: one that cannot throw and one that can.
TEST(EventBus, ReceiverHeldInItsVisitorNeverHoldsUpPublishing) {
  for (const bool nothrow : {true, false}) {
    SCOPED_TRACE(nothrow ? "nothrow visitor" : "visitor that may throw");
    auto [tx, rx] = bus::create(4);
    publish(tx, 1);
    std::promise<void> inside;
    std::promise<void> release;
    auto released = release.get_future().share();
    auto hold = [&inside, released] {
      inside.set_value();
      released.wait();
    };
    std::thread receiving([&] {
      if (nothrow) {
        rx.try_receive_in_place([&hold](const int&) noexcept { hold(); });
      } else {
        rx.try_receive_in_place([&hold](const int&) { hold(); });
      }
    });
    inside.get_future().wait();
    auto publishing = std::async(std::launch::async, [&tx] {
      for (int i = 2; i <= 20; ++i) publish(tx, i);
      std::vector<int> batch{21, 22};
      tx.publish_all(batch);
    });
    const bool completed =
        publishing.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    release.set_value();
    receiving.join();
    publishing.wait();
    ASSERT_TRUE(completed) << "publishing waited for a receiver";
    EXPECT_EQ(drain(rx), (strings{"lag 17", "19", "20", "21", "22", "empty"}));
  }
}

// Cancelling a waiting receive leaves the receiver usable: it still gets the
// next value, and the bus does not try to wake it meanwhile.
TEST(EventBus, CancelledReceiveLeavesTheReceiverUsable) {
  asio::io_context io;
  auto [tx, rx] = bus::create(4);
  asio::cancellation_signal cancel;
  std::exception_ptr error;
  asio::co_spawn(io, receive(rx),
                 asio::bind_cancellation_slot(
                     cancel.slot(), [&](std::exception_ptr e, received<int>) { error = e; }));
  io.poll();
  cancel.emit(asio::cancellation_type::terminal);
  io.poll();
  ASSERT_TRUE(error);
  publish(tx, 3);
  EXPECT_EQ(drain(rx), (strings{"3", "empty"}));
}

// Many receivers on a multi-threaded runtime while one thread publishes, once
// bounded by the capacity and once by the byte budget: each sees a strictly
// increasing sequence, and what it took plus what it was told it missed adds
// up to everything published.
TEST(EventBus, ConcurrentPublishAndReceive) {
  constexpr int receivers = 4;
  constexpr int published = 20000;
  struct bounds {
    std::size_t capacity;
    std::uint64_t budget;
  };
  for (const bounds b : {bounds{64, 1u << 30}, bounds{4096, 300}}) {
    SCOPED_TRACE(b.capacity);
    asio::thread_pool pool(2);
    auto [tx, first] = parcel_bus::create(b.capacity, b.budget);
    { auto drop = std::move(first); }
    std::vector<parcel_bus::receiver> rxs;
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
              auto r = co_await receive(rx);
              if (auto v = std::get_if<parcel>(&r)) {
                t.ordered = t.ordered && v->id > last;
                last = v->id;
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
      for (int i = 1; i <= published; ++i) publish(tx, parcel(i, 1 + i % 16));
    });
    producer.join();
    for (auto& f : results) {
      auto t = f.get();
      EXPECT_TRUE(t.ordered);
      EXPECT_EQ(t.taken + t.missed, static_cast<std::uint64_t>(published));
    }
    pool.join();
  }
  EXPECT_EQ(parcel::alive, 0);
}

tidemark::ipc::StreamEvent post_event(int n, std::size_t text_bytes) {
  tidemark::ipc::StreamEvent ev;
  ev.did = "did:plc:abcdefghijklmnopqrstuvwx";
  ev.kind = tidemark::ipc::EventKind::Commit;
  ev.commit =
      tidemark::ipc::EventCommit{.rev = "3kabcdefghij2",
                                 .operation = tidemark::ipc::CommitOperation::Create,
                                 .collection = "app.bsky.feed.post",
                                 .rkey = std::to_string(n),
                                 .cid = "bafyreib2rxk3rh6kzwq",
                                 .record = tidemark::ipc::record_json::from_canonical_text(
                                     "{\"text\":\"" + std::string(text_bytes, 'a') + "\"}")};
  return ev;
}

// The service's bus carries each event's frame, weighed by its bytes, so big
// events fill the budget after few.
TEST(EventBus, CarriesFramesWeighedByTheirBytes) {
  const auto frame = [](int n, std::size_t text_bytes) {
    return *event_frame::of(post_event(n, text_bytes));
  };
  EXPECT_GE(event_frame_weight{}(frame(1, 0)), sizeof(event_frame));
  EXPECT_EQ(event_frame_weight{}(frame(2, 100000)) - event_frame_weight{}(frame(1, 0)), 100000u);

  auto [tx, rx] = EventBus::create(16, 150000);
  publish(tx, frame(1, 100000));
  publish(tx, frame(2, 100000));
  publish(tx, frame(3, 10));
  auto r = try_receive(rx);
  ASSERT_TRUE(r && std::holds_alternative<bus_lagged>(*r));
  EXPECT_EQ(std::get<bus_lagged>(*r).missed, 1u);
  for (int n : {2, 3}) {
    r = try_receive(rx);
    ASSERT_TRUE(r && std::holds_alternative<event_frame>(*r));
    EXPECT_EQ(std::get<event_frame>(*r).wire(), frame(n, n == 2 ? 100000 : 10).wire());
  }
}

}  // namespace
