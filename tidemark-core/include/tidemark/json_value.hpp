// A JSON value whose objects keep their keys in ascending byte order, and its compact writer.
// Records decoded from the firehose are rendered straight to text; this type serves code that
// builds a record by hand (tests, tools) and must produce the same canonical text.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace tidemark::ipc {

class json_value;
using json_array = std::vector<json_value>;
// std::string's ordering compares bytes as unsigned values, which is the order the text needs.
using json_object = std::map<std::string, json_value, std::less<>>;

// null, boolean, signed integer, unsigned integer, float, string, array or object.
class json_value {
 public:
  using storage = std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double,
                               std::string, json_array, json_object>;

  json_value() : v_(nullptr) {}
  json_value(std::nullptr_t) : v_(nullptr) {}
  json_value(bool b) : v_(b) {}
  json_value(std::int64_t i) : v_(i) {}
  json_value(int i) : v_(std::int64_t{i}) {}
  json_value(std::uint64_t u) : v_(u) {}
  json_value(double d) : v_(d) {}
  json_value(std::string s) : v_(std::move(s)) {}
  json_value(const char* s) : v_(std::string(s)) {}
  json_value(json_array a) : v_(std::move(a)) {}
  json_value(json_object o) : v_(std::move(o)) {}

  const storage& get() const { return v_; }
  storage& get() { return v_; }
  friend bool operator==(const json_value&, const json_value&) = default;

 private:
  storage v_;
};

// Appends the compact JSON text of `value` to `out` (no whitespace; floats in shortest
// round-trip form; NaN and infinities as null).
void write_json(const json_value& value, std::string& out);

}  // namespace tidemark::ipc
