// The layer under the upstream WebSocket: the frame scanner on its own, then
// the layer over a fake transport that takes only a few bytes per write, so
// frames cross write boundaries.
#include "upstream_stream.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace tidemark::translator {
namespace {

namespace asio = boost::asio;
using error_code = boost::system::error_code;
using namespace std::string_literals;

std::span<const std::byte> bytes_of(const std::string& s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

// A client frame (masked) or a server frame (unmasked) with `payload`.
std::string frame(std::uint8_t first_byte, const std::string& payload, bool masked) {
  std::string out(1, static_cast<char>(first_byte));
  const char mask_bit = masked ? '\x80' : '\0';
  if (payload.size() < 126) {
    out += static_cast<char>(mask_bit | static_cast<char>(payload.size()));
  } else if (payload.size() <= 0xFFFF) {
    out += static_cast<char>(mask_bit | 126);
    out += static_cast<char>(payload.size() >> 8);
    out += static_cast<char>(payload.size() & 0xFF);
  } else {
    out += static_cast<char>(mask_bit | 127);
    for (int shift = 56; shift >= 0; shift -= 8)
      out += static_cast<char>((payload.size() >> shift) & 0xFF);
  }
  if (masked) out += "\x01\x02\x03\x04"s;
  return out + payload;  // the mask is never applied: the scanner does not read payloads
}

std::string pong(const std::string& payload) {
  return frame(0x8A, payload, true);
}

TEST(FrameScanner, FindsTheEndOfEachFrameWhateverTheLengthForm) {
  struct row {
    const char* name;
    std::string frame;
  };
  const row rows[] = {
      {"empty", frame(0x82, "", false)},
      {"7-bit length", frame(0x82, std::string(125, 'a'), false)},
      {"16-bit length", frame(0x82, std::string(126, 'a'), false)},
      {"64-bit length", frame(0x82, std::string(65536, 'a'), false)},
      {"masked", frame(0x8A, "abc", true)},
      {"masked, empty", frame(0x8A, "", true)},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // In one piece, followed by the next frame: the feed stops at the end.
    ws_frame_scanner whole;
    const std::string two = r.frame + frame(0x81, "x", false);
    const auto step = whole.feed(bytes_of(two));
    EXPECT_EQ(step.consumed, r.frame.size());
    EXPECT_TRUE(step.frame_ended);
    EXPECT_TRUE(whole.at_frame_start());

    // Byte by byte: inside the frame from its first byte to its last.
    ws_frame_scanner bytewise;
    for (std::size_t i = 0; i < r.frame.size(); ++i) {
      const auto one = bytewise.feed(bytes_of(r.frame).subspan(i, 1));
      ASSERT_EQ(one.consumed, 1u);
      ASSERT_EQ(one.frame_ended, i + 1 == r.frame.size()) << "at byte " << i;
      ASSERT_EQ(bytewise.at_frame_start(), i + 1 == r.frame.size()) << "at byte " << i;
      ASSERT_EQ(bytewise.opcode(), r.frame[0] & 0x0F);
    }
  }
}

// A transport that takes at most `max_write` bytes per write and serves
// `incoming` to reads, then the end of the stream.
class fake_transport {
 public:
  using executor_type = asio::io_context::executor_type;

  fake_transport(asio::io_context& io, std::size_t max_write) : io_(io), max_write_(max_write) {}

  executor_type get_executor() { return io_.get_executor(); }

  std::string written;
  std::string incoming;
  error_code write_error;  // fails every write when set
  std::size_t reads = 0;   // reads asked for

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& buffers) {
          if (write_error) {
            return asio::post(
                io_, [h = std::move(handler), ec = write_error]() mutable { std::move(h)(ec, 0); });
          }
          std::string chunk(std::min(max_write_, asio::buffer_size(buffers)), '\0');
          asio::buffer_copy(asio::buffer(chunk), buffers);
          written += chunk;
          asio::post(io_, [h = std::move(handler), n = chunk.size()]() mutable {
            std::move(h)(error_code{}, n);
          });
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& buffers) {
          ++reads;
          const std::size_t n = asio::buffer_copy(buffers, asio::buffer(incoming));
          incoming.erase(0, n);
          const error_code ec = n == 0 ? error_code(asio::error::eof) : error_code{};
          asio::post(io_, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
        },
        token, buffers);
  }

 private:
  asio::io_context& io_;
  std::size_t max_write_;
};

// Writes `pieces` through the layer as one whole write and returns what the
// write reported.
std::pair<error_code, std::size_t> write_through(asio::io_context& io,
                                                 upstream_stream<fake_transport>& layer,
                                                 const std::vector<std::string>& pieces) {
  std::vector<asio::const_buffer> buffers;
  for (const auto& piece : pieces) buffers.push_back(asio::buffer(piece));
  std::pair<error_code, std::size_t> result;
  asio::async_write(layer, buffers, [&](const error_code& ec, std::size_t n) { result = {ec, n}; });
  io.restart();
  io.run();
  return result;
}

TEST(UpstreamStream, AfterTheUpgradeOnlyPongsReachTheTransport) {
  asio::io_context io;
  upstream_stream<fake_transport> layer(io, 3);  // frames cross write boundaries
  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  EXPECT_EQ(write_through(io, layer, {request}), std::make_pair(error_code{}, request.size()));
  layer.begin_frames();

  const std::string close = frame(0x88, "\x03\xEA"s, true);
  const std::string data = frame(0x82, std::string(300, 'd'), true);
  const std::vector<std::vector<std::string>> writes = {
      {pong("abc")},
      {close},
      {pong("")},
      {data},
      {pong("x").substr(0, 2), pong("x").substr(2)},  // one frame in two buffers
      {pong("y"), close, pong("z")},                  // three frames in one write
  };
  std::string expected = request;
  for (const auto& pieces : writes) {
    std::size_t total = 0;
    for (const auto& piece : pieces) total += piece.size();
    // Whatever is held back is reported as written.
    EXPECT_EQ(write_through(io, layer, pieces), std::make_pair(error_code{}, total));
  }
  expected += pong("abc") + pong("") + pong("x") + pong("y") + pong("z");
  EXPECT_EQ(layer.next_layer().written, expected);
  EXPECT_EQ(layer.pong_error(), std::nullopt);
}

// The layer finds frame starts by counting what it reports as written. Each
// call, with the next one starting where the reported count ended, reports
// at most the rest of one frame: all of a held-back frame at once, and of a
// frame that is sent only what the transport took.
TEST(UpstreamStream, EachWriteReportsAtMostTheRestOfOneFrame) {
  const std::string close = frame(0x88, "\x03\xE8"s, true);  // 8 bytes, held back
  const std::string stream = pong("ab") + close + pong("");  // 8 + 8 + 6 bytes
  struct row {
    std::size_t max_write;
    std::vector<std::size_t> reported;
  };
  const row rows[] = {
      {3, {3, 3, 2, 8, 3, 3}},  // the transport takes pieces; the close goes at once
      {100, {8, 8, 6}},         // the transport would take all; the calls stop at frame ends
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.max_write);
    asio::io_context io;
    upstream_stream<fake_transport> layer(io, r.max_write);
    layer.begin_frames();
    std::vector<std::size_t> reported;
    std::size_t at = 0;
    while (at < stream.size()) {
      error_code ec;
      std::size_t n = 0;
      layer.async_write_some(asio::buffer(stream.data() + at, stream.size() - at),
                             [&](const error_code& e, std::size_t k) { ec = e, n = k; });
      io.restart();
      io.run();
      ASSERT_FALSE(ec);
      ASSERT_GT(n, 0u);
      reported.push_back(n);
      at += n;
    }
    EXPECT_EQ(reported, r.reported);
    EXPECT_EQ(layer.next_layer().written, pong("ab") + pong(""));
  }
}

// Pings go out only once the session asks for them (its stall detection);
// a failed ping is not taken for a failed pong, which would end the session
// as if the upstream had gone.
TEST(UpstreamStream, PingsPassOnlyWhenAllowedAndTheirFailureIsNoPongFailure) {
  asio::io_context io;
  upstream_stream<fake_transport> layer(io, 3);
  layer.begin_frames();
  const std::string ping = frame(0x89, "", true);
  const std::string close = frame(0x88, "\x03\xE8"s, true);

  EXPECT_EQ(write_through(io, layer, {ping}), std::make_pair(error_code{}, ping.size()));
  EXPECT_EQ(layer.next_layer().written, "");

  layer.allow_pings();
  EXPECT_EQ(write_through(io, layer, {ping, close, pong("a")}),
            std::make_pair(error_code{}, ping.size() + close.size() + pong("a").size()));
  EXPECT_EQ(layer.next_layer().written, ping + pong("a"));

  layer.next_layer().write_error = asio::error::broken_pipe;
  EXPECT_EQ(write_through(io, layer, {ping}).first, asio::error::broken_pipe);
  EXPECT_EQ(layer.pong_error(), std::nullopt);
  EXPECT_EQ(write_through(io, layer, {pong("b")}).first, asio::error::broken_pipe);
  EXPECT_EQ(layer.pong_error(), error_code(asio::error::broken_pipe));
}

// Once watched, every read from the transport that brings bytes, through a
// fill or through the client, marks the time; an end of stream does not.
TEST(UpstreamStream, ArrivalsAreTimedOnEveryReadThatBringsBytes) {
  using clock = upstream_stream<fake_transport>::clock;
  asio::io_context io;
  upstream_stream<fake_transport> layer(io, 64);
  layer.begin_frames();
  const auto before_watch = clock::now();
  layer.watch_receipts();
  EXPECT_GE(layer.last_receipt(), before_watch);

  const auto before_fill = clock::now();
  layer.next_layer().incoming = frame(0x82, "abc", false);
  layer.async_fill([](const error_code&) {});
  io.run();
  EXPECT_GE(layer.last_receipt(), before_fill);
  EXPECT_EQ(layer.take_binary_message(1000).payload.size(), 3u);

  const auto before_read = clock::now();
  layer.next_layer().incoming = frame(0x89, "p", false);
  std::string got(64, '\0');
  layer.async_read_some(asio::buffer(got), [](const error_code&, std::size_t) {});
  io.restart();
  io.run();
  const auto after_read = layer.last_receipt();
  EXPECT_GE(after_read, before_read);

  error_code ec;
  layer.async_read_some(asio::buffer(got), [&ec](const error_code& e, std::size_t) { ec = e; });
  io.restart();
  io.run();
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_EQ(layer.last_receipt(), after_read);
}

TEST(UpstreamStream, KeepsTheStatusLineAndFollowsFramesAfterTheResponseHead) {
  struct row {
    const char* name;
    std::string response;
    std::optional<std::string> status;
    bool inside_frame;
  };
  const std::string head = "HTTP/1.1 101 Go Ahead\r\nUpgrade: websocket\r\n\r\n";
  const row rows[] = {
      {"head only", head, "101 Go Ahead", false},
      {"head and a whole frame", head + frame(0x82, "abc", false), "101 Go Ahead", false},
      {"head and part of a frame",
       head + "\x82\x03"
              "ab"s,
       "101 Go Ahead", true},
      {"no reason phrase", "HTTP/1.1 101 \r\n\r\n", "101", false},
      {"no complete status line", "HTTP/1.1 10", std::nullopt, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    asio::io_context io;
    upstream_stream<fake_transport> layer(io, 64);
    layer.next_layer().incoming = r.response;
    std::string got(r.response.size() + 16, '\0');
    asio::async_read(layer, asio::buffer(got), [](const error_code&, std::size_t) {});
    io.run();
    EXPECT_EQ(layer.status_line(), r.status);
    layer.begin_frames();
    EXPECT_EQ(layer.inside_frame(), r.inside_frame);
  }
}

TEST(UpstreamStream, ReadsAfterTheUpgradeAreFollowedFrameByFrame) {
  asio::io_context io;
  upstream_stream<fake_transport> layer(io, 64);
  layer.begin_frames();
  const std::string stream = frame(0x82, std::string(200, 'a'), false) + frame(0x89, "p", false);
  for (std::size_t i = 0; i < stream.size(); ++i) {
    layer.next_layer().incoming = stream.substr(i, 1);
    char byte;
    asio::async_read(layer, asio::buffer(&byte, 1), [](const error_code&, std::size_t) {});
    io.restart();
    io.run();
    const bool at_an_end = i + 1 == 204 || i + 1 == stream.size();
    ASSERT_EQ(layer.inside_frame(), !at_an_end) << "at byte " << i;
  }
}

// After the upgrade, a plain binary message lying whole in the read-ahead is
// taken straight from it; anything the WebSocket client must judge is left
// to the client, and the start of a message not yet all there asks for more.
TEST(UpstreamStream, TakesOnlyWholePlainBinaryMessagesFromTheReadAhead) {
  using kind = upstream_stream<fake_transport>::ahead_message::kind;
  std::string non_minimal_16 = "\x82\x7E\x00\x05"s + "abcde";
  std::string non_minimal_64 = "\x82\x7F"s + std::string(6, '\0') + "\x00\x05"s + "abcde";
  struct row {
    const char* name;
    std::string stream;
    kind what;
    std::size_t payload_size = 0;
  };
  const row rows[] = {
      {"7-bit length", frame(0x82, "abc", false), kind::whole, 3},
      {"empty", frame(0x82, "", false), kind::whole, 0},
      {"16-bit length", frame(0x82, std::string(300, 'a'), false), kind::whole, 300},
      {"at the size limit", frame(0x82, std::string(1000, 'a'), false), kind::whole, 1000},
      {"over the size limit", frame(0x82, std::string(1001, 'a'), false), kind::other},
      {"header only", frame(0x82, std::string(300, 'a'), false).substr(0, 4), kind::partial},
      {"first byte only", "\x82"s, kind::partial},
      {"part of the payload", frame(0x82, "abc", false).substr(0, 3), kind::partial},
      {"text", frame(0x81, "abc", false), kind::other},
      {"first fragment", frame(0x02, "abc", false), kind::other},
      {"reserved bit", frame(0xC2, "abc", false), kind::other},
      {"ping", frame(0x89, "", false), kind::other},
      {"masked", frame(0x82, "abc", true), kind::other},
      {"16-bit length for a short payload", non_minimal_16, kind::other},
      {"64-bit length for a short payload", non_minimal_64, kind::other},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    asio::io_context io;
    upstream_stream<fake_transport> layer(io, 64);
    layer.begin_frames();
    layer.next_layer().incoming = r.stream;
    layer.async_fill([](const error_code&) {});
    io.run();
    EXPECT_EQ(layer.next_layer().reads, 1u);
    const auto taken = layer.take_binary_message(1000);
    EXPECT_EQ(taken.what, r.what);
    if (r.what == kind::whole) {
      EXPECT_EQ(taken.payload.size(), r.payload_size);
      EXPECT_EQ(layer.take_binary_message(1000).what, kind::partial);  // nothing left
    }
  }
}

// The read loop asks, before it hands a read to the client, whether that
// read could wait for the transport: it could unless every frame the client
// reads on its way through the next message is already there.
TEST(UpstreamStream, KnowsWhenTheNextMessageLiesWholeInTheReadAhead) {
  const std::string ping = frame(0x89, "p", false);
  const std::string pong = frame(0x8A, "q", false);
  const std::string binary = frame(0x82, std::string(300, 'b'), false);
  struct row {
    const char* name;
    std::string stream;
    bool ahead;
  };
  const row rows[] = {
      {"a binary message", binary, true},
      {"a text message", frame(0x81, "t", false), true},
      {"pings and pongs, then a message", ping + pong + ping + binary, true},
      {"fragments through the final one, a ping between",
       frame(0x02, "ab", false) + ping + frame(0x00, "cd", false) + frame(0x80, "e", false), true},
      {"nothing", "", false},
      {"a ping alone", ping, false},
      {"a ping, then part of a header", ping + binary.substr(0, 3), false},
      {"a message missing its last byte", binary.substr(0, binary.size() - 1), false},
      {"fragments without the final one", frame(0x02, "ab", false) + frame(0x00, "cd", false),
       false},
      {"a close frame before a message", frame(0x88, "", false) + binary, false},
      {"a reserved opcode", frame(0x83, "x", false) + binary, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    asio::io_context io;
    upstream_stream<fake_transport> layer(io, 64);
    EXPECT_FALSE(layer.next_message_ahead());  // before the upgrade
    layer.begin_frames();
    layer.next_layer().incoming = r.stream;
    layer.async_fill([](const error_code&) {});
    io.run();
    EXPECT_EQ(layer.next_message_ahead(), r.ahead);
  }

  // Once the client holds part of a frame, the layer cannot tell.
  asio::io_context io;
  upstream_stream<fake_transport> layer(io, 64);
  layer.begin_frames();
  layer.next_layer().incoming = ping + binary;
  layer.async_fill([](const error_code&) {});
  io.run();
  char byte;
  layer.async_read_some(asio::buffer(&byte, 1), [](const error_code&, std::size_t) {});
  io.restart();
  io.run();
  EXPECT_FALSE(layer.next_message_ahead());
}

// Messages taken from the read-ahead and those the client reads through the
// layer come in stream order; the client is never handed bytes past the
// frame it reads, and a read error is reported only after every byte before it.
TEST(UpstreamStream, ClientReadsStopAtFrameEndsAndKeepStreamOrder) {
  using kind = upstream_stream<fake_transport>::ahead_message::kind;
  asio::io_context io;
  upstream_stream<fake_transport> layer(io, 64);
  layer.begin_frames();
  const std::string ping = frame(0x89, "p", false);
  layer.next_layer().incoming = frame(0x82, "one", false) + ping + frame(0x82, "two", false);
  layer.async_fill([](const error_code&) {});
  io.run();

  auto first = layer.take_binary_message(1000);
  ASSERT_EQ(first.what, kind::whole);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(first.payload.data()), first.payload.size()),
            "one");
  ASSERT_EQ(layer.take_binary_message(1000).what, kind::other);  // the ping is the client's
  std::string got(64, '\0');
  std::size_t n = 0;
  layer.async_read_some(asio::buffer(got), [&n](const error_code&, std::size_t k) { n = k; });
  io.restart();
  io.run();
  EXPECT_EQ(got.substr(0, n), ping);
  auto second = layer.take_binary_message(1000);
  ASSERT_EQ(second.what, kind::whole);
  EXPECT_EQ(second.payload.size(), 3u);

  // The transport's end of stream, met by a fill, reaches the client's next read.
  layer.async_fill([](const error_code&) {});
  io.restart();
  io.run();
  EXPECT_EQ(layer.take_binary_message(1000).what, kind::other);
  error_code ec;
  layer.async_read_some(asio::buffer(got), [&ec](const error_code& e, std::size_t) { ec = e; });
  io.restart();
  io.run();
  EXPECT_EQ(ec, asio::error::eof);
}

// Once told the largest payload, the layer hands the client a frame header
// declaring more, then fails the next read instead of letting the client
// read the payload through; any frame counts, whatever its kind. Lengths up
// to the limit, and any length without one, are read as before.
TEST(UpstreamStream, AFrameDeclaringMoreThanTheLimitEndsTheReading) {
  const std::string longest_16 = "\x82\x7E\x03\xE8"s;                       // 1000
  const std::string over_16 = "\x82\x7E\x03\xE9"s;                          // 1001
  const std::string longest_64 = "\x02\x7F\x7F"s + std::string(7, '\xFF');  // 2^63 - 1
  const std::string masked_text = "\x81\xFF"s + std::string(8, '\x01') + "mask"s;
  const std::string whole = frame(0x82, "ok", false);
  struct row {
    const char* name;
    std::optional<std::uint64_t> limit;
    std::string stream;
    std::size_t handed;                    // bytes the client gets
    std::optional<std::uint64_t> refused;  // the length that ended the reading
  };
  const row rows[] = {
      {"at the limit", 1000, longest_16 + "abc", 7, std::nullopt},
      {"one over the limit", 1000, over_16 + "abc", 4, 1001},
      {"64-bit length", 1000, longest_64 + "abc", 10, 0x7FFF'FFFF'FFFF'FFFF},
      {"masked text frame", 1000, masked_text + "abc", 14, 0x0101'0101'0101'0101},
      {"after a whole frame", 1000, whole + longest_64 + "abc", whole.size() + 10,
       0x7FFF'FFFF'FFFF'FFFF},
      {"no limit", std::nullopt, longest_64 + "abc", 13, std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    asio::io_context io;
    upstream_stream<fake_transport> layer(io, 64);
    layer.begin_frames();
    if (r.limit) layer.refuse_frames_over(*r.limit);
    layer.next_layer().incoming = r.stream;
    std::string handed;
    error_code ec;
    while (!ec) {
      std::string got(5, '\0');  // headers arrive across reads
      std::size_t n = 0;
      layer.async_read_some(asio::buffer(got), [&](const error_code& e, std::size_t k) {
        ec = e;
        n = k;
      });
      io.restart();
      io.run();
      handed += got.substr(0, n);
    }
    EXPECT_EQ(handed, r.stream.substr(0, r.handed));
    EXPECT_EQ(layer.refused_frame_length(), r.refused);
    EXPECT_EQ(ec, r.refused ? make_error_code(upstream_stream_error::frame_too_long)
                            : error_code(asio::error::eof));
  }
}

}  // namespace
}  // namespace tidemark::translator
