// Single-pass DAG-CBOR to JSON text. Map entries are written as they arrive and reordered
// afterwards only when their keys were not already in ascending byte order, which is the usual
// case because DAG-CBOR sorts keys by length first.
#include "tidemark/record_decoder.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "tidemark/base_encoding.hpp"
#include "tidemark/json_writer.hpp"
#include "tidemark/utf8.hpp"

namespace tidemark::decode {
namespace {

using ipc::append_json_double;
using ipc::append_json_escaped;
using ipc::append_json_uint;

// One written map entry: its key (raw bytes in the block) and its text [begin, end) in the
// output, which starts with a comma for every entry but the first.
struct map_entry {
  const char* key;
  std::size_t key_size;
  std::size_t begin;
  std::size_t end;
};

// Byte order of two keys. Record keys are short, so a loop beats a call to memcmp.
bool key_less(const map_entry& a, const map_entry& b) noexcept {
  const std::size_t n = std::min(a.key_size, b.key_size);
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(a.key[i]);
    const auto y = static_cast<unsigned char>(b.key[i]);
    if (x != y) return x < y;
  }
  return a.key_size < b.key_size;
}

bool key_equal(const map_entry& a, const map_entry& b) noexcept {
  return a.key_size == b.key_size && std::memcmp(a.key, b.key, a.key_size) == 0;
}

// Where a map's text waits while its entries are put in key order. Most maps need this, because
// DAG-CBOR orders keys by length first; the buffer keeps its capacity from record to record on
// each thread, up to a bound so that one huge record does not pin its memory.
constexpr std::size_t reorder_buffer_keep = 64 * 1024;

std::string& reorder_buffer() {
  thread_local std::string buffer;
  return buffer;
}

class renderer {
 public:
  renderer(std::span<const std::byte> block, std::string& out)
      : begin_(block.data()), p_(block.data()), end_(block.data() + block.size()), out_(out) {}

  std::optional<record_error> run() {
    if (!value()) return std::move(error_);
    if (p_ != end_) {
      fail_at(p_, "trailing data after the record");
      return std::move(error_);
    }
    return std::nullopt;
  }

 private:
  struct head {
    std::uint8_t major;
    std::uint8_t info;
    std::uint64_t arg;
    const std::byte* at;
  };

  // Failures are rare: kept out of line so the reading paths stay small, and taking a literal
  // so that call sites build no string.
  [[gnu::cold, gnu::noinline]] bool fail_at(const std::byte* at, const char* message) {
    return fail_at(at, std::string(message));
  }
  [[gnu::cold, gnu::noinline]] bool fail_at(const std::byte* at, std::string message) {
    error_.message = std::move(message);
    error_.offset = static_cast<std::size_t>(at - begin_);
    return false;
  }

  std::size_t left() const noexcept { return static_cast<std::size_t>(end_ - p_); }

  // Reads a head at p_; definite lengths only.
  bool read_head(head& h) {
    h.at = p_;
    if (p_ == end_) return fail_at(p_, "unexpected end of data");
    const auto b = static_cast<std::uint8_t>(*p_++);
    h.major = static_cast<std::uint8_t>(b >> 5);
    h.info = static_cast<std::uint8_t>(b & 0x1F);
    if (h.info < 24) {
      h.arg = h.info;
      return true;
    }
    if (h.info == 31) {
      return fail_at(h.at, h.major == 7 ? "unexpected break" : "indefinite-length item");
    }
    if (h.info > 27) return fail_at(h.at, "reserved additional information");
    const std::size_t w = std::size_t{1} << (h.info - 24);
    if (left() < w) {
      p_ = end_;
      return fail_at(end_, "unexpected end of data");
    }
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < w; ++i) v = (v << 8) | static_cast<std::uint8_t>(p_[i]);
    p_ += w;
    h.arg = v;
    return true;
  }

  // Claims `len` bytes of string data at p_.
  bool take(std::uint64_t len, const std::byte*& data) {
    if (len > left()) {
      p_ = end_;
      return fail_at(end_, "unexpected end of data");
    }
    data = p_;
    p_ += len;
    return true;
  }

  bool value() {
    if (units_ == 0) return fail_at(p_, "nesting limit exceeded");
    --units_;
    head h{};
    if (!read_head(h)) return false;
    bool ok = true;
    switch (h.major) {
      case 0:
        append_json_uint(out_, h.arg);
        break;
      case 1:
        negative(h.arg);
        break;
      case 2:
        ok = bytes(h);
        break;
      case 3:
        ok = text(h);
        break;
      case 4:
        ok = array(h);
        break;
      case 5:
        ok = map(h);
        break;
      case 6:
        ok = link(h);
        break;
      default:
        ok = simple(h);
    }
    ++units_;
    return ok;
  }

  void negative(std::uint64_t n) {
    // The value is -1 - n; below -2^63 it no longer fits a signed 64-bit number and is
    // written as a string of its digits.
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      out_.push_back('-');
      append_json_uint(out_, n + 1);
    } else if (n == std::numeric_limits<std::uint64_t>::max()) {
      out_.append("\"-18446744073709551616\"");
    } else {
      out_.append("\"-");
      append_json_uint(out_, n + 1);
      out_.push_back('"');
    }
  }

  bool bytes(const head& h) {
    const std::byte* data = nullptr;
    if (!take(h.arg, data)) return false;
    out_.append("{\"$bytes\":\"");
    append_base64(out_, {data, static_cast<std::size_t>(h.arg)});
    out_.append("\"}");
    return true;
  }

  // Claims a text string's bytes; true when they are valid UTF-8. `plain` says whether they
  // are also their own JSON string (ASCII, nothing to escape), as nearly all keys and most
  // values are: one scan then settles both questions.
  bool checked_text(const head& h, const char*& data, bool& plain) {
    const std::byte* d = nullptr;
    if (!take(h.arg, d)) return false;
    const auto n = static_cast<std::size_t>(h.arg);
    data = reinterpret_cast<const char*>(d);
    plain = ipc::json_plain_ascii({data, n});
    if (plain) return true;
    const std::size_t bad = utf8::invalid_offset(d, n);
    if (bad != n) return fail_at(d + bad, "invalid UTF-8 in text string");
    return true;
  }

  void append_string(std::string_view s, bool plain) {
    out_.push_back('"');
    if (plain) {
      out_.append(s);
    } else {
      append_json_escaped(out_, s);
    }
    out_.push_back('"');
  }

  bool text(const head& h) {
    const char* data = nullptr;
    bool plain = false;
    if (!checked_text(h, data, plain)) return false;
    append_string({data, static_cast<std::size_t>(h.arg)}, plain);
    return true;
  }

  bool array(const head& h) {
    if (units_ == 0) return fail_at(h.at, "nesting limit exceeded");
    --units_;
    out_.push_back('[');
    for (std::uint64_t i = 0; i < h.arg; ++i) {
      if (i != 0) out_.push_back(',');
      if (!value()) return false;
    }
    out_.push_back(']');
    ++units_;
    return true;
  }

  bool map(const head& h) {
    if (units_ == 0) return fail_at(h.at, "nesting limit exceeded");
    --units_;
    out_.push_back('{');
    const std::size_t base = entries_.size();
    const std::size_t start = out_.size();
    bool ordered = true;
    for (std::uint64_t i = 0; i < h.arg; ++i) {
      head k{};
      if (!read_head(k)) return false;
      if (k.major != 3) return fail_at(k.at, "map key is not a text string");
      const char* key = nullptr;
      bool plain = false;
      if (!checked_text(k, key, plain)) return false;
      map_entry e{key, static_cast<std::size_t>(k.arg), out_.size(), 0};
      if (i != 0) {
        out_.push_back(',');
        if (ordered && !key_less(entries_.back(), e)) ordered = false;
      }
      append_string({e.key, e.key_size}, plain);
      out_.push_back(':');
      if (!value()) return false;
      e.end = out_.size();
      entries_.push_back(e);
    }
    if (!ordered) {
      const auto first = entries_.begin() + static_cast<std::ptrdiff_t>(base);
      std::sort(first, entries_.end(), key_less);
      if (std::adjacent_find(first, entries_.end(), key_equal) != entries_.end()) {
        return fail_at(h.at, "Duplicate map key");
      }
      std::string& aside = reorder_buffer();
      aside.clear();
      aside.append(out_.data() + start, out_.size() - start);
      out_.resize(start);
      bool lead = true;
      for (auto it = first; it != entries_.end(); ++it) {
        const char* s = aside.data() + (it->begin - start);
        std::size_t n = it->end - it->begin;
        if (*s == ',') {
          ++s;
          --n;
        }
        if (!lead) out_.push_back(',');
        lead = false;
        out_.append(s, n);
      }
      if (aside.capacity() > reorder_buffer_keep) std::string().swap(aside);
    }
    entries_.resize(base);
    out_.push_back('}');
    ++units_;
    return true;
  }

  bool link(const head& h) {
    if (h.arg != 42) return fail_at(h.at, "unsupported tag " + std::to_string(h.arg));
    head b{};
    if (!read_head(b)) return false;
    if (b.major != 2) return fail_at(b.at, "CID link is not a byte string");
    const std::byte* data = nullptr;
    if (!take(b.arg, data)) return false;
    if (b.arg < 2 || data[0] != std::byte{0}) return fail_at(b.at, "Invalid CID");
    const std::span<const std::byte> binary{data + 1, static_cast<std::size_t>(b.arg) - 1};
    const auto size = cid_size(binary);
    if (!size) {
      return fail_at(b.at, "Failed to deserialize CID: " + std::string(decode::text(size.error())));
    }
    out_.append("{\"$link\":\"");
    append_binary_cid_text(out_, binary.first(*size));
    out_.append("\"}");
    return true;
  }

  bool simple(const head& h) {
    switch (h.info) {
      case 20:
        out_.append("false");
        return true;
      case 21:
        out_.append("true");
        return true;
      case 22:
        out_.append("null");
        return true;
      case 23:
        return fail_at(h.at, "undefined is not supported");
      case 25:
        return fail_at(h.at, "half-precision float is not supported");
      case 26:
        append_json_double(
            out_, static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(h.arg))));
        return true;
      case 27:
        append_json_double(out_, std::bit_cast<double>(h.arg));
        return true;
      default:
        return fail_at(h.at, "unsupported simple value");
    }
  }

  const std::byte* begin_;
  const std::byte* p_;
  const std::byte* end_;
  std::string& out_;
  int units_ = record_nesting_units;
  // Entries of the maps being written, innermost last; typical records fit inline.
  boost::container::small_vector<map_entry, 24> entries_;
  record_error error_;
};

}  // namespace

std::optional<record_error> render_record(std::span<const std::byte> block, std::string& out) {
  return renderer(block, out).run();
}

namespace {

// Renders the block; on failure the error names the CID through `cid_text`, which is only
// called then.
template <class CidText>
record_result render_record_json(std::span<const std::byte> block, CidText cid_text) {
  std::string out;
  out.reserve(block.size() * 2 + 16);
  if (auto error = render_record(block, out)) {
    return fail(DecodeError(RecordCbor{cid_text(), std::move(*error)}));
  }
  return ipc::record_json::from_canonical_text(std::move(out));
}

}  // namespace

record_result decode_record(std::span<const std::byte> block, const cid& record_cid) {
  return render_record_json(block, [&record_cid] { return cid_to_text(record_cid); });
}

record_result decode_record(std::span<const std::byte> block,
                            std::span<const std::byte> record_cid_binary) {
  return render_record_json(block,
                            [record_cid_binary] { return binary_cid_text(record_cid_binary); });
}

}  // namespace tidemark::decode
