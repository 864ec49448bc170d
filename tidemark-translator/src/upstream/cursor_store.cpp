// The cursor file: strict parsing of what an earlier run (or an operator)
// left there, the atomic replacement through "cursor.tmp", and the flush
// tracker's interval logic.
#include "cursor_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "file_io.hpp"
#include "logging.hpp"
#include "service_error.hpp"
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

// Closes `fd` on every way out of a scope.
class fd_guard {
 public:
  explicit fd_guard(int fd) : fd_(fd) {}
  fd_guard(const fd_guard&) = delete;
  fd_guard& operator=(const fd_guard&) = delete;
  ~fd_guard() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now, for callers that must see the result of close.
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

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

// Writes handed over by the tracker, one at a time and always the newest:
// a number handed over while a write is under way replaces any older one
// still waiting. With a catch-up, the thread also writes on its own when a
// period passes without a hand-over or a due check: the watermark may have
// moved while no message came to trigger one.
class CursorStore::writer_thread {
 public:
  using target_function = std::function<std::optional<std::int64_t>()>;
  using steady = std::chrono::steady_clock;

  // `catch_up` says what to write now; `period` none: never on its own.
  writer_thread(std::filesystem::path path, write_function write, target_function catch_up,
                std::optional<steady::duration> period)
      : path_(std::move(path)),
        write_(std::move(write)),
        catch_up_(std::move(catch_up)),
        period_(catch_up_ ? period : std::nullopt),
        catch_up_at_(period_ ? deadline_after(*period_) : steady::time_point::max()),
        thread_([this] { run(); }) {}

  ~writer_thread() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  void hand_over(std::int64_t seq) {
    {
      std::lock_guard lock(mutex_);
      waiting_ = seq;
      restart_period();
    }
    changed_.notify_all();
  }

  // A due check found nothing to write: the catch-up waits a period again.
  void checked() {
    std::lock_guard lock(mutex_);
    restart_period();
  }

  // Blocks until nothing is waiting or under way; with `last`, the thread
  // catches up no more, so the caller may write the file itself.
  void wait_idle(bool last = false) {
    std::unique_lock lock(mutex_);
    if (last) period_.reset();
    changed_.wait(lock, [this] { return !waiting_ && !busy_; });
  }

  std::optional<std::int64_t> written() const {
    std::lock_guard lock(mutex_);
    return written_;
  }

  // The caller wrote the file itself (after wait_idle).
  void caller_wrote(std::int64_t seq) {
    std::lock_guard lock(mutex_);
    written_ = seq;
    last_failed_ = false;
  }

  bool last_failed() const {
    std::lock_guard lock(mutex_);
    return last_failed_;
  }

 private:
  static steady::time_point deadline_after(steady::duration period) {
    const auto now = steady::now();
    // A period too long for the clock never ends.
    return period < steady::time_point::max() - now ? now + period : steady::time_point::max();
  }

  // Called with the mutex held.
  void restart_period() {
    if (period_) catch_up_at_ = deadline_after(*period_);
  }

  // Waits for a hand-over, the stop, or the end of the catch-up period.
  // Returns what to write, or none once stopping with nothing handed over.
  std::optional<std::int64_t> next_write(std::unique_lock<std::mutex>& lock) {
    for (;;) {
      const auto handed = [this] { return waiting_ || stopping_; };
      // A deadline at the end of time stays there: the period never changes.
      if (!period_ || catch_up_at_ == steady::time_point::max()) {
        changed_.wait(lock, handed);
      } else {
        changed_.wait_until(lock, catch_up_at_, handed);
      }
      // A number already handed over is still written when the tracker goes:
      // the write was due before its session ended.
      if (waiting_) return *std::exchange(waiting_, std::nullopt);
      if (stopping_) return std::nullopt;
      if (!period_ || steady::now() < catch_up_at_) continue;
      restart_period();
      const auto target = catch_up_();
      // A failed write is tried again; one that is in the file is not.
      if (target && (target != written_ || last_failed_)) return target;
    }
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      const auto next = next_write(lock);
      if (!next) return;
      const std::int64_t seq = *next;
      if (seq == written_ && !last_failed_) {
        // The file holds it already: the catch-up came first.
        changed_.notify_all();
        continue;
      }
      busy_ = true;
      lock.unlock();
      const std::error_code ec = write_(path_, seq);
      if (ec) {
        log_error(log_target::upstream, "cursor flush failed",
                  {display_field("err", error_code_text(ec))});
      } else {
        log_debug(log_target::upstream, "cursor flushed", {int_field("seq", seq)});
      }
      lock.lock();
      busy_ = false;
      last_failed_ = static_cast<bool>(ec);
      if (!ec) written_ = seq;
      changed_.notify_all();
    }
  }

  const std::filesystem::path path_;
  const write_function write_;
  const target_function catch_up_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<steady::duration> period_;  // none: no catch-up (any more)
  steady::time_point catch_up_at_ = steady::time_point::max();
  std::optional<std::int64_t> waiting_;
  std::optional<std::int64_t> written_;
  bool busy_ = false;
  bool last_failed_ = false;
  bool stopping_ = false;
  std::thread thread_;  // last: starts once everything above is set up
};

CursorStore::CursorStore(std::filesystem::path path, std::uint64_t flush_secs, now_function now,
                         periodic_writes where, write_function write,
                         std::shared_ptr<const delivery_watermark> watermark)
    : path_(std::move(path)),
      now_(now ? std::move(now) : now_function(&clock::now)),
      write_(write ? std::move(write) : write_function(&write_cursor)),
      watermark_(std::move(watermark)) {
  // Intervals beyond the clock's range mean "never periodically".
  constexpr auto max_secs = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(clock::duration::max()).count());
  flush_interval_ = flush_secs >= max_secs
                        ? clock::duration::max()
                        : std::chrono::duration_cast<clock::duration>(
                              std::chrono::seconds(static_cast<std::int64_t>(flush_secs)));
  last_flush_ = now_();
  if (where == periodic_writes::on_own_thread) {
    // Only a watermark moves while no message arrives; without one there is
    // nothing to catch up with.
    writer_thread::target_function catch_up;
    std::optional<clock::duration> period;
    if (watermark_) {
      catch_up = [this] { return catch_up_target(); };
      if (flush_interval_ != clock::duration::max()) {
        period = std::max<clock::duration>(flush_interval_, min_catch_up_period);
      }
    }
    try {
      writer_ = std::make_unique<writer_thread>(path_, write_, std::move(catch_up), period);
    } catch (const std::system_error& e) {
      // Without a thread of its own the tracker still works, on the caller's.
      log_debug(log_target::upstream, "cursor writer thread not started",
                {display_field("err", e.what())});
    }
  }
}

CursorStore::~CursorStore() = default;

std::optional<std::int64_t> CursorStore::flushed_seq() const {
  if (!writer_) return flushed_seq_;
  // A final write on the caller's thread comes after every periodic one.
  const auto periodic = writer_->written();
  return flushed_seq_ ? flushed_seq_ : periodic;
}

namespace {

// The latest sequence number held back to the watermark, if there is one.
std::optional<std::int64_t> held_back(std::optional<std::int64_t> latest,
                                      const delivery_watermark* watermark) {
  if (!latest || !watermark) return latest;
  const auto held = watermark->value();
  if (!held) return std::nullopt;
  return std::min(*latest, *held);
}

}  // namespace

std::optional<std::int64_t> CursorStore::write_target() const {
  return held_back(latest_seq_, watermark_.get());
}

std::optional<std::int64_t> CursorStore::catch_up_target() const {
  if (!shared_seen_.load(std::memory_order_acquire)) return std::nullopt;
  return held_back(shared_latest_.load(std::memory_order_relaxed), watermark_.get());
}

bool CursorStore::needs_write() const {
  const auto target = write_target();
  if (!target) return false;
  if (!writer_) return target != flushed_seq_;
  // The writer thread has it, unless its last attempt failed.
  return target != handed_seq_ || writer_->last_failed();
}

void CursorStore::flush_if_due() {
  const auto now = now_();
  const auto elapsed = now > last_flush_ ? now - last_flush_ : clock::duration::zero();
  if (elapsed < flush_interval_) return;

  if (needs_write()) {
    const std::int64_t seq = *write_target();
    if (writer_) {
      writer_->hand_over(seq);
      handed_seq_ = seq;
    } else if (const auto ec = write_(path_, seq)) {
      log_error(log_target::upstream, "cursor flush failed",
                {display_field("err", error_code_text(ec))});
    } else {
      flushed_seq_ = seq;
      log_debug(log_target::upstream, "cursor flushed", {int_field("seq", seq)});
    }
  } else if (writer_) {
    writer_->checked();
  }
  // Read again so that a slow write does not eat into the next interval.
  last_flush_ = now_();
}

void CursorStore::final_flush() {
  // The file is written on this thread from here on.
  if (writer_) writer_->wait_idle(true);
  // Read after the wait: the watermark may have moved meanwhile.
  const auto target = write_target();
  if (!target) return;
  if (flushed_seq() == target) return;
  if (const auto ec = write_(path_, *target)) {
    log_error(log_target::upstream, "final cursor flush failed",
              {display_field("err", error_code_text(ec))});
    return;
  }
  flushed_seq_ = target;
  if (writer_) writer_->caller_wrote(*target);
}

}  // namespace tidemark::translator
