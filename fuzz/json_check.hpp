// A strict JSON checker for the fuzz targets: one complete value per text (RFC 8259 grammar),
// strings of valid UTF-8 with no raw control bytes.
#pragma once

#include <cctype>
#include <cstddef>
#include <string_view>

namespace tidemark::fuzz {

// Recursive descent over one shared position, pos_. The check starts at value(), which picks a
// branch by the first byte; object() and array() call back into it one level deeper. A value that
// matches leaves pos_ just past it; one that fails may leave it midway, and the false then goes
// straight up to valid().
class json_check {
 public:
  static bool valid(std::string_view text) {
    json_check c(text);
    // A match alone is not enough: "nullx" matches four of its five bytes and is refused.
    return c.value(0) && c.pos_ == text.size();
  }

 private:
  explicit json_check(std::string_view t) : t_(t) {}

  bool at(char c) const { return pos_ < t_.size() && t_[pos_] == c; }
  bool eat(char c) {
    if (!at(c)) return false;
    ++pos_;
    return true;
  }
  bool literal(std::string_view word) {
    if (t_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }
  bool digits() {
    const std::size_t start = pos_;
    while (pos_ < t_.size() && t_[pos_] >= '0' && t_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }

  bool value(int depth) {
    // Bounds the recursion, and so the stack: depth 1000 is still read, 1001 is refused.
    if (depth > 1000 || pos_ >= t_.size()) return false;
    switch (t_[pos_]) {
      case '{':
        return object(depth);
      case '[':
        return array(depth);
      case '"':
        return string();
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

  bool object(int depth) {
    ++pos_;
    if (eat('}')) return true;
    do {
      // A comma leads back to string(), so {"a":1,} fails on the closing brace.
      if (!string() || !eat(':') || !value(depth + 1)) return false;
    } while (eat(','));
    return eat('}');
  }

  bool array(int depth) {
    ++pos_;
    if (eat(']')) return true;
    do {
      if (!value(depth + 1)) return false;
    } while (eat(','));
    return eat(']');
  }

  bool number() {
    eat('-');
    // For "01" the number ends after the 0, and the caller then fails on the 1.
    if (eat('0')) {
      // no leading zeros
    } else if (!digits()) {
      return false;
    }
    if (eat('.') && !digits()) return false;
    if (eat('e') || eat('E')) {
      if (!eat('+')) eat('-');
      if (!digits()) return false;
    }
    return true;
  }

  bool string() {
    if (!eat('"')) return false;
    while (pos_ < t_.size()) {
      const auto c = static_cast<unsigned char>(t_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        ++pos_;
        if (pos_ >= t_.size()) return false;
        const char e = t_[pos_++];
        if (e == 'u') {
          for (int i = 0; i < 4; ++i, ++pos_) {
            if (pos_ >= t_.size() || !std::isxdigit(static_cast<unsigned char>(t_[pos_]))) {
              return false;
            }
          }
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return false;
        }
        continue;
      }
      if (c < 0x80) {
        ++pos_;
        continue;
      }
      if (!utf8_sequence()) return false;
    }
    return false;
  }

  bool utf8_sequence() {
    // Past the end this gives 0, which is no continuation byte, so a sequence cut short fails
    // without a read out of bounds.
    const auto b = [this](std::size_t i) {
      return pos_ + i < t_.size() ? static_cast<unsigned char>(t_[pos_ + i]) : 0;
    };
    const auto cont = [](unsigned char x) { return (x & 0xC0) == 0x80; };
    const unsigned char c = b(0);
    std::size_t n = 0;
    if (c >= 0xC2 && c < 0xE0) {
      n = cont(b(1)) ? 2 : 0;
    } else if (c >= 0xE0 && c < 0xF0) {
      // After E0 a second byte below A0 would be an overlong form; after ED one from A0 up would
      // be a surrogate, as ED A0 80 is U+D800.
      n = cont(b(1)) && cont(b(2)) && !(c == 0xE0 && b(1) < 0xA0) && !(c == 0xED && b(1) >= 0xA0)
              ? 3
              : 0;
    } else if (c >= 0xF0 && c < 0xF5) {
      // F0 90 starts at U+10000, and F4 8F ends at U+10FFFF.
      n = cont(b(1)) && cont(b(2)) && cont(b(3)) && !(c == 0xF0 && b(1) < 0x90) &&
                  !(c == 0xF4 && b(1) >= 0x90)
              ? 4
              : 0;
    }
    pos_ += n;
    return n != 0;
  }

  std::string_view t_;
  std::size_t pos_ = 0;
};

}  // namespace tidemark::fuzz
