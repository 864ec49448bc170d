// The handling of one binary upstream message, from its bytes to counted,
// filtered event frames.
#include "message_handler.hpp"

#include <chrono>
#include <limits>
#include <utility>

#include "logging.hpp"

namespace tidemark::translator {

std::int64_t wall_clock_us() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count();
  return us < 0 ? 0 : static_cast<std::int64_t>(us);
}

std::int64_t lag_seconds(std::int64_t now_us, std::int64_t event_time_us) {
  std::int64_t diff;
  if (__builtin_sub_overflow(now_us, event_time_us, &diff)) {
    diff = now_us < event_time_us ? std::numeric_limits<std::int64_t>::min()
                                  : std::numeric_limits<std::int64_t>::max();
  }
  return diff / 1'000'000;
}

binary_outcome message_handler::handle(std::span<const std::byte> payload, std::int64_t now_us,
                                       bool anyone_listens, std::vector<event_frame>& outgoing) {
  counts_.bytes_received(payload.size());

  auto decoded = decode::decode_frame(payload, now_us);
  if (!decoded) return on_decode_error(decoded.error());

  const decode::FirehoseFrame& frame = *decoded;
  counts_.frame_received(frame.kind);
  if (frame.kind == decode::FrameKind::CommitTooBig) {
    log_warn_limited(log_target::upstream, "upstream sent tooBig commit; dropping");
    counts_.event_dropped(drop_reason::too_big);
  }
  if (frame.seq) {
    cursor_.observe(*frame.seq);
    counts_.cursor_moved(*frame.seq);
  }
  if (frame.event_time_us) counts_.lag_measured(lag_seconds(now_us, *frame.event_time_us));
  emit_events(frame, anyone_listens, outgoing);
  return binary_outcome::go_on;
}

binary_outcome message_handler::on_decode_error(const decode::DecodeError& error) {
  if (const auto* upstream = error.get_if<decode::UpstreamError>()) {
    log_warn_limited(
        log_target::upstream, "upstream #error frame — aborting connection",
        {text_field("error", upstream->error), text_field("message", upstream->message)});
    counts_.parse_error("upstream_error");
    return binary_outcome::upstream_error;
  }
  counts_.parse_error(error.class_label());
  if (log_enabled(log_level::debug, log_target::upstream)) {
    log_debug(log_target::upstream, "parse error", {display_field("err", error.debug_string())});
  }
  return binary_outcome::go_on;
}

void message_handler::emit_events(const decode::FirehoseFrame& frame, bool anyone_listens,
                                  std::vector<event_frame>& outgoing) {
  // Each event is serialised once, here, for every subscriber; with none
  // there is no one to serialise for.
  const std::size_t first_of_frame = outgoing.size();
  std::uint32_t index = 0;
  for (const ipc::StreamEvent& event : frame.events) {
    const std::uint32_t event_index = index++;
    if (!wanted_.passes(event)) {
      counts_.event_dropped(drop_reason::translator_filter);
      continue;
    }
    counts_.event_emitted(event.kind);
    if (!anyone_listens) continue;
    auto built = event_frame::of(event);
    if (!built) {
      log_error(log_target::ipc_server, "event serialize failed",
                {display_field("err", built.error())});
      continue;
    }
    built->set_origin(frame.seq.value_or(-1), event_index);
    outgoing.push_back(std::move(*built));
  }
  if (outgoing.size() > first_of_frame) {
    outgoing.back().mark_last_of_frame();
  } else if (anyone_listens && frame.seq) {
    // Nothing of this frame goes to the sinks, so a sink alone would never
    // pass it: it is held as soon as every event before it is. (With no one
    // listening, not even a sink, nothing is known to be held.)
    for (const auto& watermark : watermarks_) {
      watermark->published_nothing(*frame.seq, outgoing.size());
    }
  }
}

}  // namespace tidemark::translator
