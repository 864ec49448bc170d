// Synthetic traffic: encoding of the CBOR value tree.
#include "tidemark/traffic/cbor_builder.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace tidemark::traffic {

// Builds a tree of CBOR values and writes it out as bytes. The constructors and factory functions
// fill one node, whose kind decides which of the other fields have a meaning, and encode then
// walks the tree depth first, appending to a single buffer. Values are written as they were given:
// map order, repeated keys, text that is not UTF-8 and raw bytes pass through unchecked, which
// lets tests produce malformed input on purpose. Only dag_map puts its keys in order.
struct cbor::node {
  enum kind_t {
    uint_k,
    neg_k,
    bytes_k,
    text_k,
    array_k,
    map_k,
    tag_k,
    simple_k,
    f16_k,
    f32_k,
    f64_k,
    raw_k,
    ibytes_k,
    itext_k,
    iarray_k,
    imap_k
  };
  kind_t kind;
  // Holds the integer argument, the tag number, the simple value or the bit pattern of a float,
  // depending on kind. Strings and containers leave it at 0, as their length comes from data or
  // items.
  std::uint64_t arg = 0;
  // Content of a definite-length string without its head, or for raw_k the complete bytes to emit.
  byte_vector data;
  std::vector<cbor> items;  // arrays; maps as key, value, key, value...; tag content
  // Used by the indefinite-length strings only; encode gives every chunk its own definite-length
  // head.
  std::vector<byte_vector> chunks;
};

byte_vector to_bytes(std::string_view chars) {
  byte_vector out(chars.size());
  // An empty view may hold a null pointer, and memcpy must not be given one even for zero bytes.
  if (!chars.empty()) std::memcpy(out.data(), chars.data(), chars.size());
  return out;
}

// Values are cut to their low eight bits, so 256 would become 0.
byte_vector bytes_of(std::initializer_list<int> values) {
  byte_vector out;
  for (int v : values) out.push_back(static_cast<std::byte>(v));
  return out;
}

// Writes the major type in the top three bits and the argument in the shortest form that holds it,
// as DAG-CBOR requires. An array of 500 items gives 99 01 F4: 4 << 5 is 0x80, plus 25 for a
// two-byte argument, then 500 with the high byte first.
void append_head(byte_vector& out, std::uint8_t major, std::uint64_t arg) {
  const auto m = static_cast<std::uint8_t>(major << 5);
  auto push = [&out](std::uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<std::byte>((v >> (8 * i)) & 0xFF));
  };
  // Values 0 to 23 fit in the low five bits of the first byte. 24 to 27 there announce 1, 2, 4 or
  // 8 argument bytes, so an argument of 24 itself already takes two bytes, 18 18.
  if (arg < 24) {
    out.push_back(static_cast<std::byte>(m | arg));
  } else if (arg <= 0xFF) {
    out.push_back(static_cast<std::byte>(m | 24));
    push(arg, 1);
  } else if (arg <= 0xFFFF) {
    out.push_back(static_cast<std::byte>(m | 25));
    push(arg, 2);
  } else if (arg <= 0xFFFFFFFFULL) {
    out.push_back(static_cast<std::byte>(m | 26));
    push(arg, 4);
  } else {
    out.push_back(static_cast<std::byte>(m | 27));
    push(arg, 8);
  }
}

cbor::cbor(std::nullptr_t) {
  auto n = std::make_shared<node>();
  n->kind = node::simple_k;
  // Simple value 22 is null, which encode writes as F6; 20 and 21 below are false and true.
  n->arg = 22;
  node_ = n;
}

cbor::cbor(bool value) {
  auto n = std::make_shared<node>();
  n->kind = node::simple_k;
  n->arg = value ? 21 : 20;
  node_ = n;
}

// Without this overload a call such as cbor(1) would be ambiguous between the bool and the two
// 64-bit constructors.
cbor::cbor(int value) : cbor(static_cast<std::int64_t>(value)) {}

cbor::cbor(std::int64_t value) {
  auto n = std::make_shared<node>();
  if (value >= 0) {
    n->kind = node::uint_k;
    n->arg = static_cast<std::uint64_t>(value);
  } else {
    n->kind = node::neg_k;
    // CBOR stores a negative number as -1 - value, so -500 becomes 499. Written this way the
    // lowest 64-bit value does not overflow, as negating it would.
    n->arg = static_cast<std::uint64_t>(-1 - value);
  }
  node_ = n;
}

cbor::cbor(std::uint64_t value) {
  auto n = std::make_shared<node>();
  n->kind = node::uint_k;
  n->arg = value;
  node_ = n;
}

// Needed so that string literals become text. A pointer converts to bool more readily than to
// std::string_view, so without it cbor("a") would be the value true.
cbor::cbor(const char* text) : cbor(std::string_view(text)) {}
cbor::cbor(std::string text) : cbor(std::string_view(text)) {}
cbor::cbor(std::string_view text) {
  auto n = std::make_shared<node>();
  n->kind = node::text_k;
  n->data = to_bytes(text);
  node_ = n;
}

// Takes the stored argument, not the number: negative(0) is -1. This reaches down to -2^64, far
// below what the signed constructor can express.
cbor cbor::negative(std::uint64_t arg) {
  auto n = std::make_shared<node>();
  n->kind = node::neg_k;
  n->arg = arg;
  return cbor(std::shared_ptr<const node>(n));
}

cbor cbor::bytes(byte_vector data) {
  auto n = std::make_shared<node>();
  n->kind = node::bytes_k;
  n->data = std::move(data);
  return cbor(std::shared_ptr<const node>(n));
}

cbor cbor::array(std::vector<cbor> items) {
  auto n = std::make_shared<node>();
  n->kind = node::array_k;
  n->items = std::move(items);
  return cbor(std::shared_ptr<const node>(n));
}

// Pairs keep the order they are given in and duplicates are kept, which the tests for repeated
// keys depend on.
cbor cbor::map(std::vector<std::pair<cbor, cbor>> pairs) {
  auto n = std::make_shared<node>();
  n->kind = node::map_k;
  for (auto& [k, v] : pairs) {
    n->items.push_back(std::move(k));
    n->items.push_back(std::move(v));
  }
  return cbor(std::shared_ptr<const node>(n));
}

// Sorts keys in DAG-CBOR order, shorter first and then byte by byte, so "b", "text", "a" becomes
// "a", "b", "text". Equal keys are not merged and keep their given order.
cbor cbor::dag_map(std::vector<std::pair<std::string, cbor>> pairs) {
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
    if (a.first.size() != b.first.size()) return a.first.size() < b.first.size();
    return a.first < b.first;
  });
  std::vector<std::pair<cbor, cbor>> out;
  out.reserve(pairs.size());
  for (auto& [k, v] : pairs) out.emplace_back(cbor(std::move(k)), std::move(v));
  return map(std::move(out));
}

cbor cbor::tag(std::uint64_t number, cbor content) {
  auto n = std::make_shared<node>();
  n->kind = node::tag_k;
  n->arg = number;
  n->items.push_back(std::move(content));
  return cbor(std::shared_ptr<const node>(n));
}

// A DAG-CBOR link is tag 42 around a byte string of a zero byte and the binary CID. The buffer
// starts at the largest CID size and is trimmed to what encode_cid wrote: 37 bytes in all for a
// version 1 SHA-256 CID with a one-byte codec.
cbor cbor::link(const decode::cid& value) {
  byte_vector data(1 + decode::max_binary_cid_size);
  data[0] = std::byte{0};
  const std::size_t n = decode::encode_cid(value, data.data() + 1);
  data.resize(1 + n);
  return tag(42, bytes(std::move(data)));
}

cbor cbor::float32(float value) {
  auto n = std::make_shared<node>();
  n->kind = node::f32_k;
  // Keeps the exact bits, so a NaN or negative zero survives. The width chosen by the caller is
  // kept too; a value that would fit a smaller float is not shortened.
  n->arg = std::bit_cast<std::uint32_t>(value);
  return cbor(std::shared_ptr<const node>(n));
}

cbor cbor::float64(double value) {
  auto n = std::make_shared<node>();
  n->kind = node::f64_k;
  n->arg = std::bit_cast<std::uint64_t>(value);
  return cbor(std::shared_ptr<const node>(n));
}

cbor cbor::float16(std::uint16_t bits) {
  auto n = std::make_shared<node>();
  n->kind = node::f16_k;
  n->arg = bits;
  return cbor(std::shared_ptr<const node>(n));
}

cbor cbor::undefined() {
  return simple(23);
}

cbor cbor::simple(std::uint8_t value) {
  auto n = std::make_shared<node>();
  n->kind = node::simple_k;
  n->arg = value;
  return cbor(std::shared_ptr<const node>(n));
}

// The bytes are emitted without a head, and a surrounding container counts them as one item
// whatever they hold. Empty or truncated bytes therefore break the enclosing structure too.
cbor cbor::raw(byte_vector encoded) {
  auto n = std::make_shared<node>();
  n->kind = node::raw_k;
  n->data = std::move(encoded);
  return cbor(std::shared_ptr<const node>(n));
}

cbor cbor::indefinite_text(std::vector<std::string> chunks) {
  auto n = std::make_shared<node>();
  n->kind = node::itext_k;
  for (auto& c : chunks) n->chunks.push_back(to_bytes(c));
  return cbor(std::shared_ptr<const node>(n));
}

cbor cbor::indefinite_bytes(std::vector<byte_vector> chunks) {
  auto n = std::make_shared<node>();
  n->kind = node::ibytes_k;
  n->chunks = std::move(chunks);
  return cbor(std::shared_ptr<const node>(n));
}

cbor cbor::indefinite_array(std::vector<cbor> items) {
  auto n = std::make_shared<node>();
  n->kind = node::iarray_k;
  n->items = std::move(items);
  return cbor(std::shared_ptr<const node>(n));
}

cbor cbor::indefinite_map(std::vector<std::pair<cbor, cbor>> pairs) {
  auto n = std::make_shared<node>();
  n->kind = node::imap_k;
  for (auto& [k, v] : pairs) {
    n->items.push_back(std::move(k));
    n->items.push_back(std::move(v));
  }
  return cbor(std::shared_ptr<const node>(n));
}

// Appends to out without clearing it, so several values can be written one after another into the
// same buffer.
void cbor::encode(byte_vector& out) const {
  const node& n = *node_;
  switch (n.kind) {
    case node::uint_k:
      append_head(out, 0, n.arg);
      break;
    case node::neg_k:
      append_head(out, 1, n.arg);
      break;
    case node::bytes_k:
      append_head(out, 2, n.data.size());
      out.insert(out.end(), n.data.begin(), n.data.end());
      break;
    case node::text_k:
      append_head(out, 3, n.data.size());
      out.insert(out.end(), n.data.begin(), n.data.end());
      break;
    case node::array_k:
      append_head(out, 4, n.items.size());
      for (const cbor& c : n.items) c.encode(out);
      break;
    case node::map_k:
      // Keys and values are separate entries in items, while the head counts pairs: two entries
      // give A1.
      append_head(out, 5, n.items.size() / 2);
      for (const cbor& c : n.items) c.encode(out);
      break;
    case node::tag_k:
      append_head(out, 6, n.arg);
      // tag() stores exactly one item, so front() has something to return.
      n.items.front().encode(out);
      break;
    case node::simple_k:
      // Values below 24 share the first byte with major type 7, as in F7 for 23. Larger ones
      // follow in a second byte, so 255 is F8 FF.
      if (n.arg < 24) {
        out.push_back(static_cast<std::byte>(0xE0 | n.arg));
      } else {
        out.push_back(std::byte{0xF8});
        out.push_back(static_cast<std::byte>(n.arg));
      }
      break;
    case node::f16_k:
      // Float heads are written by hand because append_head picks the shortest form for the number
      // in arg: a float whose bits are zero would shrink to a single byte and no longer be a
      // float.
      out.push_back(std::byte{0xF9});
      out.push_back(static_cast<std::byte>(n.arg >> 8));
      out.push_back(static_cast<std::byte>(n.arg & 0xFF));
      break;
    case node::f32_k:
      out.push_back(std::byte{0xFA});
      for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::byte>((n.arg >> (8 * i)) & 0xFF));
      break;
    case node::f64_k:
      out.push_back(std::byte{0xFB});
      for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::byte>((n.arg >> (8 * i)) & 0xFF));
      break;
    case node::raw_k:
      out.insert(out.end(), n.data.begin(), n.data.end());
      break;
    case node::ibytes_k:
    case node::itext_k:
      // No length is written; the break byte FF ends the string. The chunk heads must carry the
      // same major type as the opening byte, so the text chunk "a" gives 7F 61 61 FF.
      out.push_back(static_cast<std::byte>(n.kind == node::ibytes_k ? 0x5F : 0x7F));
      for (const byte_vector& c : n.chunks) {
        append_head(out, n.kind == node::ibytes_k ? 2 : 3, c.size());
        out.insert(out.end(), c.begin(), c.end());
      }
      out.push_back(std::byte{0xFF});
      break;
    case node::iarray_k:
    case node::imap_k:
      // With no count in the head, the closing FF is what ends the container; an empty array is 9F
      // FF.
      out.push_back(static_cast<std::byte>(n.kind == node::iarray_k ? 0x9F : 0xBF));
      for (const cbor& c : n.items) c.encode(out);
      out.push_back(std::byte{0xFF});
      break;
  }
}

byte_vector cbor::encoded() const {
  byte_vector out;
  encode(out);
  return out;
}

}  // namespace tidemark::traffic
