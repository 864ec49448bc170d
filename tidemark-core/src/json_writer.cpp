// Compact JSON text primitives. Strings are copied in runs between the bytes that need an
// escape, so plain text costs one append per run.
#include "tidemark/json_writer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tidemark::ipc {
namespace {

// 0: copy; otherwise the letter of a short escape, or 'u' for \u00XX.
constexpr std::array<char, 256> make_escape_table() {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}
constexpr std::array<char, 256> escape_table = make_escape_table();

// True when one of the 8 bytes of `w` is below 0x20, a double quote or a backslash. Only the
// answer for the whole word is exact (a borrow may mark bytes after the first hit), which is all
// the callers ask.
inline bool needs_escape(std::uint64_t w) noexcept {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  const std::uint64_t below_space = (w - ones * 0x20) & ~w;
  const std::uint64_t q = w ^ (ones * '"');
  const std::uint64_t quote = (q - ones) & ~q;
  const std::uint64_t b = w ^ (ones * '\\');
  const std::uint64_t backslash = (b - ones) & ~b;
  return ((below_space | quote | backslash) & highs) != 0;
}

// Whether any of the `size` (below 16) bytes at `p` needs an escape: two overlapping words, or
// two overlapping halves of one, so a short string costs a few instructions and no copy.
inline bool short_needs_escape(const char* p, std::size_t size) noexcept {
  if (size >= 8) {
    std::uint64_t a, b;
    std::memcpy(&a, p, 8);
    std::memcpy(&b, p + size - 8, 8);
    return needs_escape(a) || needs_escape(b);
  }
  if (size >= 4) {
    std::uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + size - 4, 4);
    return needs_escape(std::uint64_t{a} | std::uint64_t{b} << 32);
  }
  for (std::size_t i = 0; i < size; ++i) {
    if (escape_table[static_cast<unsigned char>(p[i])] != 0) return true;
  }
  return false;
}

#if defined(__SSE2__)
// Bit i set when byte i of the 16 at `p` needs an escape.
inline unsigned escape_mask16(const char* p) noexcept {
  const __m128i max_control = _mm_set1_epi8(0x1F);
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(x, max_control), max_control);
  const __m128i special = _mm_or_si128(
      control,
      _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))));
  return static_cast<unsigned>(_mm_movemask_epi8(special));
}
#endif

// The first byte in [p, end) that needs an escape, or end. A string shorter than 16 bytes (the
// usual keys and values) is first checked as a whole with word loads; longer text is scanned 16
// bytes at a time, and a tail shorter than that is checked with one more 16-byte load that
// overlaps bytes already seen.
const char* find_escape(const char* p, const char* end) noexcept {
  const auto size = static_cast<std::size_t>(end - p);
  if (size < 16) {
    if (!short_needs_escape(p, size)) return end;
    for (; p != end; ++p) {
      if (escape_table[static_cast<unsigned char>(*p)] != 0) return p;
    }
    return end;
  }
#if defined(__SSE2__)
  while (end - p >= 16) {
    const unsigned mask = escape_mask16(p);
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 16;
  }
  if (p == end) return end;
  // Bytes before p were already found plain; only the last end - p bits count.
  const auto seen = static_cast<unsigned>(16 - (end - p));
  const unsigned mask = escape_mask16(end - 16) >> seen;
  return mask != 0 ? p + __builtin_ctz(mask) : end;
#else
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if (needs_escape(w)) break;
    p += 8;
  }
  for (; p != end; ++p) {
    if (escape_table[static_cast<unsigned char>(*p)] != 0) return p;
  }
  return end;
#endif
}

}  // namespace

bool json_plain_ascii(std::string_view text) noexcept {
  const char* p = text.data();
  const std::size_t size = text.size();
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  if (size < 16) {
    if (size >= 8) {
      std::uint64_t a, b;
      std::memcpy(&a, p, 8);
      std::memcpy(&b, p + size - 8, 8);
      return ((a | b) & highs) == 0 && !needs_escape(a) && !needs_escape(b);
    }
    if (size >= 4) {
      std::uint32_t a, b;
      std::memcpy(&a, p, 4);
      std::memcpy(&b, p + size - 4, 4);
      const std::uint64_t w = std::uint64_t{a} | std::uint64_t{b} << 32;
      return (w & highs) == 0 && !needs_escape(w);
    }
    for (std::size_t i = 0; i < size; ++i) {
      const auto c = static_cast<unsigned char>(p[i]);
      if (c >= 0x80 || escape_table[c] != 0) return false;
    }
    return true;
  }
#if defined(__SSE2__)
  // A byte's high bit marks it as not ASCII; the tail is one more load overlapping seen bytes.
  const auto special = [](const char* q) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    return static_cast<unsigned>(_mm_movemask_epi8(x)) | escape_mask16(q);
  };
  std::size_t i = 0;
  for (; i + 16 <= size; i += 16) {
    if (special(p + i) != 0) return false;
  }
  return i == size || special(p + size - 16) == 0;
#else
  const auto* end = p + size;
  for (; p != end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x80 || escape_table[c] != 0) return false;
  }
  return true;
#endif
}

bool json_plain(std::string_view text) noexcept {
  return find_escape(text.data(), text.data() + text.size()) == text.data() + text.size();
}

void append_json_escaped(std::string& out, std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  for (;;) {
    const char* q = find_escape(p, end);
    out.append(p, static_cast<std::size_t>(q - p));
    if (q == end) return;
    // Escaped bytes often come in runs; stay here until plain text starts again.
    char e = escape_table[static_cast<unsigned char>(*q)];
    do {
      if (e == 'u') {
        static constexpr char hex[] = "0123456789abcdef";
        const auto c = static_cast<unsigned char>(*q);
        const char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
        out.append(u, 6);
      } else {
        const char s2[2] = {'\\', e};
        out.append(s2, 2);
      }
      ++q;
    } while (q != end && (e = escape_table[static_cast<unsigned char>(*q)]) != 0);
    p = q;
  }
}

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  append_json_escaped(out, text);
  out.push_back('"');
}

// The digits are appended as (pointer, count): the (pointer, pointer) overload is the
// iterator-range template, which takes the string's general replace path.
void append_json_int(std::string& out, std::int64_t value) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void append_json_uint(std::string& out, std::uint64_t value) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void append_json_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  if (value == 0) {
    out.append(std::signbit(value) ? "-0.0" : "0.0");
    return;
  }
  // Shortest round-trip digits in scientific form, e.g. "-1.2345e+02".
  char sci[40];
  const auto r = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  const char* p = sci;
  const char* end = r.ptr;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  char digits[24];
  int n = 0;
  for (; p != end && *p != 'e'; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  int exponent = 0;
  if (p != end) {
    ++p;  // 'e'
    std::from_chars(*p == '+' ? p + 1 : p, end, exponent);
  }
  if (exponent >= -5 && exponent <= 15) {
    if (exponent < 0) {
      out.append("0.");
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out.append(digits, static_cast<std::size_t>(n));
    } else if (n <= exponent + 1) {
      out.append(digits, static_cast<std::size_t>(n));
      out.append(static_cast<std::size_t>(exponent + 1 - n), '0');
      out.append(".0");
    } else {
      out.append(digits, static_cast<std::size_t>(exponent + 1));
      out.push_back('.');
      out.append(digits + exponent + 1, static_cast<std::size_t>(n - exponent - 1));
    }
    return;
  }
  out.push_back(digits[0]);
  if (n > 1) {
    out.push_back('.');
    out.append(digits + 1, static_cast<std::size_t>(n - 1));
  }
  out.push_back('e');
  out.push_back(exponent < 0 ? '-' : '+');
  append_json_int(out, exponent < 0 ? -exponent : exponent);
}

}  // namespace tidemark::ipc
