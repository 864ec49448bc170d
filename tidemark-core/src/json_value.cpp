// Compact writer of hand-built JSON values; objects come out in ascending key order because
// the map keeps them that way.
#include "tidemark/json_value.hpp"

#include <type_traits>

#include "tidemark/json_writer.hpp"

namespace tidemark::ipc {

// Appends to out without clearing it, which lets arrays and objects recurse into the same buffer;
// recursion goes as deep as the value is nested.
void write_json(const json_value& value, std::string& out) {
  std::visit(
      [&out](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::nullptr_t>) {
          out.append("null");
        } else if constexpr (std::is_same_v<V, bool>) {
          out.append(v ? "true" : "false");
        } else if constexpr (std::is_same_v<V, std::int64_t>) {
          append_json_int(out, v);
        } else if constexpr (std::is_same_v<V, std::uint64_t>) {
          // Kept apart from the signed case so that values above the int64 maximum, such as
          // 18446744073709551615, print correctly.
          append_json_uint(out, v);
        } else if constexpr (std::is_same_v<V, double>) {
          // NaN and infinities come out as null, and a whole number keeps its fraction: 2 is
          // written as 2.0.
          append_json_double(out, v);
        } else if constexpr (std::is_same_v<V, std::string>) {
          append_json_string(out, v);
        } else if constexpr (std::is_same_v<V, json_array>) {
          out.push_back('[');
          bool first = true;
          for (const auto& e : v) {
            if (!first) out.push_back(',');
            first = false;
            write_json(e, out);
          }
          out.push_back(']');
        } else {
          // The remaining alternative is the map, whose iteration order fixes the member order.
          out.push_back('{');
          bool first = true;
          for (const auto& [k, e] : v) {
            if (!first) out.push_back(',');
            first = false;
            // Keys are escaped just like string values, so any key text gives valid quoting.
            append_json_string(out, k);
            out.push_back(':');
            write_json(e, out);
          }
          out.push_back('}');
        }
      },
      value.get());
}

}  // namespace tidemark::ipc
