// How an upstream session ends: its outcome, and why its read loop ended as
// a plain decision over what the read failed with and where in the stream it
// stood, which the session then logs and returns.
#pragma once

#include <string>

#include <boost/system/error_code.hpp>

#include "tidemark/result.hpp"

namespace tidemark::translator {

// How a session that did not fail ended: the upstream finished the stream
// (end of stream between messages, close message, failed pong), or it
// answered with an error frame, which it will most likely send again to the
// same request (a cursor in the future, say).
enum class clean_end { stream_finished, error_frame };

// Success is a clean end; a failure carries the connection or read error's
// text. Default-constructed it is a finished stream: a coroutine's result
// type must have a default, which Asio passes on beside an exception.
struct [[nodiscard]] session_outcome : tidemark::result<clean_end, std::string> {
  using base = tidemark::result<clean_end, std::string>;
  using base::base;
  session_outcome() : base(clean_end::stream_finished) {}
};

// Whether the reconnect pause returns to its minimum after this session:
// only after the upstream finished a stream. An error frame is counted and
// logged as a clean end, but reconnecting at once would only fetch it again.
bool resets_backoff(const session_outcome& outcome);

// Why the read loop of an upgraded session ended.
enum class read_end_reason {
  close_frame,         // the upstream sent a close message: clean, logged
  pong_failed,         // a pong could not be written: clean, logged
  end_of_stream,       // the transport ended between messages: clean
  end_inside_frame,    // the transport ended inside a frame: an error
  end_inside_message,  // it ended between the frames of a fragmented message: an error
  read_error,          // any other failed read: an error with its text
};

// Where the read loop stood when the read failed.
struct read_end_facts {
  boost::system::error_code error;  // what the read failed with
  bool pong_failed = false;         // a pong write failed before
  bool inside_frame = false;        // part of a frame had been read
  bool message_done = true;         // no fragmented message was under way
};

struct read_end {
  read_end_reason reason;
  session_outcome outcome;
};

// A close message wins over everything; a failed pong is the upstream gone
// away, whatever the read then said. Only an end of stream between messages
// is the upstream finishing its stream.
read_end classify_read_end(const read_end_facts& facts);

}  // namespace tidemark::translator
