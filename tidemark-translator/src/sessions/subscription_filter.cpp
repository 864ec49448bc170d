// The subscription filter's lookups, over the escaped entries.
#include "subscription_filter.hpp"

#include <exception>
#include <vector>

#include "tidemark/ipc_frame.hpp"
#include "tidemark/json_writer.hpp"

namespace tidemark::translator {

namespace {

// Escaping works byte by byte, so an escaped prefix entry is a prefix of the
// escaped names it matches, and ".*" stays as it was.
std::vector<std::string> escaped(std::span<const std::string> entries) {
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (const std::string& entry : entries) {
    std::string text;
    ipc::append_json_escaped(text, entry);
    out.push_back(std::move(text));
  }
  return out;
}

}  // namespace

subscription_filter::subscription_filter(event_kind_set kinds,
                                         std::span<const std::string> collections,
                                         std::span<const std::string> dids)
    : kinds_(kinds),
      entries_(escaped(collections), escaped(dids)),
      restricts_(kinds != 0 || !collections.empty() || !dids.empty()) {}

bool subscription_filter::passes(const event_keys& keys) const noexcept {
  if (kinds_ != 0 && (kinds_ & kind_bit(keys.kind)) == 0) return false;
  try {
    if (!entries_.wants_did(keys.did)) return false;
    return !keys.collection || entries_.wants_collection(*keys.collection);
  } catch (const std::exception&) {
    // Hashing a view allocates nothing; should a lookup throw all the same,
    // the event is delivered rather than lost.
    return true;
  }
}

bool subscription_filter::passes_frame(std::string_view frame) const noexcept {
  if (!restricts_) return true;
  if (frame.size() < ipc::frame_header_size) return true;
  const auto keys = read_event_keys(frame.substr(ipc::frame_header_size));
  return !keys || passes(*keys);
}

}  // namespace tidemark::translator
