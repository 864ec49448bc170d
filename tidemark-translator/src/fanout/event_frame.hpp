// One event as every subscriber receives it: its IPC frame, built once when
// the event is published and then shared read-only by all subscribers
// through the bus, so no subscriber serialises or copies the event itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "event_position.hpp"
#include "tidemark/result.hpp"
#include "tidemark/stream_event.hpp"

namespace tidemark::translator {

class event_frame {
 public:
  // The frame of `event`: the 4-byte little-endian length, then the event's
  // JSON text. An event whose text exceeds the frame limit gives a frame
  // that carries no bytes, only the text's length, so that every subscriber
  // still learns it skipped one. The error half is the JSON writer's message.
  static result<event_frame, std::string> of(const ipc::StreamEvent& event);

  // The bytes to send: header and JSON text. Empty when the event was too
  // large for a frame.
  std::string_view wire() const noexcept { return wire_; }
  bool too_large() const noexcept { return oversize_len_ != 0; }
  // The length of the JSON text that did not fit in a frame.
  std::size_t oversize_len() const noexcept { return oversize_len_; }

  // Where the event came from: the upstream frame's sequence number (-1 for
  // a frame without one) and the event's index among the events decoded
  // from that frame, counted before any filter, so the pair names the event
  // the same way whatever is filtered. `last_of_frame` marks the last event
  // of its frame that was published: once a sink holds it, it holds the
  // whole frame.
  void set_origin(std::int64_t seq, std::uint32_t index) noexcept {
    seq_ = seq;
    index_ = index;
  }
  void mark_last_of_frame() noexcept { last_of_frame_ = true; }
  std::int64_t seq() const noexcept { return seq_; }
  std::uint32_t index() const noexcept { return index_; }
  // The event's time_us (that of its upstream message) and its index.
  event_position position() const noexcept { return {time_us_, index_}; }
  bool last_of_frame() const noexcept { return last_of_frame_; }

 private:
  event_frame(std::string wire, std::size_t oversize_len, std::int64_t time_us)
      : wire_(std::move(wire)), oversize_len_(oversize_len), time_us_(time_us) {}

  std::string wire_;
  std::size_t oversize_len_;
  std::int64_t time_us_;
  std::int64_t seq_ = -1;
  std::uint32_t index_ = 0;
  bool last_of_frame_ = false;
};

// What a frame counts against the bus's byte budget: its fixed part and its
// bytes. Allocator overhead is not counted, so the figure is a close lower
// bound of the memory the frame pins.
struct event_frame_weight {
  static constexpr std::uint64_t minimum = sizeof(event_frame);
  std::uint64_t operator()(const event_frame& frame) const noexcept {
    return sizeof(event_frame) + frame.wire().size();
  }
};

}  // namespace tidemark::translator
