// Class labels and debug renderings of decode errors, as the service counts and logs them.
#include "tidemark/decode_error.hpp"

#include <type_traits>

namespace tidemark::decode {
namespace {

// A text between double quotes with backslash escapes, so one rendering stays one line.
void append_quoted(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char ch : text) {
    // Where char is signed, a byte from 0x80 up would be negative and pass the c < 0x20 test
    // below; as unsigned it reaches the plain copy, so UTF-8 text goes through unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\0':
        out.append("\\0");
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out.append("\\u{");
          if (c >= 0x10) out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xF]);
          out.push_back('}');
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

}  // namespace

// Offset 12 with message a"b gives RecordError { offset: 12, message: "a\"b" }. The RecordCbor
// rendering below nests this text as its source.
std::string debug_string(const record_error& error) {
  std::string out = "RecordError { offset: ";
  out.append(std::to_string(error.offset));
  out.append(", message: ");
  append_quoted(out, error.message);
  out.append(" }");
  return out;
}

std::string_view DecodeError::class_label() const noexcept {
  // Indexed by the position of the held alternative, so the labels must stay in the order of the
  // variant's alternatives; reordering one without the other mislabels errors.
  static constexpr std::string_view labels[] = {"header_cbor",   "body_cbor",      "bad_frame",
                                                "car_block",     "missing_record", "record_cbor",
                                                "upstream_error"};
  return labels[v_.index()];
}

std::string DecodeError::debug_string() const {
  std::string out;
  std::visit(
      [&out](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, HeaderCbor>) {
          out = "HeaderCbor(";
          append_quoted(out, v.text);
          out.push_back(')');
        } else if constexpr (std::is_same_v<V, BodyCbor>) {
          out = "BodyCbor(";
          append_quoted(out, v.text);
          out.push_back(')');
        } else if constexpr (std::is_same_v<V, BadFrame>) {
          out = "BadFrame(";
          append_quoted(out, v.text);
          out.push_back(')');
        } else if constexpr (std::is_same_v<V, CarBlock>) {
          out = "CarBlock(";
          append_quoted(out, v.text);
          out.push_back(')');
        } else if constexpr (std::is_same_v<V, MissingRecord>) {
          out = "MissingRecord { cid: ";
          append_quoted(out, v.cid);
          out.append(" }");
        } else if constexpr (std::is_same_v<V, RecordCbor>) {
          out = "RecordCbor { cid: ";
          append_quoted(out, v.cid);
          out.append(", source: ");
          // Qualified because the member debug_string hides the free function of the same name
          // inside this class.
          out.append(tidemark::decode::debug_string(v.source));
          out.append(" }");
        } else {
          // Takes whatever alternative has no branch above, so a new alternative needs its own
          // branch before this one; without it, the code would read its error and message here or
          // fail to compile.
          out = "UpstreamError { error: ";
          append_quoted(out, v.error);
          out.append(", message: ");
          append_quoted(out, v.message);
          out.append(" }");
        }
      },
      v_);
  return out;
}

}  // namespace tidemark::decode
