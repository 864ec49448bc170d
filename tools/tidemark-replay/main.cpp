// tidemark-replay: serves the messages of a capture file as a firehose
// WebSocket upstream (ws, or wss with a certificate and key), honouring the
// `cursor` query parameter; records a real upstream into a capture file; and
// generates synthetic captures mixed like live traffic. Serving and recording
// show their progress on standard error. With --shift-times the messages'
// `time` fields are rewritten to the moment each is sent, so a demo's lag
// reads as a live stream's would.
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <CLI/CLI.hpp>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "capture_file.hpp"
#include "tidemark/cbor_value.hpp"
#include "tidemark/firehose_frame.hpp"
#include "tidemark/rfc3339.hpp"
#include "tidemark/traffic/realistic_stream.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace urls = boost::urls;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::ip::tcp;

namespace {

// Where a message's body `time` text lies: its offset and length, in the
// message or in the capture's bytes; a length of 0 when there is none that
// can be rewritten in place.
struct time_field {
  std::size_t offset = 0;
  std::size_t size = 0;
};

// The body `time` of a firehose message when it is a definite-length text in
// the UTC form `YYYY-MM-DDTHH:MM:SS[.fraction]Z`, which a time of the same
// length can replace. A numeric offset is left alone: its digits do not say
// the same moment in UTC.
time_field find_time_field(std::span<const std::byte> message) {
  namespace decode = tidemark::decode;
  const auto header = decode::read_cbor_item(message, 0);
  if (!header) return {};
  std::optional<decode::CborValue> body_fields[1];
  const auto body = decode::read_cbor_map_fields(message, header->end, {"time"}, body_fields);
  if (!body || !body->value.is(decode::cbor_kind::map)) return {};
  const auto& time = body_fields[0];
  if (!time || !time->is(decode::cbor_kind::text) || !time->is_definite()) return {};
  std::string scratch;
  const std::string_view text = time->text(scratch);
  if (!decode::parse_rfc3339_us(text) || (text.back() != 'Z' && text.back() != 'z')) return {};
  // Nothing but an optional fraction between the seconds and the Z.
  if (text.size() > 20 && text[19] != '.') return {};
  const auto* start = reinterpret_cast<const std::byte*>(text.data());
  return {static_cast<std::size_t>(start - message.data()), text.size()};
}

// Overwrites the date, time and fraction digits of the UTC time `text` (as
// find_time_field accepts it) with `now_us`, keeping its length, its
// separators and its number of fraction digits.
void stamp_time(std::span<std::byte> text, std::int64_t now_us) {
  const std::time_t secs = static_cast<std::time_t>(now_us / 1000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char whole[32];
  std::snprintf(whole, sizeof whole, "%04d-%02d-%02dT%02d:%02d:%02d", (tm.tm_year + 1900) % 10000,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  const auto put = [&](std::size_t at, char c) { text[at] = static_cast<std::byte>(c); };
  for (std::size_t i = 0; i < 19; ++i) {
    if (whole[i] >= '0' && whole[i] <= '9') put(i, whole[i]);
  }
  // The fraction's digits, microseconds first, then zeros.
  char micros[8];
  std::snprintf(micros, sizeof micros, "%06d", static_cast<int>(now_us % 1000000));
  for (std::size_t i = 20; i + 1 < text.size(); ++i) put(i, i - 20 < 6 ? micros[i - 20] : '0');
}

std::int64_t wall_clock_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The capture laid out as the WebSocket frames the server sends: each message's
// unmasked binary frame (header and payload) back to back, so any run of
// consecutive messages goes out with a single write.
struct wire_capture {
  std::vector<std::byte> bytes;
  std::vector<std::size_t> offsets;  // message i is bytes[offsets[i], offsets[i + 1])
  std::vector<std::optional<std::int64_t>> seqs;
  // Each message's `time` within `bytes`; filled for --shift-times only.
  std::vector<time_field> times;

  std::size_t size() const { return seqs.size(); }

  void append(std::span<const std::byte> payload, std::optional<std::int64_t> seq,
              std::optional<time_field> time = std::nullopt) {
    if (offsets.empty()) offsets.push_back(0);
    // FIN and the binary opcode; server frames are not masked.
    bytes.push_back(std::byte{0x82});
    const std::uint64_t len = payload.size();
    if (len < 126) {
      bytes.push_back(static_cast<std::byte>(len));
    } else if (len <= 0xFFFF) {
      bytes.push_back(std::byte{126});
      for (int shift = 8; shift >= 0; shift -= 8)
        bytes.push_back(static_cast<std::byte>(len >> shift));
    } else {
      bytes.push_back(std::byte{127});
      for (int shift = 56; shift >= 0; shift -= 8)
        bytes.push_back(static_cast<std::byte>(len >> shift));
    }
    if (time) {
      times.push_back(time->size == 0 ? *time : time_field{bytes.size() + time->offset, time->size});
    }
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    offsets.push_back(bytes.size());
    seqs.push_back(seq);
  }

  // Rewrites the times of messages [first, end) in `batch`, a copy of their
  // bytes, to `now_us`.
  void stamp_times(std::size_t first, std::size_t end, std::span<std::byte> batch,
                   std::int64_t now_us) const {
    for (std::size_t i = first; i < end; ++i) {
      if (times[i].size == 0) continue;
      stamp_time(batch.subspan(times[i].offset - offsets[first], times[i].size), now_us);
    }
  }
};

// What a serve or record run has moved so far. While standard error is a
// terminal a live line shows it, redrawn in place; when the run ends a
// summary line follows, terminal or not. Used from the run's one thread.
class progress_meter {
 public:
  // `verb` is "served" or "recorded"; `capture_size` is the number of
  // messages in the capture served, 0 when recording.
  progress_meter(std::string verb, std::size_t capture_size)
      : verb_(std::move(verb)), capture_size_(capture_size), live_(::isatty(STDERR_FILENO) == 1) {}

  bool live() const { return live_; }

  void add(std::uint64_t messages, std::uint64_t bytes) {
    messages_ += messages;
    bytes_ += bytes;
  }
  // The capture index of the next message to send, for the share sent.
  void at_message(std::size_t next) { next_ = next; }
  void client_connected() { ++clients_; }

  // Redraws the live line with the rate since the last redraw.
  void draw() {
    if (!live_) return;
    const auto now = clock::now();
    const double seconds = std::chrono::duration<double>(now - last_draw_).count();
    const double rate =
        seconds > 0 ? static_cast<double>(messages_ - messages_at_last_draw_) / seconds : 0;
    last_draw_ = now;
    messages_at_last_draw_ = messages_;
    std::string line = "\r" + verb_ + " " + std::to_string(messages_) + " messages, " +
                       human_bytes(bytes_) + ", " + std::to_string(std::llround(rate)) + " msg/s";
    if (capture_size_ > 0) {
      line += ", " + std::to_string(next_ * 100 / capture_size_) + "% of the capture";
    }
    line += "\x1b[K";  // clear what a longer earlier line left
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    drawn_ = true;
  }

  // Replaces the live line with the summary of the whole run.
  void finish() {
    const double seconds = std::chrono::duration<double>(clock::now() - start_).count();
    const double rate = seconds > 0 ? static_cast<double>(messages_) / seconds : 0;
    std::string line = drawn_ ? "\r\x1b[K" : "";
    line += "tidemark-replay: " + verb_ + " " + std::to_string(messages_) + " messages (" +
            human_bytes(bytes_) + ")";
    if (capture_size_ > 0) {
      line += " to " + std::to_string(clients_) + (clients_ == 1 ? " client" : " clients");
    }
    char tail[64];
    std::snprintf(tail, sizeof tail, " in %.1f s, %.0f msg/s\n", seconds, rate);
    line += tail;
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  }

 private:
  using clock = std::chrono::steady_clock;

  static std::string human_bytes(std::uint64_t bytes) {
    constexpr const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes);
    std::size_t unit = 0;
    while (value >= 1024 && unit + 1 < std::size(units)) {
      value /= 1024;
      ++unit;
    }
    char text[32];
    if (unit == 0) {
      std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
    } else {
      std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    }
    return text;
  }

  std::string verb_;
  std::size_t capture_size_;
  bool live_;
  bool drawn_ = false;
  std::uint64_t messages_ = 0;
  std::uint64_t bytes_ = 0;
  std::uint64_t clients_ = 0;
  std::size_t next_ = 0;
  clock::time_point start_ = clock::now();
  clock::time_point last_draw_ = start_;
  std::uint64_t messages_at_last_draw_ = 0;
};

// Redraws the live progress line a few times a second until the run stops.
asio::awaitable<void> draw_progress(progress_meter& progress) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  for (;;) {
    tick.expires_after(std::chrono::milliseconds(250));
    co_await tick.async_wait(asio::use_awaitable);
    progress.draw();
  }
}

struct serve_options {
  std::string listen = "127.0.0.1:0";
  double rate = 0;          // messages per second; 0 (no --rate) means as fast as the client reads
  std::uint64_t count = 0;  // messages to send per connection; 0 means the whole capture
  bool loop = false;
  bool close_at_end = false;
  bool shift_times = false;  // rewrite each message's `time` to the moment it is sent
  std::string cert;
  std::string key;
  std::string port_file;
};

// The value of the `cursor` query parameter of a request target, if any;
// the last one that is a number wins.
std::optional<std::int64_t> cursor_of(std::string_view target) {
  const auto request = urls::parse_origin_form(target);
  if (!request) return std::nullopt;
  std::optional<std::int64_t> cursor;
  for (const auto& param : request->params()) {
    if (param.key != "cursor" || !param.has_value) continue;
    std::int64_t value = 0;
    const std::string& digits = param.value;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec == std::errc{} && end == digits.data() + digits.size()) cursor = value;
  }
  return cursor;
}

// Index of the first message to send for a cursor: the one after the last
// message whose sequence number is at or below the cursor.
std::size_t start_index(const wire_capture& capture, std::optional<std::int64_t> cursor) {
  if (!cursor) return 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < capture.size(); ++i) {
    if (capture.seqs[i] && *capture.seqs[i] <= *cursor) start = i + 1;
  }
  return start;
}

// A write carries at most this many bytes of whole messages (one message may be
// larger); enough to keep the per-write cost out of the figures.
constexpr std::size_t max_batch_bytes = 1 << 20;

// The end of the batch that starts at message `first`: every message up to
// `last` that fits in max_batch_bytes, and at least one.
std::size_t batch_end(const wire_capture& capture, std::size_t first, std::size_t last) {
  const auto limit = capture.offsets[first] + max_batch_bytes;
  const auto from = capture.offsets.begin() + static_cast<std::ptrdiff_t>(first) + 1;
  const auto to = capture.offsets.begin() + static_cast<std::ptrdiff_t>(last) + 1;
  const auto fits = std::upper_bound(from, to, limit) - capture.offsets.begin() - 1;
  return std::max(first + 1, static_cast<std::size_t>(fits));
}

// WebSocket opcodes the served connection handles itself.
constexpr unsigned char close_opcode = 0x8;
constexpr unsigned char ping_opcode = 0x9;
constexpr unsigned char pong_opcode = 0xA;

// An unmasked control frame (a server's frames are not masked); `payload`
// holds at most 125 bytes, as every control frame does.
std::string control_frame(unsigned char opcode, std::string_view payload) {
  std::string frame;
  frame.push_back(static_cast<char>(0x80 | opcode));
  frame.push_back(static_cast<char>(payload.size()));
  frame.append(payload);
  return frame;
}

// The client's side of a served connection. The messages go out as raw
// frames under the WebSocket layer, so the WebSocket stream must not read
// either: the pong it writes on its own would be a second write racing a
// batch on the same socket. A reader of our own takes the client's frames
// instead and hands what needs an answer to the one writer.
struct client_side {
  explicit client_side(const asio::any_io_executor& executor) : wake(executor) {}

  // The payload of the latest ping not answered yet: one pong answers every
  // ping before it (RFC 6455, 5.5.3).
  std::optional<std::string> pong;
  // The body of the client's close frame, once it came.
  std::optional<std::string> close;
  bool close_sent = false;
  // Why the client's frames were refused, if they were.
  std::string protocol_error;
  bool ended = false;        // the client closed, hung up or broke the protocol
  bool reader_done = false;  // the reader has returned

  // The reader has news for the writer.
  void notify() {
    news_ = true;
    wake.cancel();
  }
  // Waits until `deadline` or until the reader has news.
  asio::awaitable<void> wait_until(std::chrono::steady_clock::time_point deadline) {
    if (!news_) {
      wake.expires_at(deadline);
      co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    news_ = false;
  }

 private:
  asio::steady_timer wake;
  bool news_ = false;
};

// What the first bytes of `bytes` say about the frame that starts there.
struct frame_head {
  unsigned char opcode = 0;
  bool fin = false;
  std::size_t header_size = 0;  // with the masking key
  std::uint64_t payload_size = 0;
  std::optional<std::array<unsigned char, 4>> mask;
};

// The head of the frame at the start of `bytes`; none while it is not all there.
std::optional<frame_head> read_frame_head(std::span<const unsigned char> bytes) {
  if (bytes.size() < 2) return std::nullopt;
  frame_head head;
  head.fin = (bytes[0] & 0x80) != 0;
  head.opcode = bytes[0] & 0x0F;
  const bool masked = (bytes[1] & 0x80) != 0;
  head.payload_size = bytes[1] & 0x7F;
  std::size_t length_bytes = 0;
  if (head.payload_size == 126) length_bytes = 2;
  if (head.payload_size == 127) length_bytes = 8;
  head.header_size = 2 + length_bytes + (masked ? 4 : 0);
  if (bytes.size() < head.header_size) return std::nullopt;
  if (length_bytes > 0) {
    head.payload_size = 0;
    for (std::size_t i = 0; i < length_bytes; ++i) {
      head.payload_size = head.payload_size << 8 | bytes[2 + i];
    }
  }
  if (masked) {
    head.mask.emplace();
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(2 + length_bytes), 4,
                head.mask->begin());
  }
  return head;
}

// Reads the client's frames until it closes, hangs up or breaks the protocol.
// A ping is handed on for a pong with the same payload; a close ends the
// stream; pongs and data, which a firehose client has no reason to send, are
// read through and dropped without being held.
template <class Stream>
asio::awaitable<void> read_client(Stream& stream, beast::flat_buffer buffer, client_side& client) {
  std::uint64_t to_drop = 0;  // payload bytes of a dropped frame still to come
  for (;;) {
    for (;;) {
      if (to_drop > 0) {
        const auto n = std::min<std::uint64_t>(to_drop, buffer.size());
        buffer.consume(static_cast<std::size_t>(n));
        to_drop -= n;
        if (to_drop > 0) break;
      }
      const std::span<const unsigned char> bytes(
          static_cast<const unsigned char*>(buffer.cdata().data()), buffer.size());
      const auto head = read_frame_head(bytes);
      if (!head) break;
      const bool control = (head->opcode & 0x8) != 0;
      const bool known =
          head->opcode <= 0x2 || (head->opcode >= close_opcode && head->opcode <= pong_opcode);
      if (!known) {
        client.protocol_error = "unknown opcode " + std::to_string(head->opcode);
      } else if (control && (head->payload_size > 125 || !head->fin)) {
        client.protocol_error = "a control frame longer than 125 bytes or fragmented";
      }
      if (!client.protocol_error.empty()) {
        client.ended = true;
        client.notify();
        co_return;
      }
      if (!control || head->opcode == pong_opcode) {
        buffer.consume(head->header_size);
        to_drop = head->payload_size;
        continue;
      }
      const auto frame_size = head->header_size + static_cast<std::size_t>(head->payload_size);
      if (bytes.size() < frame_size) break;
      std::string payload(reinterpret_cast<const char*>(bytes.data()) + head->header_size,
                          static_cast<std::size_t>(head->payload_size));
      if (head->mask) {
        for (std::size_t i = 0; i < payload.size(); ++i) {
          payload[i] = static_cast<char>(payload[i] ^ (*head->mask)[i % 4]);
        }
      }
      buffer.consume(frame_size);
      if (head->opcode == close_opcode) {
        client.close = std::move(payload);
        client.ended = true;
        client.notify();
        co_return;
      }
      client.pong = std::move(payload);
      client.notify();
    }
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(64 * 1024),
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    buffer.commit(n);
  }
  client.ended = true;
  client.notify();
}

// Writes the pong the reader asked for, if any.
template <class Stream>
asio::awaitable<void> answer_ping(Stream& stream, client_side& client) {
  while (client.pong) {
    const auto frame = control_frame(pong_opcode, *client.pong);
    client.pong.reset();
    co_await asio::async_write(stream, asio::buffer(frame), asio::use_awaitable);
  }
}

// Sends a close frame with `body` (a status code and a reason, or nothing).
template <class Stream>
asio::awaitable<void> send_close(Stream& stream, client_side& client, std::string_view body) {
  client.close_sent = true;
  const auto frame = control_frame(close_opcode, body);
  co_await asio::async_write(stream, asio::buffer(frame), asio::use_awaitable);
}

// Sends the messages from `start` on, in batches written straight to the
// connection under the WebSocket layer, answering the client's pings between
// batches. With a rate, message k of the connection is due at k / rate
// seconds after the first; every message due by now goes out in one batch,
// so a late wake-up catches up instead of drifting.
template <class Stream>
asio::awaitable<void> stream_messages(Stream& connection, client_side& client,
                                      const wire_capture& capture, std::size_t start,
                                      const serve_options& options, progress_meter& progress) {
  const auto begin = std::chrono::steady_clock::now();
  std::uint64_t sent = 0;
  std::size_t next = start;
  std::vector<std::byte> stamped;  // with --shift-times, the batch with its times rewritten
  for (;;) {
    co_await answer_ping(connection, client);
    if (client.ended) co_return;
    if (options.count > 0 && sent == options.count) break;
    if (next == capture.size()) {
      if (!options.loop || capture.size() == 0) break;
      next = 0;
    }
    std::size_t last = capture.size();
    if (options.count > 0) last = std::min<std::uint64_t>(last, next + (options.count - sent));
    if (options.rate > 0) {
      const double elapsed =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
      // Saturated, so that no rate the command line takes overflows the
      // count or the clock: 1e18 messages are never sent, and 1e9 s is 31
      // years.
      const auto due = static_cast<std::uint64_t>(std::min(elapsed * options.rate, 1e18)) + 1;
      if (due <= sent) {
        const double at = std::min(static_cast<double>(sent) / options.rate, 1e9);
        co_await client.wait_until(begin +
                                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                       std::chrono::duration<double>(at)));
        continue;
      }
      const auto allowed = due - sent;
      if (allowed < last - next) last = next + allowed;
    }
    const auto end = batch_end(capture, next, last);
    const std::byte* batch = capture.bytes.data() + capture.offsets[next];
    const std::size_t batch_size = capture.offsets[end] - capture.offsets[next];
    if (options.shift_times) {
      // A copy per connection: the capture is shared, and another
      // connection's write may still be sending the same messages.
      stamped.assign(batch, batch + batch_size);
      capture.stamp_times(next, end, stamped, wall_clock_us());
      batch = stamped.data();
    }
    co_await asio::async_write(connection, asio::buffer(batch, batch_size), asio::use_awaitable);
    progress.add(end - next, capture.offsets[end] - capture.offsets[next]);
    progress.at_message(end);
    sent += end - next;
    next = end;
  }
  if (options.close_at_end) {
    constexpr std::string_view normal_closure = "\x03\xE8";
    co_await send_close(connection, client, std::string(normal_closure) + "end of capture");
    // The client answers with its close: nothing more is sent meanwhile.
    while (!client.ended) {
      co_await client.wait_until(std::chrono::steady_clock::time_point::max());
      client.pong.reset();
    }
    co_return;
  }
  // Stay connected, like a quiet live upstream, until the client goes away.
  for (;;) {
    co_await answer_ping(connection, client);
    if (client.ended) co_return;
    co_await client.wait_until(std::chrono::steady_clock::time_point::max());
  }
}

// Ends TLS with a close_notify, as a WebSocket close over TLS does; a client
// that never answers it is given up after a while. Nothing to do over TCP.
asio::awaitable<void> end_tls(beast::tcp_stream&) {
  co_return;
}
asio::awaitable<void> end_tls(ssl::stream<beast::tcp_stream>& stream) {
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
  co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
}

// Streams the capture to an upgraded connection while reading what the
// client sends; `buffer` holds what was read past the upgrade request.
template <class Stream>
asio::awaitable<void> serve_client(Stream& connection, beast::flat_buffer buffer,
                                   const wire_capture& capture, std::size_t start,
                                   const serve_options& options, progress_meter& progress) {
  const auto executor = co_await asio::this_coro::executor;
  client_side client(executor);
  asio::co_spawn(executor, read_client(connection, std::move(buffer), client),
                 [&client](std::exception_ptr) {
                   client.reader_done = true;
                   client.notify();
                 });
  std::exception_ptr failure;
  try {
    co_await stream_messages(connection, client, capture, start, options, progress);
    // A close is answered with one, echoing the status code it carried.
    if (client.close && !client.close_sent) {
      co_await send_close(connection, client, std::string_view(*client.close).substr(0, 2));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // The reader stops first: a TLS shutdown reads too.
  beast::get_lowest_layer(connection).cancel();
  while (!client.reader_done) {
    co_await client.wait_until(std::chrono::steady_clock::time_point::max());
  }
  if (!failure) co_await end_tls(connection);
  auto& socket = beast::get_lowest_layer(connection).socket();
  beast::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
  if (failure) std::rethrow_exception(failure);
  if (!client.protocol_error.empty()) {
    std::cout << "client ended: " << client.protocol_error << std::endl;
  }
}

template <class WebSocket, class Next>
asio::awaitable<void> accept_and_stream(WebSocket& ws, Next& next_layer,
                                        const wire_capture& capture, const serve_options& options,
                                        progress_meter& progress) {
  beast::flat_buffer buffer;
  http::request<http::empty_body> request;
  co_await http::async_read(next_layer, buffer, request, asio::use_awaitable);
  const auto start = start_index(capture, cursor_of(request.target()));
  std::cout << "client connected: target " << request.target() << ", starting at message " << start
            << std::endl;
  co_await ws.async_accept(request, asio::use_awaitable);
  progress.client_connected();
  co_await serve_client(next_layer, std::move(buffer), capture, start, options, progress);
}

asio::awaitable<void> serve_plain(tcp::socket socket, const wire_capture& capture,
                                  const serve_options& options, progress_meter& progress) {
  websocket::stream<beast::tcp_stream> ws(std::move(socket));
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::server, "tidemark-replay"); }));
  co_await accept_and_stream(ws, ws.next_layer(), capture, options, progress);
}

asio::awaitable<void> serve_tls(tcp::socket socket, ssl::context& tls, const wire_capture& capture,
                                const serve_options& options, progress_meter& progress) {
  websocket::stream<ssl::stream<beast::tcp_stream>> ws(std::move(socket), tls);
  co_await ws.next_layer().async_handshake(ssl::stream_base::server, asio::use_awaitable);
  co_await accept_and_stream(ws, ws.next_layer(), capture, options, progress);
}

asio::awaitable<void> listen(tcp::acceptor& acceptor, ssl::context* tls,
                             const wire_capture& capture, const serve_options& options,
                             progress_meter& progress) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      std::cerr << "accept failed: " << ec.message() << std::endl;
      continue;
    }
    socket.set_option(tcp::no_delay(true));
    auto report = [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& err) {
        std::cout << "client ended: " << err.what() << std::endl;
      }
    };
    auto executor = acceptor.get_executor();
    if (tls) {
      asio::co_spawn(executor, serve_tls(std::move(socket), *tls, capture, options, progress),
                     report);
    } else {
      asio::co_spawn(executor, serve_plain(std::move(socket), capture, options, progress), report);
    }
  }
}

// The endpoint of a --listen value, HOST:PORT with an IP address (IPv6 in
// brackets) and a port from 0 to 65535; an error text for anything else.
std::variant<tcp::endpoint, std::string> parse_listen(const std::string& listen) {
  const auto colon = listen.rfind(':');
  if (colon == std::string::npos) return "--listen must be HOST:PORT, not " + listen;
  std::string host = listen.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const std::string_view port_text = std::string_view(listen).substr(colon + 1);
  unsigned long port = 0;
  const auto [end, ec] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc{} || end != port_text.data() + port_text.size() ||
      port > 65535) {
    return "--listen: the port must be a number from 0 to 65535, not " + std::string(port_text);
  }
  beast::error_code bad_address;
  const auto address = asio::ip::make_address(host, bad_address);
  if (bad_address) return "--listen: the host must be an IP address, not " + host;
  return tcp::endpoint(address, static_cast<unsigned short>(port));
}

// What is wrong with a --rate value, or nothing. Without --rate messages go
// out as fast as the client reads; a rate is a positive number of messages
// per second, so 0, a negative number, nan and inf are refused rather than
// taken as "unlimited".
std::string rate_error(const std::string& text, double& rate) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), rate);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() ||
      !std::isfinite(rate) || rate <= 0) {
    return "--rate must be a positive number of messages per second, not " + text;
  }
  return {};
}

int run_serve(const std::string& capture_path, const tcp::endpoint& endpoint,
              const serve_options& options) {
  wire_capture capture;
  {
    tidemark::capture::capture_reader reader(capture_path);
    // Frame headers take at most the 4 bytes of a capture's length prefix below 64 KiB
    // and 10 above, so this holds the whole capture without growing.
    capture.bytes.reserve(reader.file_size() + reader.file_size() / 8192 + 16);
    for (std::vector<std::byte> message; reader.next(message);) {
      std::optional<std::int64_t> seq;
      if (auto frame = tidemark::decode::decode_frame(message, 0)) seq = frame->seq;
      std::optional<time_field> time;
      if (options.shift_times) time = find_time_field(message);
      capture.append(message, seq, time);
    }
  }

  asio::io_context io;
  std::unique_ptr<ssl::context> tls;
  if (!options.cert.empty()) {
    tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    tls->use_certificate_chain_file(options.cert);
    tls->use_private_key_file(options.key, ssl::context::pem);
  }
  tcp::acceptor acceptor(io, endpoint);
  const auto port = acceptor.local_endpoint().port();
  if (!options.port_file.empty()) {
    std::ofstream(options.port_file) << port << "\n";
  }
  std::cout << "serving " << capture.size() << " messages on " << (tls ? "wss" : "ws") << "://"
            << acceptor.local_endpoint().address().to_string() << ":" << port << "/" << std::endl;

  progress_meter progress("served", capture.size());
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](beast::error_code, int) { io.stop(); });
  asio::co_spawn(io, listen(acceptor, tls.get(), capture, options, progress), asio::detached);
  if (progress.live()) asio::co_spawn(io, draw_progress(progress), asio::detached);
  io.run();
  progress.finish();
  return 0;
}

// ws:// or wss:// URL split into its parts.
struct url_parts {
  bool tls = false;
  std::string host;         // for the resolver and TLS: an IPv6 address without brackets
  std::string host_header;  // as written in the URL, with its port if it has one
  std::string port;
  std::string target;
};

url_parts parse_url(const std::string& text) {
  const auto url = urls::parse_uri(text);
  if (!url) throw std::runtime_error("invalid URL: " + url.error().message());
  if (url->scheme_id() != urls::scheme::ws && url->scheme_id() != urls::scheme::wss) {
    throw std::runtime_error("URL must start with ws:// or wss://");
  }
  if (url->encoded_host().empty()) throw std::runtime_error("URL has no host");
  url_parts parts;
  parts.tls = url->scheme_id() == urls::scheme::wss;
  parts.host = url->host_address();
  parts.host_header = url->encoded_host_and_port();
  parts.port = url->port().empty() ? (parts.tls ? "443" : "80") : std::string(url->port());
  parts.target = url->encoded_target();
  if (!parts.target.starts_with('/')) parts.target.insert(0, "/");
  return parts;
}

template <class WebSocket>
asio::awaitable<void> record_from(WebSocket& ws, const url_parts& url,
                                  tidemark::capture::capture_writer& out, std::uint64_t count,
                                  progress_meter& progress) {
  co_await ws.async_handshake(url.host_header, url.target, asio::use_awaitable);
  std::uint64_t recorded = 0;
  beast::flat_buffer buffer;
  while (count == 0 || recorded < count) {
    auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      std::cout << "upstream ended: " << ec.message() << std::endl;
      break;
    }
    if (ws.got_binary() && buffer.size() == 0) {
      // A capture holds no empty message (a firehose sends none), so that a
      // run of zero bytes is never taken for one.
      std::cout << "skipped an empty binary message" << std::endl;
    } else if (ws.got_binary()) {
      const auto data = buffer.cdata();
      out.append({static_cast<const std::byte*>(data.data()), data.size()});
      progress.add(1, data.size());
      if (++recorded % 1000 == 0) std::cout << recorded << " messages recorded" << std::endl;
    }
    buffer.consume(n);
  }
  out.flush();
  std::cout << recorded << " messages recorded" << std::endl;
}

asio::awaitable<void> record(std::string url_text, std::string file, std::uint64_t count,
                             progress_meter& progress) {
  const auto url = parse_url(url_text);
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  const auto endpoints = co_await resolver.async_resolve(url.host, url.port, asio::use_awaitable);
  tidemark::capture::capture_writer out(file);
  if (url.tls) {
    ssl::context tls(ssl::context::tls_client);
    tls.set_default_verify_paths();
    tls.set_verify_mode(ssl::verify_peer);
    websocket::stream<ssl::stream<beast::tcp_stream>> ws(executor, tls);
    if (!SSL_set_tlsext_host_name(ws.next_layer().native_handle(), url.host.c_str())) {
      throw std::runtime_error("cannot set the TLS server name");
    }
    ws.next_layer().set_verify_callback(ssl::host_name_verification(url.host));
    co_await beast::get_lowest_layer(ws).async_connect(endpoints, asio::use_awaitable);
    co_await ws.next_layer().async_handshake(ssl::stream_base::client, asio::use_awaitable);
    co_await record_from(ws, url, out, count, progress);
  } else {
    websocket::stream<beast::tcp_stream> ws(executor);
    co_await beast::get_lowest_layer(ws).async_connect(endpoints, asio::use_awaitable);
    co_await record_from(ws, url, out, count, progress);
  }
}

int run_record(const std::string& url, const std::string& file, std::uint64_t count) {
  asio::io_context io;
  std::exception_ptr failure;
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](beast::error_code, int) { io.stop(); });
  progress_meter progress("recorded", 0);
  asio::co_spawn(io, record(url, file, count, progress), [&](std::exception_ptr e) {
    failure = e;
    io.stop();
  });
  if (progress.live()) asio::co_spawn(io, draw_progress(progress), asio::detached);
  io.run();
  progress.finish();
  if (failure) std::rethrow_exception(failure);
  return 0;
}

// Writes `count` generated messages mixed like the live network's.
int run_generate(const std::string& file, std::uint64_t count, std::uint64_t seed) {
  tidemark::capture::capture_writer out(file);
  tidemark::traffic::realistic_stream stream(seed);
  for (std::uint64_t i = 0; i < count; ++i) out.append(stream.next_frame());
  out.flush();
  std::cout << "wrote " << count << " messages to " << file << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"tidemark-replay: a local firehose upstream serving capture files"};
  app.require_subcommand(1);

  serve_options options;
  std::string capture_path;
  auto* serve = app.add_subcommand("serve", "serve a capture file over ws:// or wss://");
  serve->add_option("capture", capture_path, "capture file to serve")->required();
  serve->add_option("--listen", options.listen,
                    "address to listen on, HOST:PORT (port 0 picks one)");
  std::string rate_text;
  auto* rate_option = serve->add_option(
      "--rate", rate_text, "messages per second, above 0 (default: as fast as the client reads)");
  serve->add_option("--count", options.count,
                    "send this many messages per connection, then end as at the end of the "
                    "capture (default: the whole capture)");
  serve->add_flag("--loop", options.loop, "start over at the end of the capture");
  serve->add_flag("--close-at-end", options.close_at_end,
                  "send a close message after the last message instead of staying connected");
  serve->add_flag("--shift-times", options.shift_times,
                  "rewrite each message's `time` (a UTC time ending in Z) to the moment it is "
                  "sent, in the same form and length, so the lag reads as a live stream's");
  serve->add_option("--cert", options.cert, "PEM certificate chain: serve wss://");
  serve->add_option("--key", options.key, "PEM private key for --cert");
  serve->add_option("--port-file", options.port_file, "write the listening port to this file");

  std::string url;
  std::string record_path;
  std::uint64_t count = 0;
  auto* rec = app.add_subcommand("record", "record a real upstream into a capture file");
  rec->add_option("url", url, "ws:// or wss:// URL of the upstream")->required();
  rec->add_option("file", record_path, "capture file to write")->required();
  rec->add_option("--count", count,
                  "stop after this many binary messages (default: until stopped)");

  std::string generate_path;
  std::uint64_t frames = 5000;
  std::uint64_t seed = 1;
  auto* gen = app.add_subcommand("generate", "write a synthetic capture mixed like live traffic");
  gen->add_option("file", generate_path, "capture file to write")->required();
  gen->add_option("--frames", frames, "number of messages (default 5000)");
  gen->add_option("--seed", seed, "generator seed; the same seed gives the same bytes");

  CLI11_PARSE(app, argc, argv);
  try {
    if (*serve) {
      if (options.cert.empty() != options.key.empty()) {
        std::cerr << "tidemark-replay: --cert and --key go together" << std::endl;
        return 2;
      }
      const auto endpoint = parse_listen(options.listen);
      if (const auto* error = std::get_if<std::string>(&endpoint)) {
        std::cerr << "tidemark-replay: " << *error << std::endl;
        return 2;
      }
      if (*rate_option) {
        if (const auto error = rate_error(rate_text, options.rate); !error.empty()) {
          std::cerr << "tidemark-replay: " << error << std::endl;
          return 2;
        }
      }
      return run_serve(capture_path, std::get<tcp::endpoint>(endpoint), options);
    }
    if (*gen) return run_generate(generate_path, frames, seed);
    return run_record(url, record_path, count);
  } catch (const boost::system::system_error& e) {
    std::cerr << "tidemark-replay: " << e.code().message() << std::endl;
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "tidemark-replay: " << e.what() << std::endl;
    return 1;
  }
}
