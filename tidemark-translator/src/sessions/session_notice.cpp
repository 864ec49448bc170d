// Writing the notice frames: the JSON text behind a reserved header, as event
// frames are built.
#include "session_notice.hpp"

#include <algorithm>

#include "tidemark/ipc_frame.hpp"
#include "tidemark/json_writer.hpp"

namespace tidemark::translator {

namespace {

// Fills in the header reserved at the front of `frame`.
std::string finish(std::string frame) {
  const auto header = ipc::encode_frame_header(
      static_cast<std::uint32_t>(frame.size() - ipc::frame_header_size));
  std::copy(header.begin(), header.end(), frame.begin());
  return frame;
}

}  // namespace

std::string gap_notice(std::int64_t from_time_us, std::int64_t to_time_us, gap_reason reason) {
  std::string frame(ipc::frame_header_size, '\0');
  frame += R"({"kind":"gap","from":)";
  ipc::append_json_int(frame, from_time_us);
  frame += R"(,"to":)";
  ipc::append_json_int(frame, to_time_us);
  frame += R"(,"reason":")";
  frame += label(reason);
  frame += R"("})";
  return finish(std::move(frame));
}

std::string live_notice() {
  return finish(std::string(ipc::frame_header_size, '\0') + R"({"kind":"live"})");
}

std::string error_notice(std::string_view message) {
  // Escaping grows a byte to at most six; a cut keeps whole characters.
  constexpr std::size_t max_message = (ipc::MAX_FRAME_BYTES - 64) / 6;
  if (message.size() > max_message) {
    std::size_t end = max_message;
    while (end > 0 && (static_cast<unsigned char>(message[end]) & 0xC0) == 0x80) --end;
    message = message.substr(0, end);
  }
  std::string frame(ipc::frame_header_size, '\0');
  frame += R"({"kind":"error","message":)";
  ipc::append_json_string(frame, message);
  frame += '}';
  return finish(std::move(frame));
}

}  // namespace tidemark::translator
