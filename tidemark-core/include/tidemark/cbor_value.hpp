// The generic view of one CBOR data item on which frame headers and bodies are read, and the
// field lookup rule every reader of those items follows.
//
// Buffer lifetime: a CborValue points into the bytes given to read_cbor_item and is valid only
// while those bytes are. Nothing is copied or allocated while reading.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tidemark/lifetime.hpp"
#include "tidemark/result.hpp"

namespace tidemark::decode {

// Arrays, maps and tags may nest at most this deep within one another.
inline constexpr std::size_t max_nesting_depth = 256;

enum class cbor_kind : std::uint8_t {
  integer,
  bytes,
  floating,
  text,
  boolean,
  null,
  tag,
  array,
  map
};

class CborValue;

// One (key, value) pair of a map, in wire order.
struct cbor_pair;

// A view of one item inside a buffer that read_cbor_item has checked to be well-formed, so the
// accessors below never fail. Calling an accessor of another kind is a programming error.
class CborValue {
 public:
  cbor_kind kind() const noexcept { return kind_; }
  bool is(cbor_kind k) const noexcept { return kind_ == k; }

  // integer: the value is `-1 - argument` when negative, else `argument` (covers -2^64..2^64-1).
  bool integer_negative() const noexcept { return major_ == 1; }
  std::uint64_t integer_argument() const noexcept { return arg_; }
  // The integer when it lies in -2^63..2^63-1; absent for other values and other kinds.
  std::optional<std::int64_t> as_int64() const noexcept;

  bool as_bool() const noexcept { return arg_ != 0; }
  double as_double() const noexcept;

  // tag: its number and the tagged item.
  std::uint64_t tag_number() const noexcept { return arg_; }
  CborValue tag_content() const noexcept;

  // text and bytes. Definite-length strings are one contiguous view; indefinite-length ones
  // are gathered into `scratch`, and the view then points there.
  bool is_definite() const noexcept { return !indefinite_; }
  std::string_view text(std::string& scratch) const;
  std::span<const std::byte> bytes(std::vector<std::byte>& scratch) const;
  // Byte-for-byte comparison of a text item with `s`, without copying.
  bool text_equals(std::string_view s) const noexcept;

  // Forward iteration over array elements or map pairs.
  class array_iterator;
  class map_iterator;
  struct array_range;
  struct map_range;
  array_range elements() const noexcept;
  map_range pairs() const noexcept;

  // The item's encoded bytes.
  std::span<const std::byte> encoded() const noexcept {
    return {head_, static_cast<std::size_t>(end_ - head_)};
  }

  // Builds the view of the well-formed item starting at `head`. For use by the reader only.
  static CborValue at(const std::byte* head) noexcept;
  // The same when the item's end is already known, which spares a walk over its contents.
  static CborValue at(const std::byte* head, const std::byte* end) noexcept;

 private:
  const std::byte* head_ = nullptr;  // first byte of the item
  const std::byte* body_ = nullptr;  // first byte after the head (argument bytes included)
  const std::byte* end_ = nullptr;   // one past the item's last byte
  std::uint64_t arg_ = 0;            // the head's argument (or float bits)
  std::uint8_t major_ = 0;
  std::uint8_t info_ = 0;  // additional information of the head
  bool indefinite_ = false;
  cbor_kind kind_ = cbor_kind::null;

  friend class array_iterator;
  friend class map_iterator;
  friend void get_fields(const CborValue&, std::initializer_list<std::string_view>,
                         std::optional<CborValue>*) noexcept;
};

struct cbor_pair {
  CborValue key;
  CborValue value;
};

class CborValue::array_iterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = CborValue;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = CborValue;

  array_iterator() = default;
  array_iterator(const std::byte* pos, std::uint64_t remaining, bool indefinite) noexcept;
  CborValue operator*() const noexcept { return current_; }
  array_iterator& operator++() noexcept;
  array_iterator operator++(int) noexcept {
    array_iterator copy = *this;
    ++*this;
    return copy;
  }
  bool operator==(const array_iterator& o) const noexcept { return done() == o.done(); }

 private:
  bool done() const noexcept;
  void load() noexcept;
  const std::byte* pos_ = nullptr;
  std::uint64_t remaining_ = 0;
  bool indefinite_ = false;
  CborValue current_;
};

class CborValue::map_iterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = cbor_pair;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = cbor_pair;

  map_iterator() = default;
  map_iterator(const std::byte* pos, std::uint64_t remaining, bool indefinite) noexcept;
  cbor_pair operator*() const noexcept { return {key_, value_}; }
  map_iterator& operator++() noexcept;
  map_iterator operator++(int) noexcept {
    map_iterator copy = *this;
    ++*this;
    return copy;
  }
  bool operator==(const map_iterator& o) const noexcept { return done() == o.done(); }

 private:
  bool done() const noexcept;
  void load() noexcept;
  const std::byte* pos_ = nullptr;
  std::uint64_t remaining_ = 0;
  bool indefinite_ = false;
  CborValue key_;
  CborValue value_;
};

struct CborValue::array_range {
  array_iterator first;
  array_iterator begin() const noexcept { return first; }
  array_iterator end() const noexcept { return {}; }
};

struct CborValue::map_range {
  map_iterator first;
  map_iterator begin() const noexcept { return first; }
  map_iterator end() const noexcept { return {}; }
};

// Reads one well-formed CBOR item starting at `offset`: any major type, definite or
// indefinite lengths, any tag, text checked for valid UTF-8, nesting capped at
// max_nesting_depth. `undefined` reads as null; other simple values are refused.
struct cbor_item {
  CborValue value;
  std::size_t end = 0;  // offset just after the item
};
using cbor_item_result = result<cbor_item, std::string>;
cbor_item_result read_cbor_item(std::span<const std::byte> data TIDEMARK_LIFETIMEBOUND,
                                std::size_t offset);
// The item would point into a buffer freed at the end of the call.
template <temporary_of<std::vector<std::byte>> Owner>
cbor_item_result read_cbor_item(Owner&& data, std::size_t offset) = delete;

// read_cbor_item that also does get_fields(item, keys, out) in the same pass when the item is
// a map: out[i] receives the field named keys[i]. On failure the fields are unspecified.
cbor_item_result read_cbor_map_fields(std::span<const std::byte> data TIDEMARK_LIFETIMEBOUND,
                                      std::size_t offset,
                                      std::initializer_list<std::string_view> keys,
                                      std::optional<CborValue>* out);
// The item and the fields would point into a buffer freed at the end of the call.
template <temporary_of<std::vector<std::byte>> Owner>
cbor_item_result read_cbor_map_fields(Owner&& data, std::size_t offset,
                                      std::initializer_list<std::string_view> keys,
                                      std::optional<CborValue>* out) = delete;

// The value of the first pair, in wire order, whose key is a text equal to `key`; pairs with
// non-text keys are skipped. Absent when `map` is not a map or no pair matches.
std::optional<CborValue> get_field(const CborValue& map, std::string_view key) noexcept;

// get_field for several keys in one pass: out[i] receives the field named keys[i].
void get_fields(const CborValue& map, std::initializer_list<std::string_view> keys,
                std::optional<CborValue>* out) noexcept;

}  // namespace tidemark::decode
