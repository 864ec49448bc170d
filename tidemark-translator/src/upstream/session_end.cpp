// The classification of a session's read loop ending.
#include "session_end.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/websocket/error.hpp>

namespace tidemark::translator {

namespace {

// A TLS peer that closes without its close notification ends the stream too.
bool is_end_of_stream(const boost::system::error_code& ec) {
  return ec == boost::asio::error::eof || ec == boost::asio::ssl::error::stream_truncated;
}

}  // namespace

// Each check relies on the ones above it: once the end-of-stream test has passed, the error is
// known to be a transport end, and the facts only say where it fell.
read_end classify_read_end(const read_end_facts& facts) {
  if (facts.error == boost::beast::websocket::error::closed) {
    return {read_end_reason::close_frame, clean_end::stream_finished};
  }
  if (facts.pong_failed) return {read_end_reason::pong_failed, clean_end::stream_finished};
  if (!is_end_of_stream(facts.error)) {
    return {read_end_reason::read_error, fail(facts.error.message())};
  }
  // Tested before message_done because both can hold: a cut inside the second frame of a
  // fragmented message is reported as end_inside_frame.
  if (facts.inside_frame) {
    return {read_end_reason::end_inside_frame, fail("end of stream inside a WebSocket frame")};
  }
  if (!facts.message_done) {
    return {read_end_reason::end_inside_message,
            fail("end of stream inside a fragmented WebSocket message")};
  }
  return {read_end_reason::end_of_stream, clean_end::stream_finished};
}

bool resets_backoff(const session_outcome& outcome) {
  // The outcome is tested first because a failed one holds no clean_end to read; an error_frame
  // yields false.
  return outcome && *outcome == clean_end::stream_finished;
}

}  // namespace tidemark::translator
