// The cursor file: strict parsing of what an earlier run (or an operator)
// left there, the atomic replacement through "cursor.tmp", and the flush
// tracker's interval logic.
#include "cursor_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <utility>

#include "logging.hpp"
#include "service_error.hpp"

namespace tidemark::translator {
namespace {

// A cursor is a few bytes; anything far larger is not a cursor file and is
// refused rather than read into memory.
constexpr std::size_t max_cursor_file_bytes = 1 << 20;

// Errno-based categories go through os_error_text, so a failed write is worded by the same
// function as the read errors in read_cursor. Other categories have their own numbering and must
// supply their own message.
std::string error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return os_error_text(ec.value());
  }
  return ec.message();
}

// Decodes one UTF-8 sequence at `s[i]`. Returns the code point and advances
// `i`, or returns -1 for an invalid sequence (overlong forms, surrogates and
// values above U+10FFFF included).
long decode_utf8(std::string_view s, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  // The caller must pass `i` below `s.size()`, because the lead byte is read before any length
  // check. On failure `i` stays where it was.
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t len = 0;
  long cp = 0;
  // The smallest code point that needs a sequence of this length. Anything below it is an overlong
  // form: C0 80 decodes to 0, which is under 0x80, and is refused.
  long min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  // Since `i` is inside the text the subtraction cannot wrap. A sequence cut off by the end of the
  // text is invalid.
  if (s.size() - i < len) return -1;
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return -1;
    // Each continuation byte adds six bits. For C2 A0, the lead leaves 2, and 2 << 6 | 0x20 gives
    // U+00A0.
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  i += len;
  return cp;
}

bool is_white_space(long cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Removes Unicode white space at both ends of valid UTF-8 text.
std::string_view trim_white_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t next = begin;
    if (!is_white_space(decode_utf8(s, next))) break;
    begin = next;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back over continuation bytes to where the last character starts. For a trailing E3 80
    // 80 (U+3000) that is two steps, from the final 80 to E3, so the whole character is decoded
    // and dropped at once.
    std::size_t lead = end - 1;
    while (lead > begin && (static_cast<unsigned char>(s[lead]) & 0xC0) == 0x80) --lead;
    std::size_t next = lead;
    if (!is_white_space(decode_utf8(s, next))) break;
    end = lead;
  }
  return s.substr(begin, end - begin);
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (decode_utf8(s, i) < 0) return false;
  }
  return true;
}

}  // namespace

cursor_read_result parse_cursor_text(std::string_view content) {
  // This check has to come first, since trimming relies on valid sequences.
  if (!is_valid_utf8(content))
    return cursor_read_result::failure("stream did not contain valid UTF-8");
  std::string_view text = trim_white_space(content);
  // Blank content is an empty result, not a failure, just as a missing file is in read_cursor.
  if (text.empty()) return std::optional<std::int64_t>{};

  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // A lone sign ends here; without this check the loop would not run and "-" would parse as 0.
  if (text.empty()) return cursor_read_result::failure("invalid digit found in string");
  // Accumulate toward the sign so that the most negative value fits.
  std::int64_t value = 0;
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
  for (char c : text) {
    if (c < '0' || c > '9') return cursor_read_result::failure("invalid digit found in string");
    const int digit = c - '0';
    if (negative) {
      // Tested before multiplying, as signed overflow is undefined. Division truncates toward
      // zero, which makes the bound exact: with value -922337203685477580, digit 8 passes and
      // yields the minimum, while for digit 9 the bound is -922337203685477579 and the number is
      // refused.
      if (value < (min + digit) / 10)
        return cursor_read_result::failure("number too small to fit in target type");
      value = value * 10 - digit;
    } else {
      if (value > (max - digit) / 10)
        return cursor_read_result::failure("number too large to fit in target type");
      value = value * 10 + digit;
    }
  }
  return std::optional<std::int64_t>(value);
}

cursor_read_result read_cursor(const std::filesystem::path& path) {
  const auto failed = [&](const std::string& reason) {
    return std::string("read cursor file ") + path.string() + ": " + reason;
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::int64_t>{};
    return cursor_read_result::failure(failed(os_error_text(errno)));
  }
  std::string content;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return cursor_read_result::failure(failed(os_error_text(err)));
    }
    if (n == 0) break;
    content.append(chunk, static_cast<std::size_t>(n));
    // Checked after every chunk, so the buffer passes the limit by at most one chunk.
    if (content.size() > max_cursor_file_bytes) {
      ::close(fd);
      return cursor_read_result::failure(failed("file too large for a cursor"));
    }
  }
  ::close(fd);
  auto parsed = parse_cursor_text(content);
  if (!parsed) return cursor_read_result::failure(failed(parsed.error()));
  return parsed;
}

std::filesystem::path cursor_temp_path(const std::filesystem::path& path) {
  // A sibling of the cursor file, because rename cannot move a file across file systems.
  return path.parent_path() / "cursor.tmp";
}

// Any failure before the rename leaves the previous cursor file as it was. A leftover temporary
// file does no harm, since the next call truncates it.
std::error_code write_cursor(const std::filesystem::path& path, std::int64_t seq) {
  const auto last_error = [] { return std::error_code(errno, std::system_category()); };

  // A bare file name has an empty parent, and there is no directory to create.
  if (const auto parent = path.parent_path(); !parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return ec;
  }

  const auto temp = cursor_temp_path(path);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return last_error();

  const std::string text = std::to_string(seq) + "\n";
  std::size_t written = 0;
  while (written < text.size()) {
    // write may accept fewer bytes than asked, so the loop resumes after those already taken.
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      const auto ec = last_error();
      ::close(fd);
      return ec;
    }
    written += static_cast<std::size_t>(n);
  }
  // The sync must precede the rename; otherwise a crash could leave the cursor's name pointing at
  // data that never reached the disk.
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const auto ec = last_error();
    ::close(fd);
    return ec;
  }
  // The data is on disk already; a failing close still means something is
  // wrong with the file, so the rename does not go ahead.
  if (::close(fd) != 0 && errno != EINTR) return last_error();
  if (::rename(temp.c_str(), path.c_str()) != 0) return last_error();
  return {};
}

CursorStore::CursorStore(std::filesystem::path path, std::uint64_t flush_secs, now_function now)
    : path_(std::move(path)), now_(now ? std::move(now) : now_function(&clock::now)) {
  // Intervals beyond the clock's range mean "never periodically".
  constexpr auto max_secs = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(clock::duration::max()).count());
  // Saturating here keeps the conversion to clock ticks from overflowing. An interval of 0 makes
  // every flush_if_due call due.
  flush_interval_ = flush_secs >= max_secs
                        ? clock::duration::max()
                        : std::chrono::duration_cast<clock::duration>(
                              std::chrono::seconds(static_cast<std::int64_t>(flush_secs)));
  // The first periodic flush therefore comes a full interval after construction.
  last_flush_ = now_();
}

void CursorStore::flush_if_due() {
  const auto now = now_();
  // A time source that stands still or steps back counts as no time passed.
  const auto elapsed = now > last_flush_ ? now - last_flush_ : clock::duration::zero();
  if (elapsed < flush_interval_) return;

  if (needs_write()) {
    const std::int64_t seq = *latest_seq_;
    if (const auto ec = write_cursor(path_, seq)) {
      log_error(log_target::upstream, "cursor flush failed",
                {display_field("err", error_text(ec))});
    } else {
      // Set only after a successful write. After a failure the old number stays, and the next
      // attempt waits a full interval because last_flush_ is reset either way.
      flushed_seq_ = seq;
      log_debug(log_target::upstream, "cursor flushed", {int_field("seq", seq)});
    }
  }
  // Read again so that a slow write does not eat into the next interval.
  last_flush_ = now_();
}

// Ignores the interval. A failure is only logged, so the caller does not learn of it.
void CursorStore::final_flush() {
  if (!needs_write()) return;
  if (const auto ec = write_cursor(path_, *latest_seq_)) {
    log_error(log_target::upstream, "final cursor flush failed",
              {display_field("err", error_text(ec))});
  }
}

}  // namespace tidemark::translator
