// The event filter: what a configured entry means, and the lookups per event.
#include "event_filter.hpp"

namespace tidemark::translator {

namespace {

constexpr std::string_view wildcard_suffix = ".*";
constexpr std::string_view did_scheme = "did:";

}  // namespace

result<void, std::string> check_collection_entry(std::string_view entry) {
  if (entry.empty()) return fail(std::string("an entry is empty"));
  const auto star = entry.find('*');
  if (star == std::string_view::npos) return {};
  if (star + 1 != entry.size() || !entry.ends_with(wildcard_suffix)) {
    return fail(std::string(
        "\"*\" may only end an entry, right after a \".\" (as in \"app.bsky.graph.*\")"));
  }
  // ".*" alone would match no collection at all, which is never what is meant.
  if (entry.size() == wildcard_suffix.size()) {
    return fail(std::string("a wildcard needs the start of a collection name before \".*\""));
  }
  return {};
}

result<void, std::string> check_did_entry(std::string_view entry) {
  if (!entry.starts_with(did_scheme) || entry.size() == did_scheme.size()) {
    return fail(std::string("expected a DID beginning with \"did:\""));
  }
  return {};
}

event_filter::event_filter(std::span<const std::string> collections,
                           std::span<const std::string> dids) {
  for (const std::string& entry : collections) {
    if (entry.ends_with(wildcard_suffix)) {
      // Keeps the ".": the prefix then matches at a boundary between names.
      prefixes_.insert(entry.substr(0, entry.size() - 1));
    } else {
      collections_.insert(entry);
    }
  }
  dids_.insert(dids.begin(), dids.end());
}

bool event_filter::wants_collection(std::string_view collection) const {
  if (collections_.empty() && prefixes_.empty()) return true;
  if (collections_.contains(collection)) return true;
  if (prefixes_.empty()) return false;
  for (auto dot = collection.find('.'); dot != std::string_view::npos;
       dot = collection.find('.', dot + 1)) {
    if (prefixes_.contains(collection.substr(0, dot + 1))) return true;
  }
  return false;
}

}  // namespace tidemark::translator
