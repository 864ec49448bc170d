// Synthetic traffic: a CBOR value tree that encodes itself, for building frames, bodies and record
// blocks by hand. Maps keep the pair order they are given (duplicates and odd key kinds
// included); dag_map sorts its keys the DAG-CBOR way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tidemark/cid.hpp"

namespace tidemark::traffic {

using byte_vector = std::vector<std::byte>;

// Bytes from a string of characters (each char one byte).
byte_vector to_bytes(std::string_view chars);
// Bytes from a list of small integers: bytes_of({0x01, 0xFF}).
byte_vector bytes_of(std::initializer_list<int> values);

class cbor {
 public:
  cbor(std::nullptr_t = nullptr);  // null
  cbor(bool value);
  cbor(int value);
  cbor(std::int64_t value);
  cbor(std::uint64_t value);
  cbor(const char* text);
  cbor(std::string text);
  cbor(std::string_view text);

  // Negative integer -1 - arg (reaches down to -2^64).
  static cbor negative(std::uint64_t arg);
  static cbor bytes(byte_vector data);
  static cbor array(std::vector<cbor> items);
  // Map with pairs in the given order.
  static cbor map(std::vector<std::pair<cbor, cbor>> pairs);
  // Map with text keys sorted length first, then bytewise (DAG-CBOR order).
  static cbor dag_map(std::vector<std::pair<std::string, cbor>> pairs);
  static cbor tag(std::uint64_t number, cbor content);
  // A CID link: tag 42 around 0x00 and the binary CID.
  static cbor link(const decode::cid& value);
  static cbor float32(float value);
  static cbor float64(double value);
  static cbor float16(std::uint16_t bits);
  static cbor undefined();
  static cbor simple(std::uint8_t value);
  // Already-encoded bytes, inserted verbatim.
  static cbor raw(byte_vector encoded);
  // Indefinite-length forms: chunked strings and arrays/maps ended by a break byte.
  static cbor indefinite_text(std::vector<std::string> chunks);
  static cbor indefinite_bytes(std::vector<byte_vector> chunks);
  static cbor indefinite_array(std::vector<cbor> items);
  static cbor indefinite_map(std::vector<std::pair<cbor, cbor>> pairs);

  void encode(byte_vector& out) const;
  byte_vector encoded() const;

 private:
  struct node;
  explicit cbor(std::shared_ptr<const node> n) : node_(std::move(n)) {}
  std::shared_ptr<const node> node_;
};

// Appends a CBOR head (major type and argument, shortest form).
void append_head(byte_vector& out, std::uint8_t major, std::uint64_t arg);

}  // namespace tidemark::traffic
