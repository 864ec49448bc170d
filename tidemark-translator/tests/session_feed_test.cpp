// The session feed against a real bus and a history held in memory: replay
// from a cursor and the hand-over to the bus with a publisher at full speed
// on another thread, a subscriber that falls behind a tiny bus (with the log
// it crosses to the log and back without loss; without one it gets lag gap
// notices covering exactly what it missed), retention and log-write gaps,
// the cursor checks, and filters during replay and changed mid-stream.
#include "session_feed.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "metrics.hpp"
#include "session_request.hpp"
#include "support/memory_history.hpp"
#include "support/session_events.hpp"

namespace tidemark::translator {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using testing::memory_history;

constexpr std::int64_t t0 = 1'700'000'000'000'000;

// Message i's time; its events have the indices below (some messages miss
// index 1, as if the service-wide filter had dropped it).
std::int64_t time_of(int i) { return t0 + 10 * static_cast<std::int64_t>(i); }
std::vector<std::uint32_t> indices_of(int i) {
  if (i % 4 == 3) return {0, 2};
  std::vector<std::uint32_t> out;
  for (std::uint32_t k = 0; k <= static_cast<std::uint32_t>(i % 3); ++k) out.push_back(k);
  return out;
}

// Index 0 is a commit, 1 an account event, 2 an identity event; the DID
// names the index, so a received frame tells its position.
ipc::StreamEvent event_at(std::int64_t time, std::uint32_t index) {
  const std::string did = "did:plc:" + std::to_string(index);
  switch (index % 3) {
    case 0:
      return testing::commit_event(did, time % 20 == 0 ? "app.test.even" : "app.test.odd", time);
    case 1:
      return testing::account_event(did, time);
    default:
      return testing::identity_event(did, time);
  }
}

// The bus, the published position and the history, with the publisher's
// steps in the order the service takes them.
struct world {
  explicit world(std::size_t bus_capacity) {
    auto [sender, first] = EventBus::create(bus_capacity);
    tx.emplace(std::move(sender));
  }

  void publish(int i, bool into_history = true) {
    std::vector<event_frame> frames;
    for (std::uint32_t index : indices_of(i)) {
      const auto ev = event_at(time_of(i), index);
      frames.push_back(testing::frame_at(ev, index));
      if (into_history) history.add(frames.back().position(), std::string(frames.back().wire()));
      all.push_back(frames.back().position());
    }
    published->about_to_publish(frames.front().position(), frames.back().position());
    tx->publish_all(frames);
  }

  std::optional<EventBus::sender> tx;
  std::shared_ptr<published_position> published = std::make_shared<published_position>();
  memory_history history;
  std::vector<event_position> all;  // every position published, in order
};

struct notice {
  std::string kind;
  std::int64_t from = 0;
  std::int64_t to = 0;
  std::string reason;
  std::string message;
  std::size_t after = 0;  // events received before it
};

struct received {
  std::vector<event_position> events;
  std::vector<notice> notices;
  bool closed = false;
  bool interrupted = false;

  void take(std::string_view frame) {
    const auto value = json::parse(testing::text_of(frame));
    const auto& o = value.as_object();
    const std::string kind(o.at("kind").as_string());
    if (kind == "gap" || kind == "live" || kind == "error") {
      notice n;
      n.kind = kind;
      if (kind == "gap") {
        n.from = o.at("from").as_int64();
        n.to = o.at("to").as_int64();
        n.reason = o.at("reason").as_string();
      }
      if (kind == "error") n.message = o.at("message").as_string();
      n.after = events.size();
      notices.push_back(n);
      return;
    }
    const std::string did(o.at("did").as_string());
    events.push_back({o.at("time_us").as_int64(),
                      static_cast<std::uint32_t>(std::stoul(did.substr(did.rfind(':') + 1)))});
  }

  std::size_t count(std::string_view kind) const {
    return static_cast<std::size_t>(std::count_if(
        notices.begin(), notices.end(), [&](const notice& n) { return n.kind == kind; }));
  }
};

// Runs `feed` until `done` holds after a batch, the feed closes or a
// watchdog (there only so that a fault fails instead of hanging) gives up.
// `pause` after each batch makes a slow subscriber.
void collect(asio::io_context& io, session_feed& feed, received& out,
             const std::function<bool(const received&)>& done,
             std::chrono::microseconds pause = {}) {
  asio::steady_timer watchdog(io, std::chrono::seconds(120));
  watchdog.async_wait([&](boost::system::error_code ec) {
    if (!ec) feed.interrupt();
  });
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        session_batch batch;
        while (!done(out)) {
          if (!co_await feed.next(batch)) {
            out.interrupted = true;
            break;
          }
          for (const auto& piece : batch.pieces) out.take(bytes_of(piece));
          if (batch.last) {
            out.closed = true;
            break;
          }
          if (pause.count() > 0) std::this_thread::sleep_for(pause);
        }
        watchdog.cancel();
      },
      asio::detached);
  io.restart();
  io.run();
}

std::int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

session_feed subscribe(world& w, const event_history* log, std::optional<std::int64_t> cursor,
                       subscription_filter filter = {}) {
  auto rx = w.tx->subscribe();
  return session_feed(std::move(rx), w.published->newest(), log, w.published, std::move(filter),
                      cursor, now_us());
}

std::vector<event_position> from_time(const std::vector<event_position>& all, std::int64_t t) {
  std::vector<event_position> out;
  for (auto p : all) {
    if (p.time_us >= t) out.push_back(p);
  }
  return out;
}

// A publisher at full speed on a thread of its own, and the log settling
// behind it on another.
struct live_traffic {
  live_traffic(world& w, int first, int end) : w_(w) {
    publisher_ = std::thread([this, first, end] {
      for (int i = first; i < end; ++i) w_.publish(i);
      published_all_ = true;
    });
    settler_ = std::thread([this] {
      while (!published_all_) {
        if (auto newest = w_.published->newest()) w_.history.settle_through(*newest);
        std::this_thread::sleep_for(std::chrono::microseconds(300));
      }
      w_.history.settle_through(*w_.published->newest());
    });
  }
  ~live_traffic() {
    publisher_.join();
    settler_.join();
  }

 private:
  world& w_;
  std::atomic<bool> published_all_{false};
  std::thread publisher_;
  std::thread settler_;
};

// The hand-over, with and without a subscriber slower than a tiny bus: each
// event from the cursor on exactly once, in order, no gap, then one `live`.
TEST(SessionFeed, ReplayHandsOverToLiveExactlyOnceWithAPublisherAtFullSpeed) {
  struct row {
    const char* name;
    std::size_t bus_capacity;
    std::chrono::microseconds pause;
  };
  const row rows[] = {
      {"a bus that holds everything", 1 << 16, {}},
      {"a bus of 8 and a slow subscriber", 8, std::chrono::microseconds(200)},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    world w(r.bus_capacity);
    for (int i = 0; i < 2000; ++i) w.publish(i);
    w.history.settle_through(w.all.back());
    const std::size_t before = w.all.size();
    const std::uint64_t replayed_before = metrics::session_socket().events_replayed.value();

    asio::io_context io;
    // A message published between the subscription and the reading of the
    // position reaches both the receiver and the replay.
    auto rx = w.tx->subscribe();
    w.publish(2000);
    session_feed feed(std::move(rx), w.published->newest(), &w.history, w.published, {},
                      time_of(500), now_us());
    received got;
    {
      live_traffic traffic(w, 2001, 12000);
      const event_position last{time_of(11999), indices_of(11999).back()};
      collect(io, feed, got, [&](const received& g) { return !g.events.empty() && g.events.back() == last; },
              r.pause);
    }
    // One more, so that anything sent twice near the end shows before it.
    w.publish(12000);
    w.history.settle_through(w.all.back());
    collect(io, feed, got, [&](const received& g) { return g.events.back().time_us == time_of(12000); });
    ASSERT_FALSE(got.interrupted || got.closed);
    EXPECT_EQ(got.events, from_time(w.all, time_of(500)));
    ASSERT_EQ(got.count("live"), 1u);
    EXPECT_EQ(got.notices.size(), 1u);
    // The live notice follows at least everything published before the
    // subscription.
    EXPECT_GE(got.notices[0].after, from_time(std::vector(w.all.begin(), w.all.begin() + before),
                                              time_of(500)).size());
    if (r.bus_capacity == 8) {
      // The subscriber fell behind the bus and went on from the log.
      EXPECT_GT(metrics::session_socket().events_replayed.value() - replayed_before,
                from_time(std::vector(w.all.begin(), w.all.begin() + before), time_of(500)).size());
    }
  }
}

// Without a log, falling behind the bus loses events, and every one of them
// lies in a lag gap notice sent before the next event received.
TEST(SessionFeed, WithoutALogLossesComeWithLagGapsCoveringThem) {
  world w(8);
  for (int i = 0; i < 10; ++i) w.publish(i, false);
  const auto start = *w.published->newest();
  asio::io_context io;
  auto feed = subscribe(w, nullptr, std::nullopt);
  const std::uint64_t lag_before = metrics::session_socket().gap_notices.with_label("lag").value();
  received got;
  {
    std::thread publisher([&] {
      for (int i = 10; i < 5000; ++i) w.publish(i, false);
    });
    const event_position last{time_of(4999), indices_of(4999).back()};
    collect(io, feed, got, [&](const received& g) { return !g.events.empty() && g.events.back() == last; },
            std::chrono::microseconds(200));
    publisher.join();
  }
  ASSERT_FALSE(got.interrupted || got.closed);
  ASSERT_GE(got.notices.size(), 2u);
  EXPECT_EQ(got.notices[0].kind, "live");
  EXPECT_EQ(got.notices[0].after, 0u);
  EXPECT_GE(got.count("gap"), 1u);
  EXPECT_EQ(metrics::session_socket().gap_notices.with_label("lag").value() - lag_before,
            got.count("gap"));

  // Walk the published events after the subscription beside what arrived.
  std::vector<event_position> expected;
  for (auto p : w.all) {
    if (p > start) expected.push_back(p);
  }
  std::size_t next_received = 0;
  for (auto p : expected) {
    if (next_received < got.events.size() && got.events[next_received] == p) {
      ++next_received;
      continue;
    }
    ASSERT_TRUE(next_received < got.events.size()) << "lost after the last event received";
    // Lost: a gap notice sent right before the next event received covers it.
    const bool covered = std::any_of(got.notices.begin(), got.notices.end(), [&](const notice& n) {
      return n.kind == "gap" && n.reason == "lag" && n.after == next_received &&
             n.from <= p.time_us && p.time_us <= n.to;
    });
    ASSERT_TRUE(covered) << "lost without notice: " << p.time_us << "/" << p.index;
  }
  EXPECT_EQ(next_received, got.events.size()) << "received events out of order or not published";
}

std::string transcript_of(const received& got) {
  std::string out;
  std::size_t e = 0;
  const auto events_until = [&](std::size_t n) {
    for (; e < n; ++e) {
      out += std::to_string((got.events[e].time_us - t0) / 10) + "." +
             std::to_string(got.events[e].index) + " ";
    }
  };
  for (const auto& n : got.notices) {
    events_until(n.after);
    out += n.kind;
    if (n.kind == "gap") {
      out += "(" + n.reason + " " + std::to_string((n.from - t0) / 10) + "-" +
             std::to_string((n.to - t0) / 10) + ")";
    }
    out += n.kind == "error" ? "(" + n.message + ") " : " ";
  }
  events_until(got.events.size());
  return out;
}

// Retention and a range the log could not write, each named in a gap
// notice where it falls; a few failed reads change nothing.
TEST(SessionFeed, RetentionAndLogWriteGapsAreNoticedInPlace) {
  world w(64);
  for (int i = 0; i < 12; ++i) {
    if (i == 7 || i == 8) {
      w.publish(i);
      w.history.lose({time_of(i), 0}, {time_of(i), 2});
    } else {
      w.publish(i);
    }
  }
  w.history.settle_through(w.all.back());
  w.history.trim_before({time_of(3), 0});
  w.history.fail_next_reads(3);

  asio::io_context io;
  auto feed = subscribe(w, &w.history, time_of(1));
  received got;
  collect(io, feed, got, [](const received& g) { return g.count("live") == 1; });
  EXPECT_EQ(transcript_of(got),
            "gap(retention 1-3) 3.0 3.2 4.0 4.1 5.0 5.1 5.2 6.0 gap(log_write 7-7) "
            "gap(log_write 8-8) 9.0 10.0 10.1 11.0 11.2 live ");

  // Then live, from the bus.
  w.publish(12);
  collect(io, feed, got, [](const received& g) { return g.events.back().time_us == time_of(12); });
  EXPECT_EQ(got.events.back(), (event_position{time_of(12), 0}));
}

// A live subscriber that joined before anything was published and fell
// behind the bus before its first event goes on from the log: it misses
// nothing, and hears of a retention gap only when retention really dropped
// events it wanted.
TEST(SessionFeed, ALiveSubscriberFromTheStartLaggingBeforeItsFirstEvent) {
  struct row {
    const char* name;
    int trimmed;  // messages retention drops before the subscriber reads
  };
  const row rows[] = {
      {"the log holds everything", 0},
      {"retention dropped the first messages", 5},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    world w(8);
    asio::io_context io;
    auto feed = subscribe(w, &w.history, std::nullopt);
    received got;
    collect(io, feed, got, [](const received& g) { return g.count("live") == 1; });
    for (int i = 0; i < 40; ++i) w.publish(i);
    w.history.settle_through(w.all.back());
    if (r.trimmed > 0) w.history.trim_before({time_of(r.trimmed), 0});
    collect(io, feed, got, [&](const received& g) {
      return !g.events.empty() && g.events.back() == w.all.back();
    });
    ASSERT_FALSE(got.interrupted || got.closed) << transcript_of(got);
    EXPECT_EQ(got.events, from_time(w.all, time_of(r.trimmed)));
    // `live` comes at once, before anything was published.
    ASSERT_EQ(got.count("live"), 1u);
    EXPECT_EQ(got.notices[0].kind, "live");
    ASSERT_EQ(got.count("gap"), r.trimmed > 0 ? 1u : 0u);
    if (r.trimmed > 0) {
      const notice& gap = got.notices[1];
      EXPECT_EQ(gap.reason, "retention");
      EXPECT_EQ(gap.from, time_of(0));
      EXPECT_EQ(gap.to, time_of(r.trimmed));
      EXPECT_EQ(gap.after, 0u);
    }
  }
}

// Events published before the subscription but not yet settled in the log
// are waited for, read as they settle, and only then comes `live`.
TEST(SessionFeed, ReplayWaitsForTheLogToSettleThroughTheBoundary) {
  world w(64);
  for (int i = 0; i < 10; ++i) w.publish(i);
  w.history.settle_through({time_of(3), 2});
  asio::io_context io;
  auto feed = subscribe(w, &w.history, time_of(3));
  received got;
  collect(io, feed, got, [](const received& g) { return g.events.size() >= 2; });
  EXPECT_EQ(transcript_of(got), "3.0 3.2 ");
  // Nothing more while the log holds nothing more: the feed polls it.
  asio::steady_timer settle(io, std::chrono::milliseconds(30));
  bool settled = false;
  settle.async_wait([&](boost::system::error_code) {
    settled = true;
    w.history.settle_through(w.all.back());
  });
  collect(io, feed, got, [](const received& g) { return g.count("live") == 1; });
  EXPECT_TRUE(settled);
  EXPECT_EQ(transcript_of(got), "3.0 3.2 4.0 4.1 5.0 5.1 5.2 6.0 7.0 7.2 8.0 8.1 8.2 9.0 live ");
}

// The cursor checks when the request arrives.
TEST(SessionFeed, CursorChecks) {
  world w(64);
  for (int i = 0; i < 3; ++i) w.publish(i);
  w.history.settle_through(w.all.back());
  const std::int64_t far_ahead = now_us() + 60'000'000;
  struct row {
    const char* name;
    bool with_log;
    std::optional<std::int64_t> cursor;
    std::string first;
  };
  const row rows[] = {
      {"no cursor: live at once", true, std::nullopt, "live "},
      {"no cursor and no log", false, std::nullopt, "live "},
      {"a cursor without a log", false, t0, "error(no event log configured) "},
      {"a cursor in the future", true, far_ahead,
       "error(cursor " + std::to_string(far_ahead) + " is in the future: the newest time_us is " +
           std::to_string(time_of(2)) + ") "},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    asio::io_context io;
    auto feed = subscribe(w, r.with_log ? &w.history : nullptr, r.cursor);
    received got;
    collect(io, feed, got, [](const received& g) { return !g.notices.empty(); });
    EXPECT_EQ(transcript_of(got), r.first);
    EXPECT_EQ(got.closed, r.first.starts_with("error"));
  }
  // The newest time_us plus one asks for what comes next: nothing to replay.
  EXPECT_FALSE(cursor_in_future(time_of(2) + 1, 0, event_position{time_of(2), 1}));
  EXPECT_TRUE(cursor_in_future(time_of(2) + 2, 0, event_position{time_of(2), 1}));
  EXPECT_FALSE(cursor_in_future(1000, 999, std::nullopt));
  EXPECT_TRUE(cursor_in_future(1001, 999, std::nullopt));
}

// The filter applies to the replay, and a new one to the next event on.
TEST(SessionFeed, FiltersApplyToReplayAndChangeBetweenBatches) {
  world w(64);
  for (int i = 0; i < 8; ++i) w.publish(i);
  w.history.settle_through(w.all.back());
  auto commits = parse_session_request(R"({"kinds":["commit"],"collections":["app.test.even"]})", true);
  ASSERT_TRUE(commits);
  asio::io_context io;
  auto feed = subscribe(w, &w.history, time_of(0), commits->filter());
  received got;
  collect(io, feed, got, [](const received& g) { return g.count("live") == 1; });
  EXPECT_EQ(transcript_of(got), "0.0 2.0 4.0 6.0 live ");

  w.publish(8);
  collect(io, feed, got, [](const received& g) { return g.events.size() == 5; });
  auto accounts = parse_session_request(R"({"dids":["did:plc:1"]})", false);
  ASSERT_TRUE(accounts);
  feed.set_filter(accounts->filter());
  for (int i = 9; i < 14; ++i) w.publish(i);
  collect(io, feed, got, [](const received& g) { return g.events.back().time_us == time_of(13); });
  EXPECT_EQ(transcript_of(got), "0.0 2.0 4.0 6.0 live 8.0 10.1 13.1 ");
}

// Interrupting a feed that waits (on the bus, or for the log to settle)
// ends its wait at once.
TEST(SessionFeed, InterruptEndsAWait) {
  for (bool waiting_for_log : {false, true}) {
    SCOPED_TRACE(waiting_for_log ? "waiting for the log" : "waiting for the bus");
    world w(64);
    for (int i = 0; i < 3; ++i) w.publish(i);
    if (!waiting_for_log) w.history.settle_through(w.all.back());
    asio::io_context io;
    auto feed = subscribe(w, &w.history, time_of(0));
    received got;
    asio::steady_timer later(io, std::chrono::milliseconds(50));
    later.async_wait([&](boost::system::error_code) { feed.interrupt(); });
    collect(io, feed, got, [](const received&) { return false; });
    EXPECT_TRUE(got.interrupted);
    EXPECT_EQ(got.count("live"), waiting_for_log ? 0u : 1u);
  }
}

}  // namespace
}  // namespace tidemark::translator
