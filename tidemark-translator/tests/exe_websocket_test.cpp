// WebSocket clients of the real service, with a real event log and the
// replay upstream, and Python's websockets package (Debian's
// python3-websockets) as the client, compression on: resuming with the
// last time_us gets every event once across the hand-over from the log to
// live; filters in the URL match a reference filter, replayed and live; a
// text message replaces them; refusals before the upgrade reach the client.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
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

// An absolute path, so that the probe below and the client runs use the same interpreter, whatever
// python3 comes first in PATH.
constexpr const char* python = "/usr/bin/python3";

// Whether Debian's python3 can import websockets.
bool python_has_websockets() {
  support::temp_dir dir;
  support::child_process probe({python, "-c", "import websockets"}, dir / "probe.log");
  // Python exits with 1 when the import fails. Comparing with a filled optional also makes a probe
  // without an exit status count as a no.
  return probe.wait_exit() == std::optional<int>(0);
}

// What one run of the Python client saw (see tests/support/ws_client.py).
struct ws_run {
  // Stays 0 when the output has no H or R line, so a client that ended before the handshake
  // matches neither 101 nor a refusal.
  int status = 0;  // 101 when upgraded, else the refusal's status
  std::vector<std::string> extensions;
  session_transcript transcript;
  std::string end;  // "closed", "count" or "idle"
  // Stays 0 unless the E line carries a code.
  int close_code = 0;
};

// Each line is a one-letter tag, a separator and a JSON body: M for a message, H or R for the
// outcome of the handshake, E for the end. `M {"kind":"live"}` thus adds the message
// `{"kind":"live"}` to the transcript. Lines with another tag must still hold a JSON object, but
// change nothing.
ws_run parse_run(const std::string& output) {
  ws_run run;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    // substr(2) would throw on a line shorter than two characters.
    if (line.size() < 2) continue;
    const std::string body = line.substr(2);
    if (line[0] == 'M') {
      run.transcript.add(support::to_session_message(body));
      continue;
    }
    // A body that is not JSON, or lacks a key read with at(), throws and fails the test instead of
    // passing as default values.
    const auto value = boost::json::parse(body).as_object();
    if (line[0] == 'H' || line[0] == 'R') {
      run.status = static_cast<int>(value.at("status").as_int64());
      // Without this key the list stays empty, which is also what a run without compression must
      // show.
      if (const auto* list = value.if_contains("extensions")) {
        for (const auto& e : list->as_array()) run.extensions.emplace_back(e.as_string());
      }
    } else if (line[0] == 'E') {
      run.end = std::string(value.at("end").as_string());
      if (const auto* code = value.if_contains("code")) {
        run.close_code = static_cast<int>(code->as_int64());
      }
    }
  }
  return run;
}

// A reference of the session filters, written apart from the service's.
struct reference_filter {
  // An empty list here or in `kinds` sets no restriction. An event has to satisfy both lists, but
  // within a list one match is enough.
  std::vector<std::string> collections;  // exact, or "prefix.*"
  std::vector<std::string> kinds;

  bool passes(const support::expected_event& e) const {
    if (!kinds.empty() && std::find(kinds.begin(), kinds.end(), e.kind) == kinds.end()) {
      return false;
    }
    // Collections restrict commits alone: with `app.bsky.graph.*` and no kinds, identity and
    // account events still pass.
    if (collections.empty() || e.kind != "commit") return true;
    return std::any_of(collections.begin(), collections.end(), [&](const std::string& c) {
      // Only the star is cut off and the dot stays: `app.bsky.graph.*` becomes `app.bsky.graph.`,
      // which matches `app.bsky.graph.follow` but not `app.bsky.graphs.follow`.
      return c.ends_with(".*") ? e.collection.starts_with(c.substr(0, c.size() - 1))
                               : e.collection == c;
    });
  }

  // Repeats the flag for each value: the kinds identity and account become `--kind identity --kind
  // account`. An empty list adds nothing, so the client asks for no restriction.
  std::vector<std::string> arguments() const {
    std::vector<std::string> out;
    for (const auto& c : collections) out.insert(out.end(), {"--collection", c});
    for (const auto& k : kinds) out.insert(out.end(), {"--kind", k});
    return out;
  }
};

// A test calls start() once and client() as often as it needs. The replay is left to the test,
// because whether a client connects before or after it decides if events arrive live or from the
// log.
class websocket_clients : public ::testing::Test {
 protected:
  // A skip in SetUp also keeps the test body from running, so no service is started without a
  // usable client.
  void SetUp() override {
    if (!python_has_websockets()) {
      GTEST_SKIP() << python << " cannot import websockets; scripts/setup installs "
                   << "python3-websockets";
    }
  }

  // A failed ASSERT only returns from this function, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE to stop the test as well.
  void start(std::uint64_t seed, std::size_t frames, std::string websocket_extra = "") {
    capture_ = support::write_capture(service_.capture_path(), seed, frames);
    // `websocket_extra` follows the bind line, so its keys still belong to the
    // [translator.websocket] table.
    service_.write_config("[translator.websocket]\nbind = \"127.0.0.1:" + std::to_string(ws_port_) +
                          "\"\n" + websocket_extra);
    service_process_.emplace(service_.setup.command(), service_.setup.log_path());
    // The wait also ends when the process has exited, so a failed start shows its log at once
    // instead of after the timeout. The check after it tells the two outcomes apart.
    ASSERT_TRUE(support::eventually([&] {
      return !service_process_->running() ||
             service_process_->log().find("WebSocket listener listening") != std::string::npos;
    })) << service_process_->log();
    ASSERT_TRUE(service_process_->running()) << service_process_->log();
  }

  // Runs the Python client to its end with `args` after the URL.
  ws_run client(std::vector<std::string> args) {
    std::vector<std::string> argv = {python, TIDEMARK_WS_CLIENT,
                                     "ws://127.0.0.1:" + std::to_string(ws_port_) + "/subscribe"};
    argv.insert(argv.end(), args.begin(), args.end());
    // The counter goes up here and is only read on the next line, so both files of a run share a
    // number and no run overwrites an earlier one.
    const auto out = service_.setup.dir / ("client-" + std::to_string(++clients_) + ".out");
    const auto err = service_.setup.dir / ("client-" + std::to_string(clients_) + ".err");
    // Standard output gets a file of its own because parse_run reads it; Python's error text must
    // not mix with it.
    support::child_process process(argv, err, {}, out);
    const auto status = process.wait_exit(120s);
    // The client has to exit with 0 even when the service refuses it: refusals are read from its
    // output. EXPECT is used because ASSERT cannot return from a function with a result.
    EXPECT_EQ(status, std::optional<int>(0)) << support::slurp(err);
    return parse_run(support::slurp(out));
  }

  std::vector<std::string> expected_texts() const { return support::texts_of(capture_.events); }

  // The order of the members matters: `service_` is built from this path, and the process,
  // declared later, is destroyed before the directory it works in.
  support::temp_dir dir_;
  support::session_service service_{dir_.path()};
  unsigned short ws_port_ = support::free_tcp_port();
  support::capture_stream capture_;
  std::optional<support::child_process> service_process_;
  int clients_ = 0;
};

// Each connection reads a while, hangs up and comes back with the time_us of
// the last event it handled; it skips the events of that message it had, and
// must then see the stream go on exactly where it left it.
TEST_F(websocket_clients, resuming_with_the_last_time_us_gets_every_event_once_compressed) {
  ASSERT_NO_FATAL_FAILURE(start(61, 1500));
  const auto expected = expected_texts();
  // Paced, so that connections hand over to a stream still running.
  auto replay = service_.start_replay({"--rate", "500"});

  std::vector<session_message> handled;
  // Rounded up so that four full connections are enough: 1001 events give chunks of 251, taken as
  // 251, 251, 251 and 248.
  const std::size_t chunk = expected.size() / 4 + 1;
  for (int connection = 1; handled.size() < expected.size() && connection <= 20; ++connection) {
    SCOPED_TRACE("connection " + std::to_string(connection));
    const std::int64_t cursor = handled.empty() ? 0 : handled.back().time_us;
    std::size_t overlap = 0;
    // Events of one message share a time_us, and the message at the cursor is sent again. If the
    // last times handled are 5, 7, 7, the cursor is 7 and the overlap 2.
    for (auto e = handled.rbegin(); e != handled.rend() && e->time_us == cursor; ++e) ++overlap;
    const std::size_t first_new = handled.size();
    const std::size_t want = std::min(expected.size() - handled.size(), chunk);
    // The repeated events are asked for on top of the new ones, or they would use up part of the
    // chunk.
    const auto run =
        client({"--cursor", std::to_string(cursor), "--events", std::to_string(overlap + want)});
    ASSERT_EQ(run.status, 101) << service_process_->log();
    EXPECT_EQ(run.extensions, std::vector<std::string>{"permessage-deflate"});
    const auto& events = run.transcript.events;
    // Must hold before the indexing and the iterator arithmetic below, which would otherwise run
    // past the end.
    ASSERT_GE(events.size(), overlap) << service_process_->log();
    for (std::size_t i = 0; i < overlap; ++i) {
      // With 10 events handled and an overlap of 2, the first two received are compared with
      // handled[8] and handled[9].
      ASSERT_EQ(events[i].text, handled[first_new - overlap + i].text)
          << "the message at the cursor must come again, from its first event";
    }
    handled.insert(handled.end(), events.begin() + static_cast<std::ptrdiff_t>(overlap),
                   events.end());
    for (const auto& n : run.transcript.notices) {
      // Only the first connection asks from 0, which lies before the oldest event, so only there
      // may a gap be reported. Later cursors name an event already received, and a gap would mean
      // lost events.
      const bool leading_retention =
          connection == 1 && n.kind == "gap" && n.reason == "retention" && n.from == 0;
      EXPECT_TRUE(n.kind == "live" || leading_retention) << n.text;
    }
    ASSERT_LT(first_new, handled.size()) << "a connection made no progress";
  }
  ASSERT_EQ(handled.size(), expected.size()) << service_process_->log();
  EXPECT_EQ(support::texts_of(handled), expected);
  EXPECT_EQ(service_process_->stop(SIGTERM), 0) << service_process_->log();
}

TEST_F(websocket_clients, filters_in_the_url_match_a_reference_filter_replayed_and_live) {
  ASSERT_NO_FATAL_FAILURE(start(63, 800));
  // The first row also supplies the filter of the live client, so the `i == 0` check below depends
  // on its place.
  const std::vector<std::pair<const char*, reference_filter>> rows = {
      {"one collection, commits only", {{"app.bsky.feed.like"}, {"commit"}}},
      {"a prefix, every kind", {{"app.bsky.graph.*"}, {}}},
      {"identity and account events", {{}, {"identity", "account"}}},
  };
  // The first live, started before the stream, without compression.
  std::optional<support::child_process> live;
  const auto live_out = service_.setup.dir / "live.out";
  {
    // Started by hand because client() waits for the exit, while here the replay must begin with
    // the client still connected.
    std::vector<std::string> argv = {python,
                                     TIDEMARK_WS_CLIENT,
                                     "ws://127.0.0.1:" + std::to_string(ws_port_) + "/subscribe",
                                     "--no-compression",
                                     "--idle-secs",
                                     "5"};
    for (const auto& a : rows[0].second.arguments()) argv.push_back(a);
    live.emplace(argv, service_.setup.dir / "live.err", std::vector<std::string>{}, live_out);
  }
  // The live notice must be out before the replay starts; otherwise the first events could reach
  // this client from the log.
  ASSERT_TRUE(support::eventually([&] {
    return support::slurp(live_out).find(R"(M {"kind":"live"})") != std::string::npos;
  })) << support::slurp(service_.setup.dir / "live.err")
      << service_process_->log();
  auto replay = service_.start_replay();
  ASSERT_EQ(live->wait_exit(120s), std::optional<int>(0));
  const auto live_run = parse_run(support::slurp(live_out));
  EXPECT_TRUE(live_run.extensions.empty());
  EXPECT_EQ(live_run.end, "idle");

  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& [name, filter] = rows[i];
    SCOPED_TRACE(name);
    std::vector<support::expected_event> wanted;
    for (const auto& e : capture_.events)
      if (filter.passes(e)) wanted.push_back(e);
    // An empty list would make the comparisons below prove nothing.
    ASSERT_FALSE(wanted.empty());
    if (i == 0) {
      EXPECT_EQ(support::texts_of(live_run.transcript.events), support::texts_of(wanted)) << "live";
    }
    auto args = filter.arguments();
    // The client stops at exactly this count, so an unwanted event among the wanted ones pushes
    // one out and breaks the comparison.
    args.insert(args.end(), {"--cursor", "0", "--events", std::to_string(wanted.size())});
    const auto run = client(args);
    EXPECT_EQ(run.extensions, std::vector<std::string>{"permessage-deflate"});
    EXPECT_EQ(support::texts_of(run.transcript.events), support::texts_of(wanted)) << "replayed";
  }
  EXPECT_EQ(service_process_->stop(SIGTERM), 0) << service_process_->log();
}

TEST_F(websocket_clients, a_text_message_replaces_the_filters_and_refusals_reach_the_client) {
  // The temporary stream closes at the end of the statement, so the token is on disk before the
  // service starts.
  std::ofstream(dir_ / "tokens") << "a-token-for-the-python-client\n";
  ASSERT_NO_FATAL_FAILURE(start(65, 600, "tokens_file = \"" + (dir_ / "tokens").string() + "\"\n"));
  auto replay = service_.start_replay();
  const std::vector<std::string> token = {"--token-file", (dir_ / "tokens").string()};

  // Likes from 0, then, after 20 of them, posts.
  const reference_filter likes{{"app.bsky.feed.like"}, {"commit"}};
  const reference_filter posts{{"app.bsky.feed.post"}, {"commit"}};
  std::vector<std::string> args = token;
  // Ends on idleness, not on a count, since the number of events depends on where the new filters
  // take over.
  args.insert(args.end(), {"--cursor", "0", "--collection", "app.bsky.feed.like", "--kind",
                           "commit", "--idle-secs", "5", "--send-after", "20",
                           R"({"collections":["app.bsky.feed.post"],"kinds":["commit"]})"});
  const auto run = client(args);
  ASSERT_EQ(run.status, 101);
  const auto got = support::texts_of(run.transcript.events);
  bool matched = false;
  // When the new filters take effect is not predictable, so each possible point is tried: likes
  // before the cut, posts from it on. For like, post, like, post, a cut of 2 gives the first like
  // and the last post.
  for (std::size_t cut = 0; cut <= capture_.events.size() && !matched; ++cut) {
    std::vector<std::string> reference;
    for (std::size_t i = 0; i < capture_.events.size(); ++i) {
      const auto& e = capture_.events[i];
      if (i < cut ? likes.passes(e) : posts.passes(e)) reference.push_back(e.text);
    }
    matched = reference == got;
  }
  EXPECT_TRUE(matched) << "no cut of the stream gives what the client got: " << got.size()
                       << " events";
  // A cut at the very end would match likes alone; a post in last place shows that the replacement
  // took effect.
  EXPECT_NE(got.back().find("app.bsky.feed.post"), std::string::npos);

  // A later cursor: an error notice, then the close.
  args = token;
  args.insert(args.end(), {"--send-after", "0", R"({"cursor":0})"});
  const auto refused_later = client(args);
  ASSERT_FALSE(refused_later.transcript.notices.empty());
  EXPECT_EQ(refused_later.transcript.notices.back().message,
            "`cursor` can only be given in the first request");
  EXPECT_EQ(refused_later.end, "closed");
  // 1008 is the WebSocket close code for a policy violation.
  EXPECT_EQ(refused_later.close_code, 1008);

  // Refusals before the upgrade: the client sees the status.
  EXPECT_EQ(client({"--cursor", "0"}).status, 401);
  // With the token this time, so that the 400 is about the kind `post` and not about missing
  // authorization.
  args = token;
  args.insert(args.end(), {"--kind", "post"});
  EXPECT_EQ(client(args).status, 400);
  EXPECT_EQ(service_process_->stop(SIGTERM), 0) << service_process_->log();
}

}  // namespace
}  // namespace tidemark::translator
