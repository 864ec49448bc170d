// The upstream session: the real client against a scripted upstream over
// plain TCP and TLS, its counts recorded by a sink of the test's own.
#include "upstream_session.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "cursor_writer.hpp"
#include "logging.hpp"
#include "support/published_frames.hpp"
#include "support/recording_metrics.hpp"
#include "support/temp_dir.hpp"
#include "support/test_certs.hpp"
#include "support/test_upstream.hpp"
#include "support/upstream_frames.hpp"
#include "tidemark/ipc_frame.hpp"
#include "tidemark/testing/frame_builder.hpp"
#include "trusted_roots.hpp"
#include "upstream_url.hpp"

namespace tidemark::translator {
namespace {

namespace asio = boost::asio;
namespace frames = tidemark::testing;
namespace support = tidemark::translator::testing;
using frames::byte_vector;
using frames::cbor;

using support::post_record;

frames::op_spec create(const std::string& collection, const std::string& rkey) {
  return support::create_post(collection, rkey);
}

byte_vector commit(std::int64_t seq, std::vector<frames::op_spec> ops) {
  return support::commit_of(seq, std::move(ops));
}

using label_counts = std::map<std::string, std::uint64_t>;

// How a session ended, as one value to compare: "clean", or "error: " and
// the error's text.
std::string ending(const session_outcome& outcome) {
  // The error text is kept whole, so a comparison that fails prints what the session really
  // reported.
  return outcome ? "clean" : "error: " + outcome.error();
}

using support::drain;
using support::has;

// The captured lines of the upstream target, from the level on:
// " WARN tidemark_translator::upstream: message field=value".
std::vector<std::string> upstream_lines(const log_capture& log) {
  std::vector<std::string> out;
  for (const auto& line : log.lines()) {
    // The level takes five characters, padded on the left, right before the target: ` WARN` or
    // `DEBUG`. Going back by 5 therefore drops the timestamp and keeps the level.
    const auto target = line.find(" tidemark_translator::upstream: ");
    // A match nearer than five characters to the start has no level in front, and subtracting 5
    // from it would wrap around.
    if (target == std::string::npos || target < 5) continue;
    out.push_back(line.substr(target - 5));
  }
  return out;
}

// ---------------------------------------------------------------------------
// The real client against a scripted upstream.

class Session : public ::testing::Test {
 protected:
  // State that outlives a single session lives in the fixture, as the loop would own it. A test
  // that runs several sessions therefore keeps the cursor file, the counts and the bus from one to
  // the next unless it clears them.
  support::temp_dir dir;
  // The `state` directory does not exist at first, so a file that turns up here also shows that
  // the directory was created on the way.
  std::filesystem::path cursor_path = dir / "state/cursor";
  // Holding the receiving end keeps the published events, so a test can drain them after the
  // session is over.
  std::pair<EventBus::sender, EventBus::receiver> bus = EventBus::create(256);
  event_filter wanted;
  // An hour keeps the periodic write out of the tests, so a cursor file means a final write unless
  // a test lowers this.
  std::uint64_t flush_secs = 3600;
  std::uint64_t max_message_bytes = 16 << 20;
  // Only the tests about silent upstreams set this, to one second; the others run with 0 and do
  // not depend on how fast the script is.
  std::uint64_t idle_timeout_secs = 0;
  support::recording_metrics counts;
  session_clock now;  // empty: the steady clock
  tls_client_context tls;
  message_clock clock;
  std::optional<std::int64_t> handled_seq;

  // One session publishing on `sender`, with a cursor writer of its own as
  // the loop would lend it.
  asio::awaitable<session_outcome> session_on(std::string url, EventBus::sender sender) {
    // The writer, the settings and the resources are locals of this coroutine, and the session is
    // awaited rather than returned, so they stay alive until it has ended. The URL and the sender
    // come by value for the same reason: the caller's copies may be gone by the first resumption.
    cursor_writer writer(co_await asio::this_coro::executor, cursor_path);
    // Named, not braced temporaries: g++ 12 mishandles those inside a co_await.
    session_settings settings{wanted, flush_secs, max_message_bytes, idle_timeout_secs, {}, {}};
    const session_resources loop{writer, tls, clock, handled_seq};
    co_return co_await UpstreamSession::run(std::move(url), std::move(settings), std::move(sender),
                                            loop, counts, now);
  }

  // The coroutine uses the fixture through `this`, so the fixture has to outlive it; `run` makes
  // sure of that by running it to its end before returning.
  asio::awaitable<session_outcome> session(std::string url) {
    return session_on(std::move(url), bus.first);
  }

  // Each call has an io_context of its own and runs the session on the calling thread, while the
  // upstream's script runs beside it. run_for returns as soon as the session is done and nothing
  // else is pending, so 60 seconds pass only when something hangs.
  session_outcome run(const std::string& url) {
    asio::io_context io;
    auto done = asio::co_spawn(io, session(url), asio::use_future);
    // A safety net so a broken session fails the test instead of hanging it.
    io.run_for(std::chrono::seconds(60));
    // A wait of zero only asks whether the result is there. Calling get() on an unfinished session
    // would block for good, because nothing runs the io_context any more.
    if (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      ADD_FAILURE() << "the session did not end";
      return fail(std::string("did not end"));
    }
    return done.get();
  }

  // No file and an empty file are different answers here: nullopt means that no cursor was ever
  // written.
  std::optional<std::string> cursor_file() const {
    if (!std::filesystem::exists(cursor_path)) return std::nullopt;
    return support::read_file(cursor_path);
  }

  // The cursor file once it holds `expected`, or as it is after a generous
  // wait: periodic writes are made on a thread of their own.
  std::optional<std::string> cursor_file_once(const std::string& expected) const {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The script calls this while the session runs on another thread, so the file may be absent or
    // still hold an older cursor on the first looks.
    while (cursor_file() != expected && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cursor_file();
  }
};

// One session that meets each kind of message once: its request, its pongs, its counts, its log
// lines and its cursor are checked together.
TEST_F(Session, PlainHandshakeMessagesPingsAndCloseFrame) {
  log_capture log;
  support::test_upstream upstream;
  // Built outside the script because their sizes are needed again for the byte count at the end.
  byte_vector first = commit(5, {create("app.bsky.feed.post", "a")});
  byte_vector second = commit(6, {create("app.bsky.feed.post", "b")});
  upstream.expect([&](support::upstream_conn& conn) {
    // Eleven characters, the `len=11` of the expected warning. The text is counted and logged but
    // does not end the session.
    conn.send_text("not a frame");
    // The empty payload is tried too: a pong has to echo the ping's payload exactly, even when
    // there is nothing in it.
    for (std::string_view payload : {"abc", ""}) {
      conn.send_ping(payload);
      const auto pong = conn.read_frame();
      ASSERT_TRUE(pong);
      EXPECT_EQ(pong->opcode, support::ws_opcode::pong);
      // WebSocket requires a client to mask every frame it sends.
      EXPECT_TRUE(pong->masked);
      EXPECT_TRUE(pong->fin);
      EXPECT_EQ(pong->payload, payload);
    }
    // The pong came from a connected session.
    EXPECT_EQ(counts.snapshot().upgrades, 1u);
    conn.send_binary(first);
    conn.send_binary(second);
    conn.send_close(1000, "bye");
    // The client neither answers the close nor sends anything else: it drops
    // the connection.
    EXPECT_EQ(conn.read_frame(), std::nullopt);
  });
  EXPECT_EQ(ending(run(attempt_url(upstream.url("/xrpc/sub"), 42))), "clean");
  // The script fills in results and uses this test's locals by reference, so it must have finished
  // before they are read or go out of scope.
  ASSERT_TRUE(upstream.wait_done());

  const auto requests = upstream.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/xrpc/sub?cursor=42");
  std::vector<std::string> names;
  for (const auto& [name, value] : request.headers) names.push_back(name);
  // Sorted so that the comparison does not depend on the order the headers were sent in. Comparing
  // the whole list makes one header too many fail as well as one too few.
  std::sort(names.begin(), names.end());
  const std::vector<std::string> expected_names = {"connection", "host", "sec-websocket-key",
                                                   "sec-websocket-version", "upgrade"};
  EXPECT_EQ(names, expected_names);  // no user agent, extension or subprotocol
  EXPECT_EQ(request.header("host"), "127.0.0.1:" + std::to_string(upstream.port()));
  EXPECT_EQ(request.header("sec-websocket-version"), "13");

  // The final flush wrote the latest cursor; only binary payloads were counted.
  EXPECT_EQ(cursor_file(), "6\n");
  // The cursor goes through a temporary file beside it, which must be gone after a successful
  // write.
  EXPECT_FALSE(std::filesystem::exists(dir / "state/cursor.tmp"));
  const auto got = counts.snapshot();
  EXPECT_EQ(got.bytes, first.size() + second.size());
  // Every message is counted under its kind, the two pings and the closing frame included,
  // although only the binary ones add bytes.
  EXPECT_EQ(got.messages, (label_counts{{"text", 1}, {"ping", 2}, {"binary", 2}, {"close", 1}}));
  EXPECT_EQ(got.upgrades, 1u);
  EXPECT_EQ(drain(bus.second).size(), 2u);

  const std::vector<std::string> expected_lines = {
      " INFO tidemark_translator::upstream: upstream upgraded status=101 Switching Protocols",
      " WARN tidemark_translator::upstream: unexpected text frame len=11",
      " WARN tidemark_translator::upstream: upstream sent close frame cf=1000 bye",
  };
  // The lists are equal only if nothing else was logged for this target, so pings and good commits
  // must stay silent.
  EXPECT_EQ(upstream_lines(log), expected_lines);
}

TEST_F(Session, QueryOfTheUrlIsSentWithTheCursor) {
  support::test_upstream upstream;
  upstream.expect([](support::upstream_conn& conn) { conn.send_close_empty(); });
  // `%20` must reach the upstream as it was written, neither decoded nor escaped a second time,
  // with the cursor added behind it.
  EXPECT_EQ(ending(run(attempt_url(upstream.url("/sub?wantedDids=a%20b"), -7))), "clean");
  ASSERT_TRUE(upstream.wait_done());
  EXPECT_EQ(upstream.requests().at(0).target, "/sub?wantedDids=a%20b&cursor=-7");
  EXPECT_EQ(cursor_file(), std::nullopt);  // nothing observed, nothing written
}

// Three ways for an upstream to finish that all count as clean. Each row first moves the cursor to
// 7 and then sends a broken message, so the file shows both the final write and that the broken
// message did not disturb it.
TEST_F(Session, CleanEndsWriteTheFinalCursor) {
  struct row {
    const char* name;
    std::function<void(support::upstream_conn&)> finish;
    std::string last_line;  // empty: no line of its own
  };
  const row rows[] = {
      {"end of stream", [](support::upstream_conn& conn) { conn.end(); }, ""},
      {"close frame without payload", [](support::upstream_conn& conn) { conn.send_close_empty(); },
       " WARN tidemark_translator::upstream: upstream sent close frame cf=none"},
      {"upstream error frame",
       [](support::upstream_conn& conn) {
         // An error frame from the upstream is an orderly goodbye: the session drops the
         // connection, yet the outcome is clean and the cursor is written.
         conn.send_binary(frames::error_frame("ConsumerTooSlow", "bye"));
         EXPECT_EQ(conn.read_frame(), std::nullopt);  // dropped, no close frame
       },
       " WARN tidemark_translator::upstream: upstream #error frame — aborting connection "
       "error=\"ConsumerTooSlow\" message=\"bye\""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    log_capture log;
    // The path is shared by the rows, so a file left by one would let the next pass without
    // writing anything.
    std::filesystem::remove(cursor_path);
    support::test_upstream upstream;
    upstream.expect([&](support::upstream_conn& conn) {
      // A commit without operations publishes nothing but still moves the cursor.
      conn.send_binary(commit(7, {}));
      conn.send_binary(frames::bytes_of({0xFF}));  // fails to decode: the cursor stays at 7
      r.finish(conn);
    });
    EXPECT_EQ(ending(run(upstream.url())), "clean");
    ASSERT_TRUE(upstream.wait_done());
    EXPECT_EQ(cursor_file(), "7\n");

    const auto lines = upstream_lines(log);
    // The first line is the upgrade and the second the parse error, so two must be there before
    // index 1 is read.
    ASSERT_GE(lines.size(), 2u);
    // Only the beginning is compared, as the rest of the line is the decoder's own wording.
    EXPECT_EQ(lines[1].rfind("DEBUG tidemark_translator::upstream: parse error err=HeaderCbor(", 0),
              0u)
        << lines[1];
    // Two lines for an end of stream, three where the ending logs a line of its own.
    EXPECT_EQ(lines.size(), r.last_line.empty() ? 2u : 3u);
    if (!r.last_line.empty()) {
      EXPECT_EQ(lines.back(), r.last_line);
    }
  }
}

// The commit was taken in, yet there is no file: after an error the session leaves the cursor as
// last written, so the next one asks for the unwritten messages again.
TEST_F(Session, ResetIsAnErrorWithoutFinalWrite) {
  support::test_upstream upstream;
  upstream.expect([](support::upstream_conn& conn) {
    conn.send_binary(commit(8, {}));
    // Wait for the client to have taken the frame: it answers this ping.
    conn.send_ping("sync");
    conn.read_frame();
    conn.reset();
  });
  const auto outcome = run(upstream.url());
  ASSERT_FALSE(outcome);
  // The wording comes from the system, so the test looks only for the word that tells a reset from
  // other errors.
  EXPECT_NE(outcome.error().find("reset"), std::string::npos) << outcome.error();
  ASSERT_TRUE(upstream.wait_done());
  EXPECT_EQ(cursor_file(), std::nullopt);
}

TEST_F(Session, ZeroFlushIntervalWritesAfterEachMessage) {
  // With an interval of zero the time is always up, so each check finds the new cursor due.
  flush_secs = 0;
  support::test_upstream upstream;
  upstream.expect([&](support::upstream_conn& conn) {
    conn.send_binary(commit(9, {}));
    conn.send_ping("sync");
    conn.read_frame();
    // Written by the periodic check, before the connection fails.
    EXPECT_EQ(cursor_file_once("9\n"), "9\n");
    conn.reset();
  });
  EXPECT_FALSE(run(upstream.url()));
  ASSERT_TRUE(upstream.wait_done());
  EXPECT_EQ(cursor_file(), "9\n");
}

// The flush interval runs on the session's clock, here one the test moves.
// The check runs when the session is about to wait for the upstream again;
// after the message that moves the cursor, one that does not (it fails to
// decode) makes it run once more. The connection then fails, so nothing but
// a periodic write leaves a file.
TEST_F(Session, AMessageAfterTheIntervalFlushesTheCursor) {
  flush_secs = 1;
  struct row {
    std::int64_t message_at_ms;
    std::optional<std::string> cursor;
  };
  // The two sides of the limit: with an interval of one second, 999 ms is too early and 1000 ms is
  // due.
  const row rows[] = {{999, std::nullopt}, {1000, "13\n"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.message_at_ms);
    std::filesystem::remove(cursor_path);
    // Atomic because the script moves the time on its own thread while the session reads it on the
    // test's thread.
    std::atomic<std::int64_t> clock_ms{0};
    // The clock holds a reference to this row's variable. The session of the row ends before the
    // variable goes, and the next row installs a new clock before it runs.
    now = [&clock_ms] {
      return std::chrono::steady_clock::time_point(std::chrono::milliseconds(clock_ms.load()));
    };
    support::test_upstream upstream;
    upstream.expect([&](support::upstream_conn& conn) {
      conn.send_binary(commit(13, {}));
      // Answered once the session has taken the message, at the start of
      // the interval.
      conn.send_ping("a");
      conn.read_frame();
      // Moved only after the pong, so the commit was handled at time 0 and the later message is
      // the first to see the new time.
      clock_ms = r.message_at_ms;
      conn.send_binary(frames::bytes_of({0xFF}));
      conn.send_ping("b");
      // The pong shows that the session has handled the undecodable message, and with it the
      // second check, before the reset comes.
      conn.read_frame();
      conn.reset();
    });
    EXPECT_FALSE(run(upstream.url()));
    ASSERT_TRUE(upstream.wait_done());
    // The session waited for any write it had handed over before it ended.
    EXPECT_EQ(cursor_file(), r.cursor);
  }
}

using support::server_frame;

// Takes commits as built by the frame helpers; the using declaration above keeps the text version
// callable under the same name.
std::string server_frame(std::uint8_t first_byte, const byte_vector& payload) {
  return server_frame(first_byte,
                      std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
}

// The events of the messages that came in one read go out together just
// before the session waits for the upstream again, whatever ends the burst:
// a subscriber has them all while the upstream sends nothing more.
TEST_F(Session, EventsOfABurstGoOutBeforeTheSessionWaitsAgain) {
  // The first byte holds the final bit and the opcode: 0x89 is a whole ping, 0x82 a whole binary
  // message and 0x81 a whole text. 0x02 is binary without the final bit, so more fragments must
  // follow.
  const std::string ping = server_frame(0x89, std::string_view("p"));
  const std::string third = server_frame(0x82, commit(3, {create("app.bsky.feed.post", "c")}));
  struct row {
    const char* name;
    std::string tail;  // sent right behind the burst, in the same write
  };
  // Each tail leaves the session in a different state as it runs out of input: idle, after a
  // reply, inside a fragmented message or inside a frame. The two events must be out in all of
  // them.
  const row rows[] = {
      {"nothing", ""},
      {"a ping", ping},
      {"a text message, then a ping", server_frame(0x81, std::string_view("t")) + ping},
      {"the first fragment of a message", server_frame(0x02, std::string_view("f"))},
      {"part of a message", third.substr(0, third.size() / 2)},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    asio::io_context io;  // outlives the receiver, whose wake-ups are bound to it
    auto [tx, rx] = EventBus::create(256);
    std::promise<void> both_received;
    auto received = both_received.get_future();
    support::test_upstream upstream;
    upstream.expect([&](support::upstream_conn& conn) {
      // One write for everything, so that both commits and the tail can arrive in a single read.
      conn.write_all(server_frame(0x82, commit(1, {create("app.bsky.feed.post", "a")})) +
                     server_frame(0x82, commit(2, {create("app.bsky.feed.post", "b")})) + r.tail);
      // The upstream stays silent and connected until the subscriber has both events. If the
      // session kept them until more input or the end, this wait would run out after 30 seconds
      // and fail.
      EXPECT_EQ(received.wait_for(std::chrono::seconds(30)), std::future_status::ready);
      conn.reset();
    });
    asio::co_spawn(
        io,
        [&rx, &both_received]() -> asio::awaitable<void> {
          // Only a taken event counts; any other outcome except a closed bus leads to another
          // wait. That is why the loop header has no increment.
          for (int taken = 0; taken < 2;) {
            // The content does not matter here, so the callback leaves the event alone; arrival is
            // all that is counted.
            const auto outcome = co_await rx.receive_in_place([](const event_frame&) noexcept {});
            if (std::holds_alternative<bus_taken>(outcome)) ++taken;
            // Leaves the promise unset, so a bus that closes too early shows up as the script's
            // wait running out.
            if (std::holds_alternative<bus_closed>(outcome)) co_return;
          }
          both_received.set_value();
        },
        asio::detached);
    // Publishes on the bus of this row, not on the fixture's, so events of one row cannot be
    // counted in the next.
    asio::co_spawn(io, session_on(upstream.url(), tx), asio::detached);
    io.run_for(std::chrono::seconds(60));
    ASSERT_TRUE(upstream.wait_done());
  }
}

// The session can only be caught between reading a ping and answering it if the reset is already
// there when it wakes up. The test therefore runs the io_context by hand and stops it while the
// script sends both.
TEST_F(Session, FailedPongIsACleanEnd) {
  log_capture log;
  support::test_upstream upstream;
  std::promise<void> client_paused;
  upstream.expect([&](support::upstream_conn& conn) {
    conn.send_binary(commit(12, {}));
    client_paused.get_future().wait();
    // Both reach the client before it runs again: it reads the ping, and its
    // pong then fails on the reset connection.
    conn.send_ping("late");
    conn.reset();
  });
  asio::io_context io;
  auto done = asio::co_spawn(io, session(upstream.url()), asio::use_future);
  // Small slices until the commit shows in the counts, for 30 seconds at most (3000 times 10 ms).
  // After the loop nothing runs the client, so it stands still with the connection open.
  for (int i = 0; i < 3000 && counts.snapshot().cursor != 12; ++i) {
    io.run_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(counts.snapshot().cursor, 12);
  client_paused.set_value();
  // The script ends only after the reset, so ping and reset are both on their way before the
  // client runs again.
  ASSERT_TRUE(upstream.wait_done());
  io.run_for(std::chrono::seconds(60));
  ASSERT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);

  EXPECT_EQ(ending(done.get()), "clean");
  // The connection is broken, but the end counts as clean and so the final write still happens.
  EXPECT_EQ(cursor_file(), "12\n");
  const auto lines = upstream_lines(log);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind(" WARN tidemark_translator::upstream: pong send failed err=", 0), 0u)
      << lines.back();
}

// Failures at three stages: a refused upgrade, a scheme that is not supported and a port without a
// listener. None of them reaches an upgraded session.
TEST_F(Session, ConnectionFailuresAreErrors) {
  support::test_upstream upstream;
  upstream.expect({}, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
  const auto rejected = run(upstream.url());
  ASSERT_FALSE(rejected);
  // The status of the answer has to appear in the error, since it is what tells the operator why
  // the upstream said no.
  EXPECT_NE(rejected.error().find("403 Forbidden"), std::string::npos) << rejected.error();
  EXPECT_EQ(counts.snapshot().upgrades, 0u);
  ASSERT_TRUE(upstream.wait_done());

  // Other schemes fail before any network activity.
  const auto connections = upstream.connections();
  EXPECT_EQ(ending(run("http://127.0.0.1:" + std::to_string(upstream.port()) + "/")),
            "error: unsupported URL scheme `http`");
  // The same number as before the call shows that the scheme is checked before a connection is
  // opened, even though something listens on that port.
  EXPECT_EQ(upstream.connections(), connections);

  // Nobody listening.
  std::uint16_t closed_port;
  { closed_port = support::test_upstream().port(); }
  const auto refused = run("ws://127.0.0.1:" + std::to_string(closed_port) + "/");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("refused"), std::string::npos) << refused.error();
}

// Each violation comes after a good commit and a ping, so the session is known to work up to that
// point and the pong is the one frame it may send.
TEST_F(Session, ProtocolViolationsAreErrorsAndOnlyPongsAreSent) {
  for (const auto& violation : support::protocol_violations()) {
    SCOPED_TRACE(violation.name);
    std::filesystem::remove(cursor_path);
    support::test_upstream upstream;
    upstream.expect([&](support::upstream_conn& conn) {
      conn.send_binary(commit(3, {}));
      conn.send_ping("p");
      conn.write_all(violation.bytes);
      // Reads on until the client has dropped the connection, so everything it sent is recorded
      // before the bytes are checked.
      EXPECT_TRUE(conn.read_until_end());
    });
    EXPECT_EQ(ending(run(upstream.url())), std::string("error: ") + violation.error);
    ASSERT_TRUE(upstream.wait_done());
    // The pong went out; the close frame the client writes in reply to the
    // violation did not.
    const auto sent = upstream.client_bytes();
    // One entry for each connection, and the row makes exactly one.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(support::non_pong_report(sent[0]), "");
    EXPECT_EQ(sent[0].size(), 7u);           // one pong: 2 header bytes, the mask, "p"
    EXPECT_EQ(cursor_file(), std::nullopt);  // an error end: no final write
  }
}

// What matters is where the stream stops. At a message boundary the end is clean; inside a frame,
// or between the fragments of one message, it is an error and the cursor is not written.
TEST_F(Session, EndOfStreamInsideAFrameIsAnError) {
  using namespace std::string_literals;
  struct row {
    const char* name;
    std::string tail;  // sent before the end of stream
    std::optional<std::string> error;
  };
  // `\x82\x0A` announces ten bytes and five come; `\x89\x05` announces five and two come. The
  // literals are split after the escapes because letters such as `a` would be read as further hex
  // digits. `\x02\x01` with `a` is a complete frame of an unfinished message, hence the other
  // error text.
  const row rows[] = {
      {"between messages", "", std::nullopt},
      {"one header byte", "\x82"s, "end of stream inside a WebSocket frame"},
      {"header without its extended length", "\x82\x7E\x01"s,
       "end of stream inside a WebSocket frame"},
      {"half a payload",
       "\x82\x0A"
       "abcde"s,
       "end of stream inside a WebSocket frame"},
      {"half a ping",
       "\x89\x05"
       "ab"s,
       "end of stream inside a WebSocket frame"},
      {"between the frames of one message",
       "\x02\x01"
       "a"s,
       "end of stream inside a fragmented WebSocket message"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::filesystem::remove(cursor_path);
    support::test_upstream upstream;
    upstream.expect([&](support::upstream_conn& conn) {
      conn.send_binary(commit(4, {}));
      conn.write_all(r.tail);
      conn.end();
    });
    EXPECT_EQ(ending(run(upstream.url())), r.error ? "error: " + *r.error : "clean");
    ASSERT_TRUE(upstream.wait_done());
    // Only the clean end writes the cursor at the end.
    EXPECT_EQ(cursor_file(), r.error ? std::nullopt : std::optional<std::string>("4\n"));
  }
}

// The upstream sends three messages over the limit, one exactly at it and two good commits around
// them. The good ones must come through as if the others had not been there.
TEST_F(Session, OversizeMessagesAreSkippedAndTheStreamGoesOn) {
  log_capture log;
  max_message_bytes = 1000;
  // 0xFF fails to decode as a message, so if the size check let this through it would show as a
  // second parse error.
  const std::string over(5000, '\xFF');
  const std::string at_limit(1000, '\xFF');  // not skipped: it fails to decode
  const byte_vector first = commit(1, {create("app.bsky.feed.post", "a")});
  const byte_vector last = commit(2, {create("app.bsky.feed.post", "b")});
  support::test_upstream upstream;
  upstream.expect([&](support::upstream_conn& conn) {
    conn.send_binary(first);
    conn.send_frame(support::ws_opcode::binary, over);
    // Over the limit only with its last fragment, a ping in between.
    conn.send_frame(support::ws_opcode::binary, std::string(600, 'a'), false);
    conn.send_ping("mid");
    conn.send_frame(support::ws_opcode::continuation, std::string(600, 'b'));
    // The limit holds for text as well: this one is dropped as oversize and does not get the usual
    // warning about text.
    conn.send_text(std::string(2000, 't'));
    conn.send_frame(support::ws_opcode::binary, at_limit);
    conn.send_binary(last);
    conn.send_close(1000, "");
    EXPECT_TRUE(conn.read_until_end());
  });
  EXPECT_EQ(ending(run(upstream.url())), "clean");
  ASSERT_TRUE(upstream.wait_done());

  // The cursor moves on past the skipped messages to the last good commit.
  EXPECT_EQ(cursor_file(), "2\n");
  const auto events = drain(bus.second);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(has(events[0], "\"rkey\":\"a\"")) << events[0];
  EXPECT_TRUE(has(events[1], "\"rkey\":\"b\"")) << events[1];
  const auto got = counts.snapshot();
  // Three for 5000, 1200 and 2000 bytes. The message of exactly 1000 is not among them; it is the
  // one parse error on the next line.
  EXPECT_EQ(got.dropped, (label_counts{{"upstream_oversize", 3}}));
  EXPECT_EQ(got.parse_errors, (label_counts{{"header_cbor", 1}}));
  // Skipped binary messages still count as received bytes; text never does.
  EXPECT_EQ(got.bytes, first.size() + 5000 + 1200 + 1000 + last.size());
  // Skipping must not send anything to the upstream; the pong for the ping in the middle is all
  // that is allowed.
  EXPECT_EQ(support::non_pong_report(upstream.client_bytes().at(0)), "");

  std::vector<std::string> skipped;
  for (const auto& line : upstream_lines(log)) {
    if (line.find("too large") != std::string::npos) skipped.push_back(line);
  }
  const std::vector<std::string> expected = {
      " WARN tidemark_translator::upstream: upstream message too large; skipping len=5000 "
      "limit=1000",
      " WARN tidemark_translator::upstream: upstream message too large; skipping len=1200 "
      "limit=1000",
      " WARN tidemark_translator::upstream: upstream message too large; skipping len=2000 "
      "limit=1000",
  };
  EXPECT_EQ(skipped, expected);
}

// A 101 answer to `request` with its status line replaced and extra headers.
std::string upgrade_answer(const support::handshake_request& request, std::string_view status_line,
                           std::string_view extra_headers = {}) {
  // Cutting at the first line break keeps it and everything behind it, so the headers, with the
  // accept key that fits the request, stay valid and only the status line differs.
  std::string answer = support::upstream_conn::switching_protocols(request, extra_headers);
  return std::string(status_line) + answer.substr(answer.find("\r\n"));
}

// Some rows are valid answers with one header too many, others are broken at some point of the
// head. In every case the session must end before it counts or logs an upgrade.
TEST_F(Session, UpgradeResponsesThatAreRefused) {
  struct row {
    const char* name;
    support::test_upstream::responder respond;
    std::string error;
  };
  // The status line is correct in the first two rows, so the extra header alone is the reason for
  // the refusal.
  const std::string ok = "HTTP/1.1 101 Switching Protocols";
  const row rows[] = {
      {"an extension nobody offered",
       [&](const auto& req) {
         return upgrade_answer(req, ok, "Sec-WebSocket-Extensions: permessage-deflate\r\n");
       },
       "upgrade response selects an extension that was not offered "
       "(Sec-WebSocket-Extensions: permessage-deflate)"},
      {"a subprotocol nobody asked for",
       [&](const auto& req) { return upgrade_answer(req, ok, "Sec-WebSocket-Protocol: chat\r\n"); },
       "upgrade response selects a subprotocol that was not requested "
       "(Sec-WebSocket-Protocol: chat)"},
      {"a wrong accept key",
       [](const auto&) {
         return std::string(
             "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Accept: c2VjcmV0\r\n\r\n");
       },
       "The WebSocket handshake Sec-WebSocket-Accept field is invalid (HTTP 101 Switching "
       "Protocols)"},
      {"a status other than 101, with its own reason",
       [](const auto&) {
         return std::string("HTTP/1.1 429 Slow Down\r\nContent-Length: 0\r\n\r\n");
       },
       "The WebSocket handshake was declined by the remote peer (HTTP 429 Slow Down)"},
      {"a status line that is not HTTP",
       [](const auto&) { return std::string("SSH-2.0-server\r\n\r\n"); },
       "malformed upgrade response: bad version"},
      {"a status code that is not a number",
       [](const auto&) { return std::string("HTTP/1.1 1x1 Switching Protocols\r\n\r\n"); },
       "malformed upgrade response: bad status"},
      {"a head cut short",
       [](const auto&) { return std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: "); },
       "malformed upgrade response: partial message"},
      {"no answer at all", [](const auto&) { return std::string(); },
       "connection closed before the upgrade response (end of stream)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    log_capture log;
    support::test_upstream upstream;
    upstream.expect_upgrade(r.respond, [](support::upstream_conn& conn) {
      // Ends the upstream's side and keeps reading. Without that end the client would go on
      // waiting in the rows where the head is cut short or no answer comes.
      conn.end_sending();
      EXPECT_TRUE(conn.read_until_end());
    });
    EXPECT_EQ(ending(run(upstream.url())), "error: " + r.error);
    ASSERT_TRUE(upstream.wait_done());
    // The request itself is not part of these bytes, so an empty string means that the client sent
    // nothing after it, not even a close frame.
    EXPECT_EQ(upstream.client_bytes().at(0), "");
    // The counts run on over the rows, so a single upgrade in any of them would show in all that
    // follow.
    EXPECT_EQ(counts.snapshot().upgrades, 0u);
    EXPECT_TRUE(upstream_lines(log).empty());  // in particular no "upstream upgraded"
  }
}

// The line must show the reason as the upstream wrote it, not the standard phrase for 101: `Go
// Ahead` stays, and an empty reason leaves just the number without a trailing space.
TEST_F(Session, UpgradedLineCarriesTheStatusAsSent) {
  struct row {
    const char* status_line;
    const char* logged;
  };
  const row rows[] = {
      {"HTTP/1.1 101 Switching Protocols", "status=101 Switching Protocols"},
      {"HTTP/1.1 101 Go Ahead", "status=101 Go Ahead"},
      {"HTTP/1.1 101 ", "status=101"},  // no reason phrase: none is made up
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.status_line);
    log_capture log;
    support::test_upstream upstream;
    upstream.expect_upgrade(
        [&](const auto& req) {
          // Blank extension and subprotocol headers select nothing.
          return upgrade_answer(req, r.status_line,
                                "Sec-WebSocket-Extensions: \r\nSec-WebSocket-Protocol:\r\n");
        },
        [](support::upstream_conn& conn) { conn.send_close_empty(); });
    EXPECT_EQ(ending(run(upstream.url())), "clean");
    ASSERT_TRUE(upstream.wait_done());
    const auto lines = upstream_lines(log);
    // Asserted because the next line reads the first element.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0],
              std::string(" INFO tidemark_translator::upstream: upstream upgraded ") + r.logged);
  }
}

// One ping is the only attempt to get an answer. When nothing comes back the session ends with an
// error, so the commit it had taken is not written and will be asked for again.
TEST_F(Session, SilentUpstreamIsPingedOnceThenGivenUpWithoutFinalWrite) {
  idle_timeout_secs = 1;
  log_capture log;
  support::test_upstream upstream;
  upstream.expect([&](support::upstream_conn& conn) {
    conn.send_binary(commit(3, {}));
    // The script has sent its only message, so whatever it reads here was sent by the client on
    // its own account.
    const auto ping = conn.read_frame();
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->opcode, support::ws_opcode::ping);
    EXPECT_TRUE(ping->masked);
    EXPECT_TRUE(ping->fin);
    EXPECT_EQ(ping->payload, "");
    // No pong: the client gives up and drops the connection.
    EXPECT_TRUE(conn.read_until_end());
  });
  EXPECT_EQ(ending(run(upstream.url())), "error: no message from the upstream for 1 s");
  ASSERT_TRUE(upstream.wait_done());
  // Each opcode is followed by a space, so this is exactly one ping and no close frame.
  EXPECT_EQ(support::opcodes_of(upstream.client_bytes().at(0)), "ping ");
  EXPECT_EQ(cursor_file(), std::nullopt);  // an error end: no final write
  const auto lines = upstream_lines(log);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(),
            " WARN tidemark_translator::upstream: upstream idle; reconnecting idle_secs=1");
}

TEST_F(Session, MessagesAndPongsKeepAQuietUpstreamConnected) {
  idle_timeout_secs = 1;
  support::test_upstream upstream;
  upstream.expect([&](support::upstream_conn& conn) {
    // A message more often than every half timeout: no ping is needed,
    // however long it goes on.
    for (int i = 0; i < 10; ++i) {
      // Ten messages 150 ms apart take 1.5 seconds, more than the timeout of one second, while
      // each gap stays well below half of it. The session lasts only if every message starts the
      // time anew.
      conn.send_binary(commit(20 + i, {}));
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    // Then silence, each ping answered: the session stays.
    for (int i = 0; i < 3; ++i) {
      const auto ping = conn.read_frame();
      ASSERT_TRUE(ping);
      ASSERT_EQ(ping->opcode, support::ws_opcode::ping);
      // The pong is the only sign of life in this part, so it has to count like a message.
      conn.send_frame(support::ws_opcode::pong, ping->payload);
    }
    conn.send_close(1000, "");
    EXPECT_TRUE(conn.read_until_end());
  });
  EXPECT_EQ(ending(run(upstream.url())), "clean");
  ASSERT_TRUE(upstream.wait_done());
  // Exactly the three pings of the silent part; a ping during the first part would have come out
  // as a fourth or in the wrong place.
  EXPECT_EQ(support::opcodes_of(upstream.client_bytes().at(0)), "ping ping ping ");
  // The last commit of the loop: 20 + 9.
  EXPECT_EQ(cursor_file(), "29\n");
}

TEST_F(Session, UpstreamThatNeverAnswersTheUpgradeIsGivenUpAfterTheTimeout) {
  idle_timeout_secs = 1;
  // The connection is accepted but no byte ever comes back, so the timeout strikes in the upgrade,
  // and the error names that step.
  support::mute_listener mute;
  EXPECT_EQ(ending(run("ws://127.0.0.1:" + std::to_string(mute.port()) + "/")),
            "error: no connection to the upstream within 1 s (timed out in the WebSocket upgrade)");
  // The limit covers connecting as well as an open session, and an attempt that fails this way is
  // not counted as an upgrade.
  EXPECT_EQ(counts.snapshot().upgrades, 0u);
}

// TLS: a test authority trusted through SSL_CERT_FILE.
class TlsSession : public Session {
 protected:
  // Both variables are set, because the system's own certificate directory could otherwise add
  // roots. The file holds only the test authority and the directory is empty, so nothing else is
  // trusted.
  void SetUp() override {
    support::write_file(dir / "roots.pem", ca.cert_pem());
    std::filesystem::create_directory(dir / "no-roots");
    set_env("SSL_CERT_FILE", (dir / "roots.pem").string());
    set_env("SSL_CERT_DIR", (dir / "no-roots").string());
  }
  void TearDown() override {
    // A variable that was not set before has to be removed again; setting it to an empty string
    // would not be the same. Each name is saved once, so the order does not matter.
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  void set_env(const std::string& name, const std::string& value) {
    // getenv points into the environment itself, and setenv may change what is there, so the old
    // value is copied into a string first.
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }

  // Created anew for every test, so a certificate from one test means nothing to another.
  support::test_ca ca;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The same exchange as over plain TCP: the commit, the pong, the close frame and the final write
// all have to work through the encrypted stream.
TEST_F(TlsSession, TrustedCertificateCarriesTheSession) {
  support::test_upstream upstream(ca.issue("DNS:localhost"));
  upstream.expect([](support::upstream_conn& conn) {
    conn.send_binary(commit(11, {create("app.bsky.feed.post", "a")}));
    conn.send_ping("tls");
    const auto pong = conn.read_frame();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->payload, "tls");
    conn.send_close(1001, "going away");
  });
  // "localhost" may also resolve to ::1, where nothing listens: the next
  // address is tried.
  EXPECT_EQ(ending(run(upstream.url("/xrpc/sub?x=1", "localhost"))), "clean");
  ASSERT_TRUE(upstream.wait_done());
  EXPECT_EQ(upstream.requests().at(0).target, "/xrpc/sub?x=1");
  EXPECT_EQ(cursor_file(), "11\n");
  EXPECT_EQ(drain(bus.second).size(), 1u);
}

// Two separate conditions, each broken alone: the name fits but the authority is unknown, then the
// authority is trusted but the certificate does not fit the host.
TEST_F(TlsSession, UntrustedOrMismatchedCertificatesFail) {
  support::test_ca stranger("some other CA");
  struct row {
    const char* name;
    support::pem_identity identity;
    const char* host;
    const char* detail;
  };
  // In the second row the certificate names `localhost`, while the URL gives an IP address. That
  // the name leads to the same machine does not help: the address itself must be in the
  // certificate.
  const row rows[] = {
      {"unknown authority", stranger.issue("DNS:localhost"), "localhost",
       "unable to get local issuer certificate"},
      {"name mismatch", ca.issue("DNS:localhost"), "127.0.0.1", "IP address mismatch"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    support::test_upstream upstream(r.identity);
    // The script starts only after a completed handshake, so merely running it is the failure.
    upstream.expect([](support::upstream_conn&) { ADD_FAILURE() << "handshake went through"; });
    const auto outcome = run(upstream.url("/", r.host));
    ASSERT_FALSE(outcome);
    // The general text shows that verification failed and the row's detail shows why, so one cause
    // cannot pass for the other.
    EXPECT_NE(outcome.error().find("certificate verify failed"), std::string::npos)
        << outcome.error();
    EXPECT_NE(outcome.error().find(r.detail), std::string::npos) << outcome.error();
    ASSERT_TRUE(upstream.wait_done());
    // No request arrived, so the check comes before the URL's path and query are sent to the peer.
    EXPECT_EQ(upstream.requests().size(), 0u);
  }
}

TEST_F(TlsSession, UpstreamThatNeverAnswersTheTlsHandshakeIsGivenUpAfterTheTimeout) {
  idle_timeout_secs = 1;
  // The same silent listener as in the plain test, but with `wss` the client already waits in the
  // TLS handshake, one step earlier.
  support::mute_listener mute;
  EXPECT_EQ(ending(run("wss://127.0.0.1:" + std::to_string(mute.port()) + "/")),
            "error: no connection to the upstream within 1 s (timed out in the TLS handshake)");
}

TEST_F(TlsSession, NoRootCertificateAtAllIsSaidSo) {
  // Replaces the file that SetUp wrote, and with the empty directory no root is left. The
  // fixture's `tls` member exists before SetUp runs, so the tests count on the roots being read
  // later, when a session needs them.
  support::write_file(dir / "roots.pem", "");
  support::test_upstream upstream(ca.issue("DNS:localhost"));
  const auto outcome = run(upstream.url("/", "localhost"));
  ASSERT_FALSE(outcome);
  EXPECT_NE(outcome.error().find("no trusted root certificates could be loaded"), std::string::npos)
      << outcome.error();
  // The roots are loaded before connecting, so the cause is reported instead of a failed
  // verification for every upstream.
  EXPECT_EQ(upstream.connections(), 0u);
}

}  // namespace
}  // namespace tidemark::translator
