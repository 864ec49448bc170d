// Why a session's read loop ended, decided from what the read failed with
// and where in the stream it stood.
#include "session_end.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/websocket/error.hpp>

namespace tidemark::translator {
namespace {

namespace asio = boost::asio;
using reason = read_end_reason;

TEST(ReadEnd, ClassifiesEveryWayTheReadLoopEnds) {
  const boost::system::error_code closed = boost::beast::websocket::error::closed;
  const boost::system::error_code eof = asio::error::eof;
  const boost::system::error_code truncated = asio::ssl::error::stream_truncated;
  const boost::system::error_code reset = asio::error::connection_reset;
  struct row {
    const char* name;
    read_end_facts facts;
    reason expected;
    std::optional<std::string> error;  // none: a clean end
  };
  const row rows[] = {
      {"close message", {closed}, reason::close_frame, std::nullopt},
      {"close message after a failed pong", {closed, true}, reason::close_frame, std::nullopt},
      {"failed pong, then a reset", {reset, true}, reason::pong_failed, std::nullopt},
      {"failed pong inside a frame", {eof, true, true}, reason::pong_failed, std::nullopt},
      {"end of stream between messages", {eof}, reason::end_of_stream, std::nullopt},
      {"TLS peer gone without notification", {truncated}, reason::end_of_stream, std::nullopt},
      {"end of stream inside a frame",
       {eof, false, true},
       reason::end_inside_frame,
       "end of stream inside a WebSocket frame"},
      {"inside a frame of a fragmented message",
       {truncated, false, true, false},
       reason::end_inside_frame,
       "end of stream inside a WebSocket frame"},
      {"between the frames of a fragmented message",
       {eof, false, false, false},
       reason::end_inside_message,
       "end of stream inside a fragmented WebSocket message"},
      {"reset", {reset}, reason::read_error, reset.message()},
      {"reset inside a frame", {reset, false, true}, reason::read_error, reset.message()},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const read_end end = classify_read_end(r.facts);
    EXPECT_EQ(end.reason, r.expected);
    ASSERT_EQ(end.outcome.has_value(), !r.error);
    if (r.error) {
      EXPECT_EQ(end.outcome.error(), *r.error);
    } else {
      EXPECT_EQ(*end.outcome, clean_end::stream_finished);
    }
  }
}

// An error frame is a clean end for the log and the counter, but the
// upstream would answer the same request with it again: the pause keeps
// growing as after an error.
TEST(ReadEnd, OnlyAFinishedStreamResetsTheBackoff) {
  EXPECT_TRUE(resets_backoff(clean_end::stream_finished));
  EXPECT_FALSE(resets_backoff(clean_end::error_frame));
  EXPECT_FALSE(resets_backoff(fail(std::string("Connection reset by peer"))));
}

}  // namespace
}  // namespace tidemark::translator
