// Which upstream events the service publishes: commit events chosen by
// collection (exact names, or every collection under a prefix written
// "prefix.*"), and events of every kind chosen by account (DID).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include "tidemark/result.hpp"
#include "tidemark/stream_event.hpp"

namespace tidemark::translator {

// Whether an entry of `wanted_collections` can be used, or why not. An entry
// is a collection name matched exactly, or a prefix ending in ".*" that
// matches every collection beginning with the text before the "*".
result<void, std::string> check_collection_entry(std::string_view entry);

// Whether an entry of `wanted_dids` can be used, or why not.
result<void, std::string> check_did_entry(std::string_view entry);

// The filter the session applies to each event before publishing it. An
// empty list of collections or of DIDs selects nothing out on that ground.
// Built once and only read afterwards, so sessions share it freely.
class event_filter {
 public:
  // Lets every event through.
  event_filter() = default;

  // From the configured entries (checked when the configuration was
  // loaded); duplicates collapse and order does not matter.
  event_filter(std::span<const std::string> collections, std::span<const std::string> dids);

  // Whether `event` is published: its account is wanted and, for an event
  // with a commit part, so is its collection. Account and identity events
  // are never held back by collection.
  bool passes(const ipc::StreamEvent& event) const {
    if (!wants_did(event.did)) return false;
    return !event.commit || wants_collection(event.commit->collection);
  }

  // Whether events of the account `did` are published.
  bool wants_did(std::string_view did) const { return dids_.empty() || dids_.contains(did); }

  // Whether commit events of `collection` are published. An exact name is
  // one lookup; prefixes are looked up only when a wildcard entry exists,
  // once per "." in the name.
  bool wants_collection(std::string_view collection) const;

 private:
  struct text_hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
      return std::hash<std::string_view>{}(text);
    }
  };
  using text_set = std::unordered_set<std::string, text_hash, std::equal_to<>>;

  text_set collections_;
  text_set prefixes_;  // "app.bsky.graph." for the entry "app.bsky.graph.*"
  text_set dids_;
};

}  // namespace tidemark::translator
