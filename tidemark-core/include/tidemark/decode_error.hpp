// The error value of every decoding step: one variant per class of failure, each with the
// class label the service counts and the debug rendering it logs.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace tidemark::decode {

// Why a record block could not be decoded: a message and the byte offset within the block.
struct record_error {
  std::string message;
  std::size_t offset = 0;
  friend bool operator==(const record_error&, const record_error&) = default;
};

// Debug form of a record error: RecordError { offset: 3, message: "Duplicate map key" }.
std::string debug_string(const record_error& error);

struct HeaderCbor {
  std::string text;  // the CBOR reader's error for the header
  friend bool operator==(const HeaderCbor&, const HeaderCbor&) = default;
};
struct BodyCbor {
  std::string text;  // the CBOR reader's error for the body
  friend bool operator==(const BodyCbor&, const BodyCbor&) = default;
};
struct BadFrame {
  std::string text;  // what is wrong with the frame's structure
  friend bool operator==(const BadFrame&, const BadFrame&) = default;
};
struct CarBlock {
  std::string text;  // what is wrong with the commit's CAR data
  friend bool operator==(const CarBlock&, const CarBlock&) = default;
};
struct MissingRecord {
  std::string cid;  // text form of the CID that no block carries
  friend bool operator==(const MissingRecord&, const MissingRecord&) = default;
};
struct RecordCbor {
  std::string cid;      // text form of the record's CID
  record_error source;  // the record decoder's error
  friend bool operator==(const RecordCbor&, const RecordCbor&) = default;
};
struct UpstreamError {
  std::string error;    // from an error frame's body
  std::string message;  // from an error frame's body
  friend bool operator==(const UpstreamError&, const UpstreamError&) = default;
};

// One failed frame. Owns its texts.
class DecodeError {
 public:
  using variant = std::variant<HeaderCbor, BodyCbor, BadFrame, CarBlock, MissingRecord, RecordCbor,
                               UpstreamError>;

  // From one of the variants above.
  template <class V>
  requires(!std::is_same_v<std::decay_t<V>, DecodeError>) DecodeError(V v) : v_(std::move(v)) {}

  // "header_cbor", "body_cbor", "bad_frame", "car_block", "missing_record", "record_cbor" or
  // "upstream_error".
  std::string_view class_label() const noexcept;

  // The variant name with its payload, e.g. BadFrame("header not a CBOR map") or
  // MissingRecord { cid: "bafy..." }.
  std::string debug_string() const;

  const variant& get() const noexcept { return v_; }
  template <class V>
  const V* get_if() const noexcept {
    return std::get_if<V>(&v_);
  }
  friend bool operator==(const DecodeError&, const DecodeError&) = default;

 private:
  variant v_;
};

// Same as error.debug_string(), for callers that prefer a free function.
inline std::string debug_string(const DecodeError& error) {
  return error.debug_string();
}

}  // namespace tidemark::decode
