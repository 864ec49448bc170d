// The session socket through the real service, with a real event log and
// the replay upstream: resuming from the last time_us handled gets every
// event once across the hand-over from the log to the live bus; filters per
// session match a reference filter, on replay and live; bad requests, a
// silent client and one too many are told why and closed; a later request
// changes the filters at an event boundary; and a subscriber that stops
// reading goes on from the log without a loss.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/service_harness.hpp"
#include "support/session_client.hpp"
#include "support/session_service.hpp"
#include "support/temp_dir.hpp"

namespace tidemark::translator {
namespace {

namespace support = tidemark::translator::testing;
using namespace std::chrono_literals;
using support::session_message;
using support::session_transcript;

class session_socket : public ::testing::Test {
 protected:
  void make_capture(std::uint64_t seed, std::size_t frames) {
    capture_ = support::write_capture(service_.capture_path(), seed, frames);
  }

  std::vector<std::string> expected_texts() const { return support::texts_of(capture_.events); }

  // Fails the test on a notice other than `live`, or a retention gap before
  // any event of a session from cursor 0 (nothing older was ever held).
  static void expect_no_loss(const session_transcript& t) {
    for (const auto& n : t.notices) {
      if (n.kind == "live") continue;
      const bool leading_retention = n.kind == "gap" && n.reason == "retention" && n.from == 0 &&
                                     (t.events.empty() || n.to <= t.events.front().time_us);
      EXPECT_TRUE(leading_retention) << "unexpected notice " << n.text;
    }
  }

  support::temp_dir dir_;
  support::session_service service_{dir_.path()};
  support::capture_stream capture_;
};

// Each connection reads a while, hangs up and comes back with the time_us of
// the last event it handled. The message of that time_us comes again (the
// cursor is at-least-once); the client skips the events of it that it
// handled, and must then see the stream go on exactly where it left it.
TEST_F(session_socket, reconnecting_with_the_last_time_us_gets_every_event_once) {
  make_capture(41, 2500);
  const auto expected = expected_texts();
  service_.write_config();
  auto service = service_.setup.start();
  // Paced, so that most connections hand over to a stream still running.
  auto replay = service_.start_replay({"--rate", "600"});

  std::mt19937 random(1234);
  std::uniform_int_distribution<std::size_t> chunk(100, expected.size() / 5);
  std::vector<session_message> handled;
  std::size_t connections = 0;
  while (handled.size() < expected.size() && connections < 100) {
    ++connections;
    SCOPED_TRACE("connection " + std::to_string(connections));
    const std::int64_t cursor = handled.empty() ? 0 : handled.back().time_us;
    std::size_t overlap = 0;  // events at the cursor's time_us already handled
    for (auto e = handled.rbegin(); e != handled.rend() && e->time_us == cursor; ++e) ++overlap;
    const std::size_t first_new = handled.size();

    auto session = service_.open_session(service, support::cursor_request(cursor));
    session_transcript t;
    const std::size_t want = std::min(expected.size() - handled.size(), chunk(random));
    support::read_session(session, t, overlap + want, /*want_live=*/false);
    ASSERT_GE(t.events.size(), overlap) << service.log();
    for (std::size_t i = 0; i < overlap; ++i) {
      ASSERT_EQ(t.events[i].text, handled[first_new - overlap + i].text)
          << "the message at the cursor must come again, from its first event";
    }
    handled.insert(handled.end(), t.events.begin() + static_cast<std::ptrdiff_t>(overlap),
                   t.events.end());
    if (connections == 1) {
      expect_no_loss(t);
    } else {
      for (const auto& n : t.notices) EXPECT_EQ(n.kind, "live") << n.text;
    }
    ASSERT_LT(first_new, handled.size()) << "a connection made no progress; " << service.log();
  }

  ASSERT_EQ(handled.size(), expected.size()) << service.log();
  EXPECT_EQ(support::texts_of(handled), expected);
  for (std::size_t i = 1; i < handled.size(); ++i) {
    ASSERT_LE(handled[i - 1].time_us, handled[i].time_us) << "at event " << i;
  }
  EXPECT_GE(connections, 5u);
  EXPECT_EQ(service.stop(SIGTERM), 0) << service.log();
}

// A reference of the session filters, written apart from the service's.
struct session_filter {
  std::vector<std::string> collections;  // exact, or "prefix.*"
  std::vector<std::string> dids;
  std::vector<std::string> kinds;

  bool passes(const support::expected_event& e) const {
    const auto in = [](const std::vector<std::string>& list, const std::string& s) {
      return std::find(list.begin(), list.end(), s) != list.end();
    };
    if (!kinds.empty() && !in(kinds, e.kind)) return false;
    if (!dids.empty() && !in(dids, e.did)) return false;
    if (collections.empty() || e.kind != "commit") return true;
    return std::any_of(collections.begin(), collections.end(), [&](const std::string& c) {
      return c.ends_with(".*") ? e.collection.starts_with(c.substr(0, c.size() - 1))
                               : e.collection == c;
    });
  }

  std::string request(std::optional<std::int64_t> cursor) const {
    const auto list = [](const std::vector<std::string>& items) {
      std::string out = "[";
      for (const auto& i : items) out += (out.size() > 1 ? ",\"" : "\"") + i + "\"";
      return out + "]";
    };
    std::string out = "{";
    if (cursor) out += "\"cursor\":" + std::to_string(*cursor) + ",";
    out += "\"collections\":" + list(collections) + ",\"dids\":" + list(dids) +
           ",\"kinds\":" + list(kinds) + "}";
    return out;
  }
};

TEST_F(session_socket, filters_match_a_reference_filter_live_and_replayed) {
  make_capture(43, 1500);
  // The accounts with the most events, so that a DID filter selects a few.
  std::map<std::string, std::size_t> per_did;
  for (const auto& e : capture_.events) ++per_did[e.did];
  std::vector<std::pair<std::size_t, std::string>> busiest;
  for (const auto& [did, n] : per_did) busiest.emplace_back(n, did);
  std::sort(busiest.rbegin(), busiest.rend());
  ASSERT_GE(busiest.size(), 3u);
  const std::vector<std::string> dids = {busiest[0].second, busiest[1].second,
                                         busiest[2].second};

  struct row {
    const char* name;
    session_filter filter;
  };
  const std::vector<row> rows = {
      {"one collection, exact", {{"app.bsky.feed.like"}, {}, {}}},
      {"a prefix and an exact name", {{"app.bsky.graph.*", "app.bsky.feed.post"}, {}, {}}},
      {"accounts, every kind", {{}, dids, {}}},
      {"identity and account events only", {{}, {}, {"identity", "account"}}},
      {"commits of a collection by some accounts",
       {{"app.bsky.feed.*"}, dids, {"commit"}}},
      {"a collection no event has", {{"com.example.none"}, {}, {}}},
  };
  service_.write_config();
  auto service = service_.setup.start();
  // Live: sessions without a cursor are in once they are told `live`.
  std::vector<support::session_client> live;
  for (const auto& r : rows) {
    live.push_back(service_.open_session(service, r.filter.request(std::nullopt)));
    auto first = live.back().next();
    ASSERT_TRUE(first && first->kind == "live") << r.name << "; " << service.log();
  }
  auto replay = service_.start_replay();

  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    SCOPED_TRACE(r.name);
    std::vector<support::expected_event> wanted;
    for (const auto& e : capture_.events)
      if (r.filter.passes(e)) wanted.push_back(e);
    if (std::string_view(r.name) != "a collection no event has") {
      ASSERT_FALSE(wanted.empty());
    }

    session_transcript on_live;
    support::read_session(live[i], on_live, wanted.size(), false, 10s);
    EXPECT_EQ(support::texts_of(on_live.events), support::texts_of(wanted)) << "live";
    EXPECT_TRUE(on_live.notices.empty());
  }
  // Everything is in the log once a session from 0 without filters has it all.
  {
    auto all = service_.open_session(service, support::cursor_request(0));
    session_transcript t;
    support::read_session(all, t, capture_.events.size());
    ASSERT_EQ(support::texts_of(t.events), expected_texts()) << service.log();
  }
  // By then the live sessions were sent all they will get: nothing beyond.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto extra = live[i].next(200ms);
    EXPECT_FALSE(extra.has_value()) << rows[i].name << ": " << extra->text;
  }
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<support::expected_event> wanted;
    for (const auto& e : capture_.events)
      if (r.filter.passes(e)) wanted.push_back(e);
    auto session = service_.open_session(service, r.filter.request(0));
    session_transcript t;
    support::read_session(session, t, wanted.size());
    EXPECT_EQ(support::texts_of(t.events), support::texts_of(wanted)) << "replayed";
    ASSERT_TRUE(t.live_after.has_value()) << service.log();
    EXPECT_EQ(*t.live_after, wanted.size());
    expect_no_loss(t);
  }
  EXPECT_EQ(service.stop(SIGTERM), 0) << service.log();
}

// Reads one connection to its end: it must be one error notice whose
// message contains `names`, then the close.
void expect_refused(support::session_client& session, std::string_view names,
                    const support::child_process& service) {
  std::vector<session_message> seen;
  ASSERT_TRUE(session.wait_end(seen, 30s)) << "the connection stayed open; " << service.log();
  ASSERT_EQ(seen.size(), 1u) << (seen.empty() ? "nothing came" : seen.front().text);
  EXPECT_EQ(seen.front().kind, "error") << seen.front().text;
  EXPECT_NE(seen.front().message.find(names), std::string::npos) << seen.front().text;
}

TEST_F(session_socket, bad_requests_get_an_error_naming_the_problem_then_the_close) {
  make_capture(45, 50);
  service_.write_config();
  auto service = service_.setup.start();
  auto replay = service_.start_replay();

  std::string many_dids = "{\"dids\":[";
  for (int i = 0; i <= 100'000; ++i) many_dids += (i ? ",\"did:plc:" : "\"did:plc:") + std::to_string(i) + "\"";
  many_dids += "]}";
  std::string many_collections = "{\"collections\":[";
  for (int i = 0; i <= 1'000; ++i)
    many_collections += (i ? ",\"c.n" : "\"c.n") + std::to_string(i) + "\"";
  many_collections += "]}";
  const auto in_an_hour =
      std::chrono::duration_cast<std::chrono::microseconds>(
          (std::chrono::system_clock::now() + 1h).time_since_epoch())
          .count();

  struct row {
    const char* name;
    std::string request;
    std::string names;  // what the error message must contain
  };
  const std::vector<row> rows = {
      {"an unknown key", R"({"cursor":0,"colour":"red"})", "colour"},
      {"not JSON", R"({"cursor":)", "JSON"},
      {"not an object", R"(["commit"])", "object"},
      {"a cursor that is text", R"({"cursor":"12"})", "cursor"},
      {"a negative cursor", R"({"cursor":-1})", "cursor"},
      {"a cursor in an hour", "{\"cursor\":" + std::to_string(in_an_hour) + "}", "cursor"},
      {"collections not a list", R"({"collections":"app.bsky.feed.post"})", "collections"},
      {"a wildcard inside a collection", R"({"collections":["app.*.post"]})", "collections"},
      {"a DID without its scheme", R"({"dids":["alice"]})", "dids"},
      {"a kind that is no event kind", R"({"kinds":["post"]})", "kinds"},
      {"100,001 DIDs", many_dids, "dids"},
      {"1,001 collections", many_collections, "collections"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto session = service_.open_session(service, r.request);
    expect_refused(session, r.names, service);
  }

  // A header that announces more than a request may hold.
  {
    SCOPED_TRACE("a request over 4 MiB");
    auto session = service_.open_session(service, "");
    const auto header = tidemark::store_u32_le((4u << 20) + 1);
    ASSERT_TRUE(session.send_raw({reinterpret_cast<const char*>(header.data()), header.size()}));
    std::vector<session_message> seen;
    ASSERT_TRUE(session.wait_end(seen, 30s)) << service.log();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().kind, "error") << seen.back().text;
  }
  // A cursor only belongs in the first request: a later one keeps to filters.
  {
    SCOPED_TRACE("a cursor in a later request");
    auto session = service_.open_session(service, "{}");
    auto first = session.next();
    ASSERT_TRUE(first && first->kind == "live") << service.log();
    ASSERT_TRUE(session.send(R"({"cursor":0})"));
    std::vector<session_message> seen;
    ASSERT_TRUE(session.wait_end(seen, 30s)) << service.log();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().kind, "error") << seen.back().text;
    EXPECT_NE(seen.back().message.find("cursor"), std::string::npos) << seen.back().text;
    for (std::size_t i = 0; i + 1 < seen.size(); ++i) EXPECT_TRUE(seen[i].event) << seen[i].text;
  }
  // None of it hurt the service: a good request is served.
  auto good = service_.open_session(service, support::cursor_request(0));
  session_transcript t;
  support::read_session(good, t, capture_.events.size());
  EXPECT_EQ(support::texts_of(t.events), expected_texts());
  EXPECT_EQ(service.stop(SIGTERM), 0) << service.log();
}

TEST_F(session_socket, without_a_log_a_cursor_is_refused_and_live_is_served) {
  make_capture(47, 100);
  service_.write_config("", "", /*with_log=*/false);
  auto service = service_.setup.start();
  {
    auto session = service_.open_session(service, support::cursor_request(0));
    expect_refused(session, "no event log configured", service);
  }
  auto session = service_.open_session(service, "{}");
  auto first = session.next();
  ASSERT_TRUE(first && first->kind == "live") << service.log();
  auto replay = service_.start_replay();
  session_transcript t;
  support::read_session(session, t, capture_.events.size(), false);
  EXPECT_EQ(support::texts_of(t.events), expected_texts());
  EXPECT_FALSE(std::filesystem::exists(service_.log_dir));
  EXPECT_EQ(service.stop(SIGTERM), 0) << service.log();
}

// The service waits 10 s for a first request; this test waits for it once.
TEST_F(session_socket, a_client_that_never_asks_is_told_and_closed) {
  service_.write_config();
  auto service = service_.setup.start();
  std::optional<support::session_client> silent;
  ASSERT_TRUE(support::eventually([&] {
    silent.emplace(service_.session_socket_path());
    return silent->connected();
  })) << service.log();
  std::vector<session_message> seen;
  ASSERT_TRUE(silent->wait_end(seen, 60s)) << service.log();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen.front().kind, "error") << seen.front().text;
  EXPECT_FALSE(seen.front().message.empty());
  EXPECT_EQ(service.stop(SIGTERM), 0) << service.log();
}

TEST_F(session_socket, one_subscriber_past_the_cap_is_told_and_closed) {
  service_.write_config("session_max_subscribers = 2\n");
  auto service = service_.setup.start();
  std::vector<support::session_client> in;
  for (int i = 0; i < 2; ++i) {
    in.push_back(service_.open_session(service, "{}"));
    auto first = in.back().next();
    ASSERT_TRUE(first && first->kind == "live") << service.log();
  }
  {
    auto third = service_.open_session(service, "{}");
    std::vector<session_message> seen;
    ASSERT_TRUE(third.wait_end(seen, 30s)) << service.log();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen.front().kind, "error") << seen.front().text;
  }
  // A place that frees up is taken by the next one.
  in.front().close();
  std::optional<session_message> first;
  ASSERT_TRUE(support::eventually([&] {
    auto next = service_.open_session(service, "{}");
    first = next.next();
    if (first && first->kind == "live") in.front() = std::move(next);
    return first && first->kind == "live";
  })) << (first ? first->text : "") << service.log();
  EXPECT_EQ(service.stop(SIGTERM), 0) << service.log();
}

// The new filters take over between two events: up to some event of the
// stream the session got exactly what the first asked for, from there on
// exactly what the second asks for.
TEST_F(session_socket, a_later_request_replaces_the_filters_mid_stream) {
  make_capture(49, 2000);
  const session_filter likes{{"app.bsky.feed.like"}, {}, {}};
  const session_filter posts{{"app.bsky.feed.post"}, {}, {}};
  service_.write_config();
  auto service = service_.setup.start();
  auto session = service_.open_session(service, likes.request(std::nullopt));
  auto first = session.next();
  ASSERT_TRUE(first && first->kind == "live") << service.log();
  auto replay = service_.start_replay({"--rate", "500"});

  session_transcript t;
  support::read_session(session, t, 100, false);
  ASSERT_EQ(t.events.size(), 100u) << service.log();
  ASSERT_TRUE(session.send(posts.request(std::nullopt)));
  std::size_t posts_total = 0;
  for (const auto& e : capture_.events) posts_total += posts.passes(e) ? 1 : 0;
  // Read until the stream's last post came, or nothing more does.
  const auto last_post = std::find_if(capture_.events.rbegin(), capture_.events.rend(),
                                      [&](const auto& e) { return posts.passes(e); });
  ASSERT_NE(last_post, capture_.events.rend());
  while (t.events.empty() || support::without_time(t.events.back().text) != last_post->text) {
    auto m = session.next(20s);
    if (!m) break;
    t.add(std::move(*m));
  }
  const auto got = support::texts_of(t.events);
  bool matched = false;
  for (std::size_t cut = 0; cut <= capture_.events.size() && !matched; ++cut) {
    std::vector<std::string> reference;
    for (std::size_t i = 0; i < capture_.events.size(); ++i) {
      const auto& e = capture_.events[i];
      if (i < cut ? likes.passes(e) : posts.passes(e)) reference.push_back(e.text);
    }
    matched = reference == got;
  }
  EXPECT_TRUE(matched) << "no cut of the stream gives what the session got: " << got.size()
                       << " events; " << service.log();
  EXPECT_NE(got.back().find("app.bsky.feed.post"), std::string::npos);
  EXPECT_LT(posts_total, capture_.events.size());
  for (const auto& n : t.notices) EXPECT_EQ(n.kind, "live") << n.text;
  EXPECT_EQ(service.stop(SIGTERM), 0) << service.log();
}

// A live session stops reading while the stream runs far past the bus (256
// events) and what the socket and the session's batch hold; the bus moves
// on, and the session must go on from the log and back to live with nothing
// lost.
TEST_F(session_socket, a_subscriber_that_stops_reading_catches_up_from_the_log) {
  make_capture(51, 3000);
  const auto expected = expected_texts();
  service_.write_config("broadcast_buffer = 256\n");
  auto service = service_.setup.start();
  auto slow = service_.open_session(service, "{}");
  auto first = slow.next();
  ASSERT_TRUE(first && first->kind == "live") << service.log();
  auto replay = service_.start_replay({"--rate", "600"});

  const std::string appended = "tidemark_translator_log_events_appended_total";
  ASSERT_TRUE(support::eventually(
      [&] { return service_.metric(appended) >= static_cast<double>(expected.size() / 2); }, 60s))
      << service_.setup.metrics() << service.log();
  session_transcript t;
  support::read_session(slow, t, expected.size(), false);
  ASSERT_EQ(t.events.size(), expected.size()) << service.log();
  EXPECT_EQ(support::texts_of(t.events), expected);
  for (const auto& n : t.notices) EXPECT_EQ(n.kind, "live") << n.text;
  // It did leave the bus: what it missed there came from the log.
  EXPECT_GT(service_.metric("tidemark_translator_session_events_replayed_total"), 0)
      << service_.setup.metrics();
  EXPECT_EQ(service.stop(SIGTERM), 0) << service.log();
}

}  // namespace
}  // namespace tidemark::translator
