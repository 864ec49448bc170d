// The general CBOR reader for frame headers and bodies: one checking pass that proves the item
// well-formed, then cheap views whose accessors walk the already-checked bytes.
#include "tidemark/cbor_value.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "tidemark/utf8.hpp"

namespace tidemark::decode {
namespace {

constexpr std::byte break_byte{0xFF};

std::uint8_t u8(const std::byte* p) noexcept {
  return static_cast<std::uint8_t>(*p);
}

template <class Uint>
Uint load_big_endian(const std::byte* p) noexcept {
  Uint v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::little) {
    if constexpr (sizeof v == 2) return __builtin_bswap16(v);
    if constexpr (sizeof v == 4) return __builtin_bswap32(v);
    if constexpr (sizeof v == 8) return __builtin_bswap64(v);
  }
  return v;
}

// The big-endian number of width 1, 2, 4 or 8 at p: one load each, not a loop over bytes.
std::uint64_t load_be(const std::byte* p, int n) noexcept {
  switch (n) {
    case 1:
      return u8(p);
    case 2:
      return load_big_endian<std::uint16_t>(p);
    case 4:
      return load_big_endian<std::uint32_t>(p);
    default:
      return load_big_endian<std::uint64_t>(p);
  }
}

// Bytes of the argument that follows a head with additional information `info`.
int argument_width(std::uint8_t info) noexcept {
  static constexpr std::uint8_t widths[32] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                              0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 4, 8, 8, 8, 8, 8};
  return widths[info & 0x1F];
}

struct head {
  std::uint8_t major;
  std::uint8_t info;
  std::uint64_t arg;
  const std::byte* next;
};

// Head of an item already known to be well-formed.
head read_head(const std::byte* p) noexcept {
  const std::uint8_t b = u8(p);
  head h{static_cast<std::uint8_t>(b >> 5), static_cast<std::uint8_t>(b & 0x1F), 0, p + 1};
  if (h.info < 24) {
    h.arg = h.info;
  } else if (h.info < 28) {
    const int w = argument_width(h.info);
    h.arg = load_be(h.next, w);
    h.next += w;
  }
  return h;
}

// End of an item already known to be well-formed.
const std::byte* skip(const std::byte* p) noexcept {
  const head h = read_head(p);
  switch (h.major) {
    case 2:
    case 3:
      if (h.info == 31) {
        const std::byte* q = h.next;
        while (*q != break_byte) q = skip(q);
        return q + 1;
      }
      return h.next + h.arg;
    case 4:
    case 5: {
      const std::byte* q = h.next;
      if (h.info == 31) {
        while (*q != break_byte) q = skip(q);
        return q + 1;
      }
      const std::uint64_t n = h.major == 4 ? h.arg : h.arg * 2;
      for (std::uint64_t i = 0; i < n; ++i) q = skip(q);
      return q;
    }
    case 6:
      return skip(h.next);
    default:
      return h.next;
  }
}

double half_to_double(std::uint16_t h) noexcept {
  const int exp = (h >> 10) & 0x1F;
  const int mant = h & 0x3FF;
  double v;
  if (exp == 0) {
    v = std::ldexp(mant, -24);
  } else if (exp != 31) {
    v = std::ldexp(mant + 1024, exp - 25);
  } else {
    v = mant == 0 ? std::numeric_limits<double>::infinity()
                  : std::numeric_limits<double>::quiet_NaN();
  }
  return (h & 0x8000) ? -v : v;
}

// Field keys up to this length are indexed by their length.
constexpr std::size_t max_indexed_length = 16;
// A field lookup finds at most this many keys at once (bits of a 32-bit mask).
constexpr std::size_t max_found_keys = 32;

// True when the bytes at `p` equal `want`. Field names are short, so a plain loop beats a call.
bool same_bytes(const std::byte* p, std::string_view want) noexcept {
  if (want.size() > 16) return std::memcmp(p, want.data(), want.size()) == 0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (static_cast<char>(p[i]) != want[i]) return false;
  }
  return true;
}

// The checking pass. Records the first failure as text and stops.
class checker {
 public:
  checker(const std::byte* begin, const std::byte* end) : begin_(begin), end_(end) {}

  // Asks item() to note, while it checks a map at depth 0, the first pair of each key in
  // `keys` (at most max_found_keys) in out[i].
  void find_fields(const std::string_view* keys, std::size_t n, std::optional<CborValue>* out) {
    keys_ = keys;
    key_count_ = n;
    fields_ = out;
    for (std::size_t i = 0; i < n; ++i) {
      out[i].reset();
      missing_by_length_[std::min(keys[i].size(), max_indexed_length)] |= std::uint32_t{1} << i;
    }
  }

  const std::byte* item(const std::byte* p, std::size_t depth) {
    if (p == end_) return eof(p);
    const std::uint8_t b = u8(p);
    const std::uint8_t major = static_cast<std::uint8_t>(b >> 5);
    const std::uint8_t info = static_cast<std::uint8_t>(b & 0x1F);
    const std::byte* q = p + 1;
    std::uint64_t arg = info;
    if (info >= 28 && info <= 30) return syntax(p, "reserved additional information");
    if (info == 31) {
      if (major == 0 || major == 1 || major == 6) {
        return syntax(p, "indefinite length not allowed for this major type");
      }
      if (major == 7) return syntax(p, "unexpected break");
    } else if (info >= 24) {
      const int w = argument_width(info);
      if (end_ - q < w) return eof(end_);
      arg = load_be(q, w);
      q += w;
    }
    switch (major) {
      case 0:
      case 1:
        return q;
      case 2:
      case 3:
        if (info == 31) return indefinite_string(p, q, major);
        return string(p, q, arg, major);
      case 4:
      case 5: {
        if (depth >= max_nesting_depth) return limit(p);
        if (major == 5 && depth == 0 && key_count_ != 0) return top_map(q, info, arg);
        const int per_entry = major == 4 ? 1 : 2;
        if (info == 31) {
          for (std::uint64_t i = 0;; ++i) {
            if (q == end_) return eof(q);
            if (*q == break_byte && i % static_cast<unsigned>(per_entry) == 0) return q + 1;
            q = next(q, depth + 1);
            if (!q) return nullptr;
          }
        }
        // Every entry takes at least one byte, so a count beyond the bytes left cannot fit.
        if (arg > static_cast<std::uint64_t>(end_ - q)) return eof(end_);
        const std::uint64_t n = arg * static_cast<unsigned>(per_entry);
        for (std::uint64_t i = 0; i < n; ++i) {
          q = next(q, depth + 1);
          if (!q) return nullptr;
        }
        return q;
      }
      case 6:
        if (depth >= max_nesting_depth) return limit(p);
        return item(q, depth + 1);
      default:
        return simple(p, q, info, arg);
    }
  }

  std::string take_error() { return std::move(error_); }

 private:
  // A container's next item: passed at a glance when it is a plain scalar or string, else
  // checked in full by item(), which also reports any failure.
  const std::byte* next(const std::byte* q, std::size_t depth) {
    const std::byte* after = glance(q);
    return after ? after : item(q, depth);
  }

  // The end of the item at q when it is an integer, a definite byte string, a definite ASCII
  // text string or one of false, true, null, undefined and the floats, all of them whole;
  // null for every other item, whether valid or not, which item() then decides on.
  const std::byte* glance(const std::byte* q) const noexcept {
    if (q == end_) return nullptr;
    const std::uint8_t b = u8(q);
    const std::uint8_t major = static_cast<std::uint8_t>(b >> 5);
    const std::uint8_t info = static_cast<std::uint8_t>(b & 0x1F);
    if (info > 27) return nullptr;
    const int w = argument_width(info);
    const std::byte* r = q + 1;
    if (end_ - r < w) return nullptr;
    switch (major) {
      case 0:
      case 1:
        return r + w;
      case 2:
      case 3: {
        const std::uint64_t len = w == 0 ? info : load_be(r, w);
        r += w;
        if (len > static_cast<std::uint64_t>(end_ - r)) return nullptr;
        if (major == 3 && !utf8::is_ascii(reinterpret_cast<const unsigned char*>(r),
                                          static_cast<std::size_t>(len))) {
          return nullptr;
        }
        return r + len;
      }
      case 7:
        return (info >= 20 && info <= 23) || info >= 25 ? r + w : nullptr;
      default:
        return nullptr;
    }
  }

  // The pairs of the map at depth 0 whose head ends before `q`: checked as any other map's, and
  // the wanted fields noted on the way, so no second walk has to find them.
  const std::byte* top_map(const std::byte* q, std::uint8_t info, std::uint64_t arg) {
    const bool indefinite = info == 31;
    // Every pair takes at least two bytes, so a count beyond the bytes left cannot fit.
    if (!indefinite && arg > static_cast<std::uint64_t>(end_ - q)) return eof(end_);
    for (std::uint64_t i = 0; indefinite || i < arg; ++i) {
      if (indefinite) {
        if (q == end_) return eof(q);
        if (*q == break_byte) return q + 1;
      }
      const std::byte* key = q;
      q = next(q, 1);
      if (!q) return nullptr;
      const std::byte* value = q;
      q = next(q, 1);
      if (!q) return nullptr;
      if (found_ != key_count_) note_field(key, value, q);
    }
    return q;
  }

  // Notes the pair when its key is a text naming a field not seen yet.
  void note_field(const std::byte* key, const std::byte* value, const std::byte* end) noexcept {
    const std::uint8_t b = u8(key);
    if ((b >> 5) != 3) return;
    std::size_t match = key_count_;
    if ((b & 0x1F) != 31) {
      const head k = read_head(key);
      // Only keys of the same length, still missing, are compared.
      std::uint32_t candidates =
          missing_by_length_[std::min<std::uint64_t>(k.arg, max_indexed_length)];
      while (candidates != 0) {
        const auto i = static_cast<std::size_t>(std::countr_zero(candidates));
        candidates &= candidates - 1;
        if (keys_[i].size() == k.arg && same_bytes(k.next, keys_[i])) {
          match = i;
          break;
        }
      }
    } else {
      const CborValue k = CborValue::at(key, value);
      for (std::size_t i = 0; i < key_count_; ++i) {
        if (!fields_[i] && k.text_equals(keys_[i])) {
          match = i;
          break;
        }
      }
    }
    if (match == key_count_) return;
    fields_[match] = CborValue::at(value, end);
    // Only the first pair with a key counts: later ones are never looked at.
    missing_by_length_[std::min(keys_[match].size(), max_indexed_length)] &=
        ~(std::uint32_t{1} << match);
    ++found_;
  }

  const std::byte* string(const std::byte* p, const std::byte* q, std::uint64_t len,
                          std::uint8_t major) {
    if (len > static_cast<std::uint64_t>(end_ - q)) return eof(end_);
    if (major == 3) {
      const std::size_t bad = utf8::invalid_offset(q, len);
      if (bad != len) return semantic(p, "invalid UTF-8 in text string");
    }
    return q + len;
  }

  const std::byte* indefinite_string(const std::byte* p, const std::byte* q, std::uint8_t major) {
    (void)p;
    for (;;) {
      if (q == end_) return eof(q);
      if (*q == break_byte) return q + 1;
      const std::uint8_t b = u8(q);
      if ((b >> 5) != major || (b & 0x1F) == 31 || (b & 0x1F) >= 28) {
        return syntax(q, "invalid chunk in indefinite-length string");
      }
      const int w = argument_width(b & 0x1F);
      const std::byte* r = q + 1;
      if (end_ - r < w) return eof(end_);
      const std::uint64_t len = w == 0 ? (b & 0x1Fu) : load_be(r, w);
      q = string(q, r + w, len, major);
      if (!q) return nullptr;
    }
  }

  const std::byte* simple(const std::byte* p, const std::byte* q, std::uint8_t info,
                          std::uint64_t arg) {
    switch (info) {
      case 20:
      case 21:
      case 22:
      case 23:
      case 25:
      case 26:
      case 27:
        return q;
      case 24:
        if (arg < 32) return syntax(p, "invalid two-byte simple value");
        return semantic(p, "unsupported simple value");
      default:
        return semantic(p, "unsupported simple value");
    }
  }

  std::size_t offset(const std::byte* p) const { return static_cast<std::size_t>(p - begin_); }
  // The error paths build text; out of line, they leave the checking pass small.
  [[gnu::cold, gnu::noinline]] const std::byte* eof(const std::byte* p) {
    error_ = "unexpected end of input at offset " + std::to_string(offset(p));
    return nullptr;
  }
  [[gnu::cold, gnu::noinline]] const std::byte* syntax(const std::byte* p, const char* what) {
    error_ = "syntax error at offset " + std::to_string(offset(p)) + ": " + what;
    return nullptr;
  }
  [[gnu::cold, gnu::noinline]] const std::byte* semantic(const std::byte* p, const char* what) {
    error_ = "semantic error at offset " + std::to_string(offset(p)) + ": " + what;
    return nullptr;
  }
  [[gnu::cold, gnu::noinline]] const std::byte* limit(const std::byte* p) {
    error_ = "nesting limit of " + std::to_string(max_nesting_depth) + " exceeded at offset " +
             std::to_string(offset(p));
    return nullptr;
  }

  const std::byte* begin_;
  const std::byte* end_;
  std::string error_;
  const std::string_view* keys_ = nullptr;
  std::size_t key_count_ = 0;
  std::size_t found_ = 0;
  std::optional<CborValue>* fields_ = nullptr;
  // Bit i set in [n] while keys_[i], of length n (the last slot: that length or more), is
  // still missing.
  std::uint32_t missing_by_length_[max_indexed_length + 1] = {};
};

}  // namespace

CborValue CborValue::at(const std::byte* p, const std::byte* end) noexcept {
  const head h = read_head(p);
  CborValue v;
  v.head_ = p;
  v.body_ = h.next;
  v.end_ = end;
  v.arg_ = h.arg;
  v.major_ = h.major;
  v.info_ = h.info;
  v.indefinite_ = h.info == 31;
  switch (h.major) {
    case 0:
    case 1:
      v.kind_ = cbor_kind::integer;
      break;
    case 2:
      v.kind_ = cbor_kind::bytes;
      break;
    case 3:
      v.kind_ = cbor_kind::text;
      break;
    case 4:
      v.kind_ = cbor_kind::array;
      break;
    case 5:
      v.kind_ = cbor_kind::map;
      break;
    case 6:
      v.kind_ = cbor_kind::tag;
      break;
    default:
      if (h.info == 20 || h.info == 21) {
        v.kind_ = cbor_kind::boolean;
        v.arg_ = h.info == 21;
      } else if (h.info >= 25 && h.info <= 27) {
        v.kind_ = cbor_kind::floating;
      } else {
        v.kind_ = cbor_kind::null;  // null and undefined
      }
  }
  return v;
}

CborValue CborValue::at(const std::byte* p) noexcept {
  const head h = read_head(p);
  // Scalars and definite strings end without a walk; containers and tags need one.
  const std::byte* end;
  if (h.major < 2 || h.major == 7) {
    end = h.next;
  } else if (h.major < 4 && h.info != 31) {
    end = h.next + h.arg;
  } else {
    end = skip(p);
  }
  return at(p, end);
}

std::optional<std::int64_t> CborValue::as_int64() const noexcept {
  if (kind_ != cbor_kind::integer) return std::nullopt;
  if (arg_ > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  const auto a = static_cast<std::int64_t>(arg_);
  return major_ == 1 ? -1 - a : a;
}

double CborValue::as_double() const noexcept {
  switch (info_) {
    case 25:
      return half_to_double(static_cast<std::uint16_t>(arg_));
    case 26:
      return static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(arg_)));
    default:
      return std::bit_cast<double>(arg_);
  }
}

CborValue CborValue::tag_content() const noexcept {
  return at(body_);
}

std::string_view CborValue::text(std::string& scratch) const {
  if (!indefinite_) {
    return {reinterpret_cast<const char*>(body_), static_cast<std::size_t>(arg_)};
  }
  scratch.clear();
  for (const std::byte* q = body_; *q != break_byte;) {
    const head h = read_head(q);
    scratch.append(reinterpret_cast<const char*>(h.next), static_cast<std::size_t>(h.arg));
    q = h.next + h.arg;
  }
  return scratch;
}

std::span<const std::byte> CborValue::bytes(std::vector<std::byte>& scratch) const {
  if (!indefinite_) return {body_, static_cast<std::size_t>(arg_)};
  scratch.clear();
  for (const std::byte* q = body_; *q != break_byte;) {
    const head h = read_head(q);
    scratch.insert(scratch.end(), h.next, h.next + h.arg);
    q = h.next + h.arg;
  }
  return scratch;
}

bool CborValue::text_equals(std::string_view s) const noexcept {
  if (kind_ != cbor_kind::text) return false;
  if (!indefinite_) {
    return arg_ == s.size() && same_bytes(body_, s);
  }
  std::size_t at_offset = 0;
  for (const std::byte* q = body_; *q != break_byte;) {
    const head h = read_head(q);
    if (h.arg > s.size() - at_offset) return false;
    if (h.arg != 0 && std::memcmp(h.next, s.data() + at_offset, h.arg) != 0) return false;
    at_offset += h.arg;
    q = h.next + h.arg;
  }
  return at_offset == s.size();
}

CborValue::array_range CborValue::elements() const noexcept {
  if (kind_ != cbor_kind::array) return {};
  return {array_iterator(body_, arg_, indefinite_)};
}

CborValue::map_range CborValue::pairs() const noexcept {
  if (kind_ != cbor_kind::map) return {};
  return {map_iterator(body_, arg_, indefinite_)};
}

CborValue::array_iterator::array_iterator(const std::byte* pos, std::uint64_t remaining,
                                          bool indefinite) noexcept
    : pos_(pos), remaining_(remaining), indefinite_(indefinite) {
  load();
}

bool CborValue::array_iterator::done() const noexcept {
  return indefinite_ ? *pos_ == break_byte : remaining_ == 0;
}

void CborValue::array_iterator::load() noexcept {
  if (!done()) current_ = CborValue::at(pos_);
}

CborValue::array_iterator& CborValue::array_iterator::operator++() noexcept {
  pos_ = current_.end_;
  if (!indefinite_) --remaining_;
  load();
  return *this;
}

CborValue::map_iterator::map_iterator(const std::byte* pos, std::uint64_t remaining,
                                      bool indefinite) noexcept
    : pos_(pos), remaining_(remaining), indefinite_(indefinite) {
  load();
}

bool CborValue::map_iterator::done() const noexcept {
  return indefinite_ ? *pos_ == break_byte : remaining_ == 0;
}

void CborValue::map_iterator::load() noexcept {
  if (done()) return;
  key_ = CborValue::at(pos_);
  value_ = CborValue::at(key_.end_);
}

CborValue::map_iterator& CborValue::map_iterator::operator++() noexcept {
  pos_ = value_.end_;
  if (!indefinite_) --remaining_;
  load();
  return *this;
}

cbor_item_result read_cbor_item(std::span<const std::byte> data, std::size_t offset) {
  const std::byte* begin = data.data();
  const std::byte* end = begin + data.size();
  checker c(begin, end);
  const std::byte* p = offset <= data.size() ? begin + offset : end;
  const std::byte* item_end = c.item(p, 0);
  if (!item_end) return fail(c.take_error());
  return cbor_item{CborValue::at(p, item_end), static_cast<std::size_t>(item_end - begin)};
}

cbor_item_result read_cbor_map_fields(std::span<const std::byte> data, std::size_t offset,
                                      std::initializer_list<std::string_view> keys,
                                      std::optional<CborValue>* out) {
  if (keys.size() > max_found_keys) {
    auto item = read_cbor_item(data, offset);
    if (item) get_fields(item->value, keys, out);
    return item;
  }
  const std::byte* begin = data.data();
  const std::byte* end = begin + data.size();
  checker c(begin, end);
  c.find_fields(keys.begin(), keys.size(), out);
  const std::byte* p = offset <= data.size() ? begin + offset : end;
  const std::byte* item_end = c.item(p, 0);
  if (!item_end) return fail(c.take_error());
  return cbor_item{CborValue::at(p, item_end), static_cast<std::size_t>(item_end - begin)};
}

std::optional<CborValue> get_field(const CborValue& map, std::string_view key) noexcept {
  std::optional<CborValue> out;
  get_fields(map, {key}, &out);
  return out;
}

void get_fields(const CborValue& map, std::initializer_list<std::string_view> keys,
                std::optional<CborValue>* out) noexcept {
  const std::size_t n = keys.size();
  for (std::size_t i = 0; i < n; ++i) out[i].reset();
  if (map.kind_ != cbor_kind::map || n == 0) return;
  const std::string_view* wanted = keys.begin();
  // Wanted keys by length: a pair's key is compared only with the keys of its own length that
  // are still missing. Callers ask for a handful of short keys; longer lists or keys fall back
  // to comparing with every key.
  std::uint32_t by_length[max_indexed_length + 1] = {};
  std::uint32_t long_keys = 0;
  const bool indexed = n <= 32;
  if (indexed) {
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t bit = std::uint32_t{1} << i;
      if (wanted[i].size() <= max_indexed_length) {
        by_length[wanted[i].size()] |= bit;
      } else {
        long_keys |= bit;
      }
    }
  }
  // Walks the pairs over the raw bytes: a key is only turned into a view when it is an
  // indefinite-length text, and a value only when its key matches.
  std::size_t found = 0;
  const std::byte* p = map.body_;
  for (std::uint64_t left = map.arg_; map.indefinite_ ? *p != break_byte : left != 0; --left) {
    const head k = read_head(p);
    const std::byte* value = nullptr;
    std::size_t match = n;
    if (k.major == 3 && k.info != 31) {
      value = k.next + k.arg;
      if (indexed) {
        std::uint32_t candidates = k.arg <= max_indexed_length ? by_length[k.arg] : long_keys;
        while (candidates != 0) {
          const auto i = static_cast<std::size_t>(std::countr_zero(candidates));
          candidates &= candidates - 1;
          if (wanted[i].size() == k.arg && same_bytes(k.next, wanted[i])) {
            match = i;
            break;
          }
        }
      } else {
        for (std::size_t i = 0; i < n; ++i) {
          if (wanted[i].size() != k.arg || out[i]) continue;
          if (same_bytes(k.next, wanted[i])) {
            match = i;
            break;
          }
        }
      }
    } else {
      value = skip(p);
      if (k.major == 3) {
        const CborValue key_view = CborValue::at(p);
        for (std::size_t i = 0; i < n; ++i) {
          if (!out[i] && key_view.text_equals(wanted[i])) {
            match = i;
            break;
          }
        }
      }
    }
    if (match != n) {
      out[match] = CborValue::at(value);
      if (indexed) {
        // Only the first pair with a key counts: later ones are never looked at.
        const std::uint32_t bit = ~(std::uint32_t{1} << match);
        if (wanted[match].size() <= max_indexed_length) {
          by_length[wanted[match].size()] &= bit;
        } else {
          long_keys &= bit;
        }
      }
      if (++found == n) return;
      p = out[match]->end_;
    } else {
      p = skip(value);
    }
  }
}

}  // namespace tidemark::decode
