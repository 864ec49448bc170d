// Building an event's IPC frame: the header is reserved first and filled in
// once the JSON text is written behind it, so the text is written only once.
#include "event_frame.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "tidemark/event_json.hpp"
#include "tidemark/ipc_frame.hpp"

namespace tidemark::translator {

result<event_frame, std::string> event_frame::of(const ipc::StreamEvent& event) {
  std::string wire;
  try {
    wire.append(ipc::frame_header_size, '\0');
    ipc::append_event_json(event, wire);
  } catch (const std::exception& e) {
    return fail(std::string(e.what()));
  }
  const std::size_t len = wire.size() - ipc::frame_header_size;
  // Checked before any byte of it is sent, so a too large event leaves the
  // stream intact: it is only skipped.
  if (ipc::check_frame_payload(len)) return event_frame(std::string(), len, event.time_us);
  const auto header = ipc::encode_frame_header(static_cast<std::uint32_t>(len));
  std::copy(header.begin(), header.end(), wire.begin());
  return event_frame(std::move(wire), 0, event.time_us);
}

}  // namespace tidemark::translator
