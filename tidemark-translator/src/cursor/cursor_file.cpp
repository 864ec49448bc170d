// The cursor file: strict parsing of what an earlier run (or an operator)
// left there, and its atomic replacement through "cursor.tmp".
#include "cursor_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string>
#include <system_error>
#include <utility>

#include "fd_guard.hpp"
#include "file_io.hpp"
#include "tidemark/os_error.hpp"
#include "tidemark/utf8.hpp"

namespace tidemark::translator {
namespace {

// A cursor is a few bytes; anything far larger is not a cursor file and is
// refused rather than read into memory.
constexpr std::size_t max_cursor_file_bytes = 1 << 20;

constexpr std::string_view temp_file_name = "cursor.tmp";

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Removes Unicode white space at both ends of valid UTF-8 text.
std::string_view trim_white_space(std::string_view s) {
  char32_t cp = 0;
  std::size_t begin = 0;
  while (begin < s.size()) {
    const std::size_t len = utf8::decode(s, begin, cp);
    if (len == 0 || !is_white_space(cp)) break;
    begin += len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t lead = end - 1;
    while (lead > begin && (static_cast<unsigned char>(s[lead]) & 0xC0) == 0x80) --lead;
    if (utf8::decode(s, lead, cp) == 0 || !is_white_space(cp)) break;
    end = lead;
  }
  return s.substr(begin, end - begin);
}

}  // namespace

cursor_read_result parse_cursor_text(std::string_view content) {
  if (!utf8::is_valid(content)) return fail("stream did not contain valid UTF-8");
  std::string_view text = trim_white_space(content);
  if (text.empty()) return std::optional<std::int64_t>{};

  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return fail("invalid digit found in string");
  // Accumulate toward the sign so that the most negative value fits.
  std::int64_t value = 0;
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
  for (char c : text) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    const int digit = c - '0';
    if (negative) {
      if (value < (min + digit) / 10) return fail("number too small to fit in target type");
      value = value * 10 - digit;
    } else {
      if (value > (max - digit) / 10) return fail("number too large to fit in target type");
      value = value * 10 + digit;
    }
  }
  return std::optional<std::int64_t>(value);
}

namespace {

// What a file that is not a regular one is, for the error text.
std::string_view file_kind(mode_t mode) {
  if (S_ISFIFO(mode)) return "FIFO";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  return "unknown kind";
}

std::error_code last_error() {
  return std::error_code(errno, std::system_category());
}

// mkdir -p with mode 0755 (further reduced by the umask): a state directory
// is never made writable for others, whatever the umask. Existing
// directories are fine; an existing non-directory makes the file creation
// below fail with ENOTDIR.
std::error_code make_state_directories(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST) return {};
  if (errno != ENOENT) return last_error();
  const auto parent = dir.parent_path();
  if (parent.empty() || parent == dir) return last_error();
  if (const auto ec = make_state_directories(parent)) return ec;
  if (::mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST) return {};
  return last_error();
}

// Makes the rename itself durable: without it, a crash soon after a flush
// can bring back the previous cursor file.
std::error_code sync_directory(const std::filesystem::path& dir) {
  const fd_guard fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return last_error();
  int rc;
  do {
    rc = ::fsync(fd.get());
  } while (rc != 0 && errno == EINTR);
  // Some file systems cannot sync a directory at all; there is nothing more
  // that could be done there.
  if (rc != 0 && errno != EINVAL) return last_error();
  return {};
}

}  // namespace

cursor_read_result read_cursor(const std::filesystem::path& path) {
  const auto failed = [&](const std::string& reason) {
    return std::string("read cursor file ") + path.string() + ": " + reason;
  };
  // Non-blocking, so that a FIFO or a device planted at the path cannot hold
  // the upstream task in open or read; anything but a regular file is refused
  // before the first read. Symbolic links are followed: a cursor file linked
  // from elsewhere may be deliberate.
  fd_guard fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::optional<std::int64_t>{};
    return fail(failed(os_error_text(errno)));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(failed(os_error_text(errno)));
  if (S_ISDIR(st.st_mode)) return fail(failed(os_error_text(EISDIR)));
  if (!S_ISREG(st.st_mode)) {
    return fail(failed("not a regular file (" + std::string(file_kind(st.st_mode)) + ")"));
  }
  const auto content = read_to_end(fd.get(), max_cursor_file_bytes);
  if (!content) {
    if (content.error() == EFBIG) return fail(failed("file too large for a cursor"));
    return fail(failed(os_error_text(content.error())));
  }
  auto parsed = parse_cursor_text(*content);
  if (!parsed) return fail(failed(parsed.error()));
  return parsed;
}

std::filesystem::path cursor_temp_path(const std::filesystem::path& path) {
  // A cursor that is itself called "cursor.tmp" is still replaced whole,
  // through a name of its own.
  if (path.filename() == temp_file_name) return path.parent_path() / "cursor.tmp.tmp";
  return path.parent_path() / temp_file_name;
}

std::error_code write_cursor(const std::filesystem::path& path, std::int64_t seq) {
  const auto parent = path.parent_path();
  if (!parent.empty()) {
    if (const auto ec = make_state_directories(parent)) return ec;
  }

  // The temporary file is always a new regular file of our own: whatever
  // stands at its name (a stale file from a crash, or a symbolic link someone
  // planted) is removed first, and unlink removes a link itself, never its
  // target. O_EXCL and O_NOFOLLOW refuse anything that reappears meanwhile.
  const auto temp = cursor_temp_path(path);
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return last_error();
  fd_guard fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) return last_error();
  // From here on a failure removes the temporary file again, so a full disk
  // leaves nothing behind; the cursor file itself is untouched until rename.
  const auto discard = [&](std::error_code ec) {
    fd.close();
    ::unlink(temp.c_str());
    return ec;
  };

  const std::string text = std::to_string(seq) + "\n";
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return discard(last_error());
    }
    written += static_cast<std::size_t>(n);
  }
  int rc;
  do {
    rc = ::fsync(fd.get());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return discard(last_error());
  // The data is on disk already; a failing close still means something is
  // wrong with the file, so the rename does not go ahead.
  if (fd.close() != 0 && errno != EINTR) {
    const auto ec = last_error();
    ::unlink(temp.c_str());
    return ec;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const auto ec = last_error();
    ::unlink(temp.c_str());
    return ec;
  }
  return sync_directory(parent);
}

}  // namespace tidemark::translator
