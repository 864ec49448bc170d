// The event record that leaves the decoder: one per commit operation, account or identity
// frame. It owns all its data, so it outlives the frame bytes it was decoded from; the service
// serialises it once into an IPC frame that every subscriber shares.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tidemark/json_value.hpp"

namespace tidemark::ipc {

// Which part of a StreamEvent is present.
enum class EventKind { Commit, Identity, Account };

// What a commit operation did to its record.
enum class CommitOperation { Create, Update, Delete };

// "commit", "identity" or "account" (also the `kind` metric label).
std::string_view label(EventKind kind) noexcept;
// "create", "update" or "delete".
std::string_view label(CommitOperation op) noexcept;

// A record's JSON value held as its compact text, with every object's keys in ascending byte
// order. The text is rendered once while decoding; each subscriber then writes it with a
// single append.
class record_json {
 public:
  // The JSON null.
  record_json() : text_("null") {}
  // Renders a hand-built value.
  static record_json from_value(const json_value& value);
  // Adopts text that is already compact canonical JSON (the decoder's output).
  static record_json from_canonical_text(std::string text) { return record_json(std::move(text)); }

  std::string_view text() const noexcept { return text_; }
  friend bool operator==(const record_json&, const record_json&) = default;

 private:
  explicit record_json(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

struct EventCommit {
  std::string rev;
  CommitOperation operation = CommitOperation::Create;
  std::string collection;
  std::string rkey;
  std::optional<std::string> cid;     // absent for delete
  std::optional<record_json> record;  // absent for delete
  friend bool operator==(const EventCommit&, const EventCommit&) = default;
};

struct EventAccount {
  std::int64_t seq = 0;
  std::string did;
  std::string time;
  bool active = false;
  std::optional<std::string> status;
  friend bool operator==(const EventAccount&, const EventAccount&) = default;
};

struct EventIdentity {
  std::int64_t seq = 0;
  std::string did;
  std::string time;
  std::optional<std::string> handle;
  friend bool operator==(const EventIdentity&, const EventIdentity&) = default;
};

// Exactly one of commit, account and identity is present: the one `kind` names.
struct StreamEvent {
  std::string did;
  std::int64_t time_us = 0;
  EventKind kind = EventKind::Commit;
  std::optional<EventCommit> commit;
  std::optional<EventAccount> account;
  std::optional<EventIdentity> identity;
  friend bool operator==(const StreamEvent&, const StreamEvent&) = default;
};

}  // namespace tidemark::ipc
