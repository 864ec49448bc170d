// Labels of the event record's enumerations and the rendering of hand-built records.
#include "tidemark/stream_event.hpp"

namespace tidemark::ipc {

std::string_view label(EventKind kind) noexcept {
  switch (kind) {
    case EventKind::Commit:
      return "commit";
    case EventKind::Identity:
      return "identity";
    case EventKind::Account:
      return "account";
  }
  // Reached only when kind holds a value outside the three enumerators, such as one cast from an
  // integer; without it control would run off the end.
  return "commit";
}

std::string_view label(CommitOperation op) noexcept {
  switch (op) {
    case CommitOperation::Create:
      return "create";
    case CommitOperation::Update:
      return "update";
    case CommitOperation::Delete:
      return "delete";
  }
  return "create";
}

record_json record_json::from_value(const json_value& value) {
  // The tree is rendered to text once, and the record is built from that text alone.
  std::string text;
  write_json(value, text);
  return record_json(std::move(text));
}

}  // namespace tidemark::ipc
