// Fuzz target for the upstream read layer: the same frame bytes, served after an upgrade
// response, are read as the session reads them (through upstream_stream, with reads cut as the
// input's first bytes say) and by the WebSocket client alone in whole reads. Both must see the
// same messages and control frames in the same order, write the same pongs, and end with the
// same error and close reason. A frame declaring more than the layer accepts ends the layer's
// reading at its header; the limit is never below the input's length, so the client alone can
// then only stop inside that frame (out of bytes, or at text that is not UTF-8). At an end of
// stream the layer must know whether it stood inside a frame, which an independent scan of the
// bytes tells. And a message the layer says lies whole in its read-ahead is read without a
// read from the transport, before which the session would not have published.
//
// Input: byte 0 picks the longest read and the transport's end (end of stream or a reset),
// byte 1 the message limit and the frame length limit (the input's length or the session's),
// bytes 2-3 one more cut of the reads (little-endian offset from the start of the upgrade
// response); the rest are the frames.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

#include <boost/asio/error.hpp>
#include <boost/beast/websocket/error.hpp>

#include "fuzz_check.hpp"
#include "support/ws_script.hpp"

namespace {

using namespace tidemark::translator;
using namespace tidemark::translator::testing;

bool ends_inside_a_frame(std::string_view frames) {
  ws_frame_scanner scanner;
  scanner.feed_all(std::as_bytes(std::span(frames.data(), frames.size())));
  return !scanner.at_frame_start();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  constexpr std::size_t read_sizes[] = {
      std::numeric_limits<std::size_t>::max(), 1, 2, 3, 5, 7, 16, 100};
  constexpr std::uint64_t message_limits[] = {1, 16, 125, 126, 1000, 65535, 65536, 1 << 20};
  read_plan plan;
  plan.max_read = read_sizes[data[0] & 7];
  // Short reads of a long input cost much and cut nothing the short inputs do not.
  if (size > 4096) plan.max_read = std::max<std::size_t>(plan.max_read, 64);
  if ((data[0] & 8) != 0) plan.end = boost::asio::error::connection_reset;
  plan.cuts = {static_cast<std::size_t>(data[2] | (data[3] << 8))};
  read_settings settings;
  settings.max_message_bytes = message_limits[data[1] & 7];
  const std::string_view frames(reinterpret_cast<const char*>(data + 4), size - 4);
  // The session's limit, or the input's length: a frame declaring more can never be whole.
  settings.refuse_frames_over = (data[1] & 8) != 0 ? std::uint64_t{1} << 30 : frames.size();

  const read_record layer = read_through_layer(frames, plan, settings);
  read_plan one_read;
  one_read.end = plan.end;
  const read_record client = read_with_client_alone(frames, one_read);
  TIDEMARK_FUZZ_CHECK(layer.ending.upgraded && client.ending.upgraded);
  TIDEMARK_FUZZ_CHECK(layer.unannounced_waits == 0);

  TIDEMARK_FUZZ_CHECK(layer.events.size() == client.events.size());
  for (std::size_t i = 0; i < layer.events.size(); ++i) {
    const ws_event& got = layer.events[i];
    const ws_event& want = client.events[i];
    TIDEMARK_FUZZ_CHECK(got.what == want.what && got.size == want.size);
    // A message over the limit is read through; only its size is kept.
    TIDEMARK_FUZZ_CHECK(got.skipped ? got.size > settings.max_message_bytes
                                    : got.payload == want.payload);
  }

  // The layer lets only pongs through, and every pong the client wrote.
  std::vector<sent_frame> pongs;
  for (const auto& f : client.sent) {
    if (f.opcode == ws_frame_scanner::pong_opcode) pongs.push_back(f);
  }
  TIDEMARK_FUZZ_CHECK(layer.sent == pongs);

  if (layer.ending.ec == make_error_code(upstream_stream_error::frame_too_long)) {
    TIDEMARK_FUZZ_CHECK(layer.ending.refused_length &&
                        *layer.ending.refused_length > *settings.refuse_frames_over);
    // The client alone stops inside that frame too (the messages before it were compared):
    // out of bytes, or at text found not UTF-8.
    TIDEMARK_FUZZ_CHECK(client.ending.ec == plan.end ||
                        client.ending.ec == boost::beast::websocket::error::bad_frame_payload);
    return 0;
  }
  TIDEMARK_FUZZ_CHECK(layer.ending.ec == client.ending.ec);
  TIDEMARK_FUZZ_CHECK(layer.ending.close_code == client.ending.close_code &&
                      layer.ending.close_reason == client.ending.close_reason);
  if (layer.ending.ec == plan.end) {
    TIDEMARK_FUZZ_CHECK(layer.ending.message_done == client.ending.message_done);
    TIDEMARK_FUZZ_CHECK(layer.ending.inside_frame == ends_inside_a_frame(frames));
  }
  return 0;
}
