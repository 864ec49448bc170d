// The scan behind read_event_keys. It relies on the writer's fixed member
// order: "did", "time_us", "kind", then for a commit "commit" with "rev",
// "operation" and "collection" first. Only a commit has a collection.
#include "event_keys.hpp"

#include <cstddef>

namespace tidemark::translator {

namespace {

class scanner {
 public:
  explicit scanner(std::string_view text) noexcept : text_(text) {}

  // Consumes `literal` when the text continues with it.
  bool take(std::string_view literal) noexcept {
    if (text_.substr(pos_, literal.size()) != literal) return false;
    pos_ += literal.size();
    return true;
  }

  // The body of a string whose opening quote was just consumed, escapes kept;
  // consumes the closing quote. None when the text ends first.
  std::optional<std::string_view> string_body() noexcept {
    const std::size_t start = pos_;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '"') {
        const std::string_view body = text_.substr(start, pos_ - start);
        ++pos_;
        return body;
      }
      // Whatever follows a backslash belongs to the escape, a quote included.
      pos_ += c == '\\' ? 2 : 1;
    }
    return std::nullopt;
  }

  // An optional minus and one or more digits.
  bool integer() noexcept {
    take("-");
    const std::size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

std::optional<ipc::EventKind> kind_of(std::string_view label) noexcept {
  for (auto kind : {ipc::EventKind::Commit, ipc::EventKind::Identity, ipc::EventKind::Account}) {
    if (label == ipc::label(kind)) return kind;
  }
  return std::nullopt;
}

}  // namespace

std::optional<event_keys> read_event_keys(std::string_view json) noexcept {
  scanner s(json);
  event_keys keys;
  if (!s.take(R"({"did":")")) return std::nullopt;
  auto did = s.string_body();
  if (!did || !s.take(R"(,"time_us":)") || !s.integer() || !s.take(R"(,"kind":")")) {
    return std::nullopt;
  }
  keys.did = *did;
  auto label = s.string_body();
  if (!label) return std::nullopt;
  auto kind = kind_of(*label);
  if (!kind) return std::nullopt;
  keys.kind = *kind;
  if (keys.kind != ipc::EventKind::Commit) return keys;
  if (!s.take(R"(,"commit":{"rev":")") || !s.string_body() || !s.take(R"(,"operation":")") || !s.string_body() ||
      !s.take(R"(,"collection":")")) {
    return std::nullopt;
  }
  auto collection = s.string_body();
  if (!collection) return std::nullopt;
  keys.collection = *collection;
  return keys;
}

}  // namespace tidemark::translator
