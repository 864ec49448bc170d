// The upstream read layer ground over read splits: each frame script is read
// as the session reads it, through `upstream_stream` and the WebSocket client,
// once with the transport handing out all it is asked for, then with the
// transport's reads split at every offset and byte by byte. Every way must
// give the same messages, the same pongs written and the same ending.
#include "upstream_stream.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/beast/websocket/error.hpp>

#include "support/ws_script.hpp"

namespace tidemark::translator {
namespace {

using namespace testing;
using namespace std::string_literals;
using error_code = boost::system::error_code;
namespace websocket = boost::beast::websocket;

constexpr std::uint8_t binary_op = 0x82;  // FIN and the opcode
constexpr std::uint8_t text_op = 0x81;
constexpr std::uint8_t ping_op = 0x89;
constexpr std::uint8_t pong_op = 0x8A;
constexpr std::uint8_t close_op = 0x88;
constexpr std::uint8_t first_fragment = 0x02;  // binary, FIN clear
constexpr std::uint8_t continuation = 0x00;
constexpr std::uint8_t last_continuation = 0x80;

constexpr std::array<std::uint8_t, 4> some_mask = {0x12, 0x34, 0x56, 0x78};

// A payload of `size` bytes that differs from its neighbours wherever it is cut.
std::string payload(std::size_t size, std::uint8_t seed = 0) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    out[i] = static_cast<char>((i * 131 + seed * 17 + (i >> 8)) & 0xFF);
  return out;
}

std::string close_payload(std::uint16_t code, std::string_view reason) {
  return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)} +
         std::string(reason);
}

ws_event binary(std::string bytes) {
  const std::uint64_t size = bytes.size();
  return {ws_event::kind::binary, std::move(bytes), size, false};
}
ws_event text(std::string bytes) {
  const std::uint64_t size = bytes.size();
  return {ws_event::kind::text, std::move(bytes), size, false};
}
ws_event ping(std::string bytes) {
  const std::uint64_t size = bytes.size();
  return {ws_event::kind::ping, std::move(bytes), size, false};
}
ws_event close_event(std::string reason) {
  const std::uint64_t size = reason.size();
  return {ws_event::kind::close, std::move(reason), size, false};
}
ws_event skipped_binary(std::uint64_t size) {
  return {ws_event::kind::binary, {}, size, true};
}
sent_frame pong(std::string bytes) {
  return {0xA, std::move(bytes)};
}

// Endings. Where the layer stood in the stream is read by the session only at
// an end of stream (to tell a finished stream from one cut inside a frame or
// a fragmented message), and the refused length only for a refused frame;
// after a protocol error they depend on how much of the bad frame had come.
read_ending ended(error_code ec) {
  read_ending e;
  e.ec = ec;
  e.upgraded = true;
  return e;
}

read_ending ended_inside(bool inside_frame) {
  read_ending e = ended(boost::asio::error::eof);
  e.inside_frame = inside_frame;
  e.message_done = false;
  return e;
}

read_ending closed_with(std::uint16_t code, std::string reason) {
  read_ending e = ended(websocket::error::closed);
  e.close_code = code;
  e.close_reason = std::move(reason);
  return e;
}

read_ending refused(std::uint64_t length) {
  read_ending e = ended(make_error_code(upstream_stream_error::frame_too_long));
  e.refused_length = length;
  return e;
}

read_ending as_the_session_sees(read_ending e) {
  if (e.ec != boost::asio::error::eof) {
    e.inside_frame = false;
    e.message_done = true;
  }
  if (e.ec != make_error_code(upstream_stream_error::frame_too_long)) e.refused_length.reset();
  return e;
}

read_settings with_message_limit(std::uint64_t max_message_bytes) {
  read_settings settings;
  settings.max_message_bytes = max_message_bytes;
  return settings;
}

// Everything a read of a script gives, besides the path each message took;
// and the layer never says a message lies whole in the read-ahead when
// reading it still has to wait for the transport.
void expect_same(const read_record& got, const read_record& want, const std::string& how) {
  ASSERT_EQ(got.events, want.events) << how << "\n  got:  " << describe(got)
                                     << "\n  want: " << describe(want);
  ASSERT_EQ(as_the_session_sees(got.ending), as_the_session_sees(want.ending))
      << how << "\n  got:  " << got.ending << "\n  want: " << want.ending;
  ASSERT_EQ(got.sent, want.sent) << how << "\n  got:  " << describe(got);
  ASSERT_EQ(got.unannounced_waits, 0u) << how;
}

// The offsets a script is split at: all of them for a short script; for a
// long one those near a frame boundary, near a multiple of the read-ahead
// (counted from the end of the upgrade response, where the frames start, and
// from the start), and a spread between.
std::vector<std::size_t> split_offsets(std::size_t total, const std::vector<std::size_t>& bounds) {
  std::vector<std::size_t> out;
  constexpr std::size_t every_offset_up_to = 8 * 1024;
  if (total <= every_offset_up_to) {
    for (std::size_t k = 1; k < total; ++k) out.push_back(k);
    return out;
  }
  constexpr std::size_t near = 24;
  constexpr std::size_t spread = 4099;
  const std::size_t ahead = upstream_stream<scripted_transport>::read_ahead_capacity;
  std::set<std::size_t> picked;
  std::vector<std::size_t> centres = bounds;
  for (std::size_t k = ahead; k < total; k += ahead) {
    centres.push_back(k);
    centres.push_back(upgrade_response_size() + k);
  }
  for (const std::size_t c : centres) {
    for (std::size_t k = c > near ? c - near : 1; k <= c + near; ++k) {
      if (k >= 1 && k < total) picked.insert(k);
    }
  }
  for (std::size_t k = 1; k < total; k += spread) picked.insert(k);
  return {picked.begin(), picked.end()};
}

struct script {
  const char* name;
  std::vector<std::string> frames;
  std::vector<ws_event> events;  // what any read must give
  std::vector<sent_frame> sent;  // the pongs written
  read_ending ending;
  read_settings settings = {};
  error_code transport_end = boost::asio::error::eof;
};

std::vector<script> scripts() {
  const auto frame = [](std::uint8_t first, std::string_view bytes,
                        length_form form = length_form::shortest) {
    return server_frame(first, bytes, form);
  };
  const error_code eof = boost::asio::error::eof;
  const std::string big = payload(65536, 1);
  const std::string straddler = payload(100 * 1024, 2);
  const std::string over_read_ahead = payload(300 * 1024, 3);
  return {
      {"binary, 7-bit lengths",
       {frame(binary_op, ""), frame(binary_op, payload(1)), frame(binary_op, payload(125, 4))},
       {binary(""), binary(payload(1)), binary(payload(125, 4))},
       {},
       ended(eof)},
      {"binary, 16-bit lengths",
       {frame(binary_op, payload(126)), frame(binary_op, payload(1000, 5))},
       {binary(payload(126)), binary(payload(1000, 5))},
       {},
       ended(eof)},
      {"binary, 64-bit length",
       {frame(binary_op, "x"), frame(binary_op, big), frame(binary_op, "y")},
       {binary("x"), binary(big), binary("y")},
       {},
       ended(eof)},
      {"ping between messages, each answered with a pong",
       {frame(binary_op, "a"), frame(ping_op, "are you there"), frame(binary_op, "b"),
        frame(ping_op, "")},
       {binary("a"), ping("are you there"), binary("b"), ping("")},
       {pong("are you there"), pong("")},
       ended(eof)},
      {"fragments, with a ping between them",
       {frame(first_fragment, "one "), frame(continuation, payload(200, 6)),
        frame(ping_op, "p"), frame(last_continuation, "three"), frame(binary_op, "after")},
       {ping("p"), binary("one " + payload(200, 6) + "three"), binary("after")},
       {pong("p")},
       ended(eof)},
      {"text",
       {frame(text_op, "hello"), frame(binary_op, "b"), frame(text_op, "")},
       {text("hello"), binary("b"), text("")},
       {},
       ended(eof)},
      {"text that is not UTF-8",
       {frame(binary_op, "b"), frame(text_op, "ok \xC3\x28"s)},
       {binary("b")},
       {},
       ended(websocket::error::bad_frame_payload)},
      {"masked binary frame from the server",
       {frame(binary_op, "b"), server_frame(binary_op, "hidden", length_form::shortest, some_mask)},
       {binary("b")},
       {},
       ended(websocket::error::bad_masked_frame)},
      {"masked ping from the server",
       {server_frame(ping_op, "p", length_form::shortest, some_mask), frame(binary_op, "b")},
       {},
       {},
       ended(websocket::error::bad_masked_frame)},
      {"close with a code and a reason",
       {frame(binary_op, "b"), frame(close_op, close_payload(1001, "going away")),
        frame(binary_op, "never read")},
       {binary("b"), close_event("going away")},
       {},
       closed_with(1001, "going away")},
      {"close without a code",
       {frame(close_op, "")},
       {close_event("")},
       {},
       closed_with(0, "")},
      {"16-bit length for a short payload",
       {frame(binary_op, "b"), frame(binary_op, "short", length_form::bits16)},
       {binary("b")},
       {},
       ended(websocket::error::bad_size)},
      {"64-bit length for a 16-bit payload",
       {frame(binary_op, payload(300), length_form::bits64)},
       {},
       {},
       ended(websocket::error::bad_size)},
      {"reserved bit",
       {frame(binary_op, "b"), frame(0xC2, "rsv1")},
       {binary("b")},
       {},
       ended(websocket::error::bad_reserved_bits)},
      {"continuation without a first fragment",
       {frame(last_continuation, "orphan")},
       {},
       {},
       ended(websocket::error::bad_continuation)},
      {"end of stream inside a frame",
       {frame(binary_op, "b"), frame(binary_op, payload(300)).substr(0, 150)},
       {binary("b")},
       {},
       ended_inside(true)},
      {"end of stream between fragments",
       {frame(binary_op, "b"), frame(first_fragment, "half")},
       {binary("b")},
       {},
       ended_inside(false)},
      {"connection reset after whole messages",
       {frame(binary_op, "b"), frame(ping_op, "p")},
       {binary("b"), ping("p")},
       {pong("p")},
       ended(boost::asio::error::connection_reset),
       {},
       boost::asio::error::connection_reset},
      {"frame declaring more than any message may hold",
       {frame(binary_op, "b"), "\x82\x7F\x00\x00\x01\x00\x00\x00\x00\x00"s + payload(100)},
       {binary("b")},
       {},
       refused(std::uint64_t{1} << 40)},
      {"messages over the message limit, read through and skipped",
       {frame(binary_op, payload(100)), frame(binary_op, payload(101)), frame(text_op, "tt"),
        frame(first_fragment, payload(60)), frame(last_continuation, payload(60)),
        frame(binary_op, "b")},
       {binary(payload(100)), skipped_binary(101), text("tt"), skipped_binary(120), binary("b")},
       {},
       ended(eof),
       with_message_limit(100)},
      {"message straddling the read-ahead",
       {frame(binary_op, "first"), frame(binary_op, payload(200 * 1024, 8)),
        frame(binary_op, straddler), frame(binary_op, "last")},
       {binary("first"), binary(payload(200 * 1024, 8)), binary(straddler), binary("last")},
       {},
       ended(eof)},
      {"message larger than the read-ahead",
       {frame(binary_op, "first"), frame(binary_op, over_read_ahead), frame(binary_op, "last")},
       {binary("first"), binary(over_read_ahead), binary("last")},
       {},
       ended(eof)},
  };
}

TEST(UpstreamStreamGrind, EveryReadSplitGivesTheMessagesAndTheEndingOfOneRead) {
  for (const auto& s : scripts()) {
    SCOPED_TRACE(s.name);
    std::string frames;
    std::vector<std::size_t> bounds = {upgrade_response_size()};  // offsets where frames end
    for (const auto& f : s.frames) {
      frames += f;
      bounds.push_back(upgrade_response_size() + frames.size());
    }
    const std::size_t total = upgrade_response_size() + frames.size();

    read_plan one_read;
    one_read.end = s.transport_end;
    const read_record whole = read_through_layer(frames, one_read, s.settings);
    read_record want;
    want.events = s.events;
    want.sent = s.sent;
    want.ending = s.ending;
    expect_same(whole, want, "one read");

    for (const std::size_t k : split_offsets(total, bounds)) {
      read_plan split = one_read;
      split.cuts = {k};
      expect_same(read_through_layer(frames, split, s.settings), whole,
                  "split at " + std::to_string(k) + " of " + std::to_string(total));
      if (::testing::Test::HasFatalFailure()) return;
    }
    read_plan bytewise = one_read;
    bytewise.max_read = 1;
    expect_same(read_through_layer(frames, bytewise, s.settings), whole, "byte by byte");
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// The messages are the same whichever path reads them, so the grind would
// pass as well if every message went through the client. Plain binary
// messages must come from the read-ahead however the reads are split (one
// is whole there at the latest once its last byte came); one larger than
// the read-ahead never does.
TEST(UpstreamStreamGrind, PlainBinaryMessagesAreTakenFromTheReadAhead) {
  const std::string frames = server_frame(binary_op, "a") +
                             server_frame(binary_op, payload(1000)) +
                             server_frame(binary_op, payload(300 * 1024));
  read_plan bytewise;
  bytewise.max_read = 1;
  for (const auto& plan : {read_plan{}, bytewise}) {
    const read_record r = read_through_layer(frames, plan);
    EXPECT_EQ(r.events.size(), 3u);
    EXPECT_EQ(r.taken_in_place, 2u);
  }
}

}  // namespace
}  // namespace tidemark::translator
