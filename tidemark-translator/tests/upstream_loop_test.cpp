// The reconnecting loop: the backoff sequence as a table, then the real loop
// against a scripted upstream: the cursor carried from one session to the
// next, the reconnect counter by cause, and the connected gauge.
#include "upstream_loop.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "backoff.hpp"
#include "logging.hpp"
#include "metrics.hpp"
#include "support/temp_dir.hpp"
#include "support/test_upstream.hpp"
#include "tidemark/testing/frame_builder.hpp"

namespace tidemark::translator {
namespace {

namespace asio = boost::asio;
namespace frames = tidemark::testing;
namespace support = tidemark::translator::testing;

// The pauses taken after a series of sessions, each ending cleanly or not.
std::vector<std::uint64_t> pauses(std::uint64_t min_ms, std::uint64_t max_ms,
                                  const std::vector<bool>& clean_ends) {
  // A fresh backoff for each row, so no row starts from the delay another one reached.
  reconnect_backoff backoff(min_ms, max_ms);
  std::vector<std::uint64_t> out;
  for (bool clean : clean_ends) {
    // The pause is read before the ending is reported, since a clean end changes only the pause
    // after the next session. In the first row the clean end is sixth: its own pause is still
    // 1000, and the seventh is back at 100.
    out.push_back(backoff.current_ms());
    backoff.after_pause(clean);
  }
  return out;
}

// Each row gives the two bounds, how the sessions ended, and the pause expected after each of
// them, so both lists have the same length.
TEST(ReconnectBackoff, DoublesToTheCapAndResetsAfterACleanEnd) {
  const bool F = false, T = true;
  struct row {
    const char* name;
    std::uint64_t min_ms, max_ms;
    std::vector<bool> clean_ends;
    std::vector<std::uint64_t> expected;
  };
  // With a maximum below the minimum the first pause is the minimum itself, uncapped. For 1000 and
  // 100 that gives 1000, then the doubled 2000 is cut to 100, and a clean end puts the next pause
  // back at 1000.
  const row rows[] = {
      {"five failures, a clean end, a failure",
       100,
       1000,
       {F, F, F, F, F, T, F},
       {100, 200, 400, 800, 1000, 1000, 100}},
      {"defaults",
       500,
       30000,
       {F, F, F, F, F, F, F, F},
       {500, 1000, 2000, 4000, 8000, 16000, 30000, 30000}},
      {"clean ends only", 100, 1000, {T, T, T}, {100, 100, 100}},
      {"a long good session ending in an error does not reset",
       100,
       1000,
       {F, F, F},
       {100, 200, 400}},
      {"maximum below minimum", 1000, 100, {F, F, T, F}, {1000, 100, 100, 1000}},
      // Below the floor, both bounds are raised to it.
      {"zero minimum", 0, 1000, {F, F, T, F}, {100, 200, 400, 100}},
      {"zero minimum and maximum", 0, 0, {F, F, T, F}, {100, 100, 100, 100}},
      {"minimum under the floor", 50, 30000, {F, F, F}, {100, 200, 400}},
      {"maximum under the floor", 100, 20, {F, F, T}, {100, 100, 100}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(pauses(r.min_ms, r.max_ms, r.clean_ends), r.expected);
  }
}

TEST(ReconnectBackoff, DoublingNearTheTopOfTheRangeTakesTheCap) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  // max / 2 + 1 is 2^63, and twice that wraps to 0 in 64 bits. Without a check before the
  // multiplication the pause would become 0 instead of the cap.
  EXPECT_EQ(reconnect_backoff::doubled(max / 2 + 1, 30000), 30000u);
  EXPECT_EQ(reconnect_backoff::doubled(max, max), max);
  // The largest value that can still be doubled: 2 * (2^63 - 1) is 2^64 - 2, one below the cap, so
  // it comes back as it is.
  EXPECT_EQ(reconnect_backoff::doubled(max / 2, max), max - 1);
}

// The rest of the commit keeps the builder's defaults, as the loop tests look only at the sequence
// number.
frames::byte_vector commit_with_seq(std::int64_t seq) {
  frames::commit_contents contents;
  contents.seq = seq;
  return frames::commit_frame(contents);
}

// The counter belongs to the process, not to a test, so the tests below take its value first and
// compare differences.
std::uint64_t reconnects(std::string_view cause) {
  return metrics::upstream_reconnects_total().with_label(cause).value();
}

// The captured lines of the upstream target, from the message on.
std::vector<std::string> upstream_messages(const log_capture& log) {
  std::vector<std::string> out;
  // The leading space and the trailing colon and space are part of the match, so what follows it
  // is exactly the message and its fields.
  constexpr std::string_view target = " tidemark_translator::upstream: ";
  for (const auto& line : log.lines()) {
    const auto at = line.find(target);
    if (at != std::string::npos) out.push_back(line.substr(at + target.size()));
  }
  return out;
}

std::vector<std::string> starting_with(const std::vector<std::string>& lines,
                                       std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    // With a start position of 0, rfind can match only at the very beginning of the line, which
    // makes it a prefix test.
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  }
  return out;
}

// Runs the loop until `done` holds, then drops it as the shell does at
// shutdown.
void run_loop_until(const upstream_loop_settings& config, const std::function<bool()>& done) {
  // Declared first and so destroyed last: the loop has no end of its own here, and its suspended
  // coroutine is destroyed together with the io_context.
  asio::io_context io;
  auto [sender, receiver] = EventBus::create(64);
  asio::co_spawn(io, run_upstream(config, sender), asio::detached);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The condition is checked between slices of 20 ms, on the thread that runs the loop. The
  // shortest pause is 100 ms, so once the last expected ending is counted the loop is still
  // pausing when it is dropped, and no further connection shows up in the request counts.
  while (!done() && std::chrono::steady_clock::now() < give_up) {
    io.run_for(std::chrono::milliseconds(20));
  }
  // Reaching the time limit fails the test here but does not stop it; the caller's own checks
  // still run and show how far the loop came.
  EXPECT_TRUE(done()) << "the loop did not get there";
}

class Loop : public ::testing::Test {
 protected:
  // The delays are short enough to run through the whole backoff in a few seconds, and a cap of
  // ten times the minimum is reached after four doublings: 100, 200, 400, 800, 1000.
  Loop() {
    config.cursor_path = dir / "cursor";
    config.reconnect_min_delay_ms = 100;
    config.reconnect_max_delay_ms = 1000;
    // An hour is longer than any test here runs, so the periodic write stays out of the way and
    // only a clean end writes the cursor file.
    config.cursor_flush_secs = 3600;
  }
  support::temp_dir dir;
  upstream_loop_settings config;
};

// Three sessions: a close frame, a reset and a plain end of stream. The request targets show which
// cursor each session started from, the counters how each one ended.
TEST_F(Loop, CarriesTheCursorAcrossSessionsAndCountsEachEnd) {
  log_capture log("info");
  support::test_upstream upstream;
  config.upstream_url = upstream.url("/xrpc/sub");
  // First session: no cursor yet; ends with a close frame, which writes 42.
  upstream.expect([](support::upstream_conn& conn) {
    conn.send_ping("");
    // The pong shows that the client is past the upgrade, so the gauge can be read without a race.
    conn.read_frame();
    EXPECT_EQ(metrics::upstream_connected().value(), 1);
    conn.send_binary(commit_with_seq(42));
    conn.send_close(1000, "");
  });
  // Second: resumes at 42; a reset loses 43, which was never written.
  upstream.expect([](support::upstream_conn& conn) {
    conn.send_binary(commit_with_seq(43));
    conn.send_ping("");
    // Frames are handled in order, so the pong for the ping behind it proves that 43 was taken in.
    // The next session asking for 42 is then due to the error end, not to a frame that was lost on
    // the way.
    conn.read_frame();
    conn.reset();
  });
  // Third: still 42.
  upstream.expect([](support::upstream_conn& conn) { conn.end(); });

  const auto clean_before = reconnects("clean_eof");
  const auto error_before = reconnects("error");
  run_loop_until(config, [&] {
    // The counts must match exactly: the close frame and the end of stream are the two clean ends,
    // the reset is the one error.
    return reconnects("clean_eof") == clean_before + 2 && reconnects("error") == error_before + 1;
  });
  EXPECT_EQ(metrics::upstream_connected().value(), 0);

  const auto requests = upstream.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/xrpc/sub");
  EXPECT_EQ(requests[1].target, "/xrpc/sub?cursor=42");
  EXPECT_EQ(requests[2].target, "/xrpc/sub?cursor=42");
  // The third session observed nothing, so its clean end left the 42 of the first one in place.
  EXPECT_EQ(support::read_file(config.cursor_path), "42\n");

  const auto base = upstream.url("/xrpc/sub");
  const auto lines = upstream_messages(log);
  const std::vector<std::string> connecting = {
      "connecting to upstream url=" + base + " starting_cursor=None",
      "connecting to upstream url=" + base + "?cursor=42 starting_cursor=Some(42)",
      "connecting to upstream url=" + base + "?cursor=42 starting_cursor=Some(42)",
  };
  EXPECT_EQ(starting_with(lines, "connecting"), connecting);
  const std::vector<std::string> ends = {
      "upstream loop ended cleanly (stream closed)",
      "upstream loop exited with error err=Connection reset by peer",
      "upstream loop ended cleanly (stream closed)",
  };
  EXPECT_EQ(starting_with(lines, "upstream loop"), ends);
}

// The broken file costs one warning and a start without a cursor. The first session then ends
// cleanly and writes -7 over it, so the second session reads a good file and the warning is not
// repeated.
TEST_F(Loop, UnreadableCursorIsIgnoredAndAQueryTakesTheAmpersand) {
  log_capture log("info");
  support::test_upstream upstream;
  config.upstream_url = upstream.url("/sub?x=1");
  support::write_file(config.cursor_path, "abc\n");
  upstream.expect([](support::upstream_conn& conn) {
    // A negative sequence number must survive the file and the query unchanged, sign included.
    conn.send_binary(commit_with_seq(-7));
    conn.end();
  });
  upstream.expect([](support::upstream_conn& conn) { conn.end(); });

  const auto clean_before = reconnects("clean_eof");
  run_loop_until(config, [&] { return reconnects("clean_eof") == clean_before + 2; });

  const auto requests = upstream.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/sub?x=1");
  // The configured URL already has a query, so the cursor is joined with `&`; the other test,
  // whose URL has none, gets `?`.
  EXPECT_EQ(requests[1].target, "/sub?x=1&cursor=-7");
  const auto warnings =
      starting_with(upstream_messages(log), "cursor read failed, starting from head");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "cursor read failed, starting from head err=read cursor file " +
                             config.cursor_path.string() + ": invalid digit found in string");
}

// Seven sessions in a fixed order: two rejections, a cut frame, two rejections, a clean close, one
// rejection. The clean close is the only one that may bring the pause back to the minimum.
TEST_F(Loop, PausesFollowTheBackoffAcrossFailuresAndACleanEnd) {
  log_capture log("info");
  support::test_upstream upstream;
  config.upstream_url = upstream.url();
  const std::string rejected = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n";
  for (int i = 0; i < 2; ++i) upstream.expect({}, rejected);
  // An end of stream in the middle of a frame is a failure too: no reset.
  upstream.expect([](support::upstream_conn& conn) {
    // The header announces a binary frame of 16 bytes (0x10) and only the 4 bytes of `half`
    // follow. The length 6 is the 2 header bytes and those 4.
    conn.write_all(std::string("\x82\x10half", 6));
    conn.end();
  });
  for (int i = 0; i < 2; ++i) upstream.expect({}, rejected);
  upstream.expect([](support::upstream_conn& conn) { conn.send_close(1000, ""); });
  upstream.expect({}, rejected);

  const auto clean_before = reconnects("clean_eof");
  const auto error_before = reconnects("error");
  run_loop_until(config, [&] {
    // Six errors: the two rejections, the cut frame, two more rejections, and the last one after
    // the clean close.
    return reconnects("clean_eof") == clean_before + 1 && reconnects("error") == error_before + 6;
  });

  std::vector<std::string> pauses;
  for (const auto& line : starting_with(upstream_messages(log), "reconnecting after backoff")) {
    // 11 is the length of `backoff_ms=`, so only the number is kept.
    pauses.push_back(line.substr(line.find("backoff_ms=") + 11));
  }
  // The second 1000 is the pause after the clean close; the reset shows in the 100 that follows
  // the last rejection.
  const std::vector<std::string> expected = {"100", "200", "400", "800", "1000", "1000", "100"};
  EXPECT_EQ(pauses, expected);
  EXPECT_EQ(starting_with(upstream_messages(log),
                          "upstream loop exited with error err=end of "
                          "stream inside a WebSocket frame")
                .size(),
            1u);
}

TEST_F(Loop, RefusedAttemptsAreErrorsAndPauseEvenWithZeroDelays) {
  log_capture log("info");
  // The port comes from a listener that is gone by the end of its statement, so connecting to it
  // is refused at once.
  std::uint16_t closed_port;
  { closed_port = support::test_upstream().port(); }
  config.upstream_url = "ws://127.0.0.1:" + std::to_string(closed_port) + "/";
  // Both delays are raised to the floor of 100 ms, so refused attempts do not turn into a busy
  // loop.
  config.reconnect_min_delay_ms = 0;
  config.reconnect_max_delay_ms = 0;
  const auto error_before = reconnects("error");
  // At least four, since the loop goes on retrying and the test needs no exact number of attempts.
  run_loop_until(config, [&] { return reconnects("error") >= error_before + 4; });
  EXPECT_EQ(metrics::upstream_connected().value(), 0);

  const auto lines = upstream_messages(log);
  const auto pauses = starting_with(lines, "reconnecting after backoff");
  ASSERT_GE(pauses.size(), 4u);
  // With minimum and maximum both at 100 the doubling has no room, so every pause is the same.
  for (const auto& line : pauses) EXPECT_EQ(line, "reconnecting after backoff backoff_ms=100");
}

}  // namespace
}  // namespace tidemark::translator
