// A shim the event log's fault test preloads into the service (LD_PRELOAD)
// to simulate a power loss: for files under POWER_LOSS_DIR it journals, in
// POWER_LOSS_JOURNAL, what each write overwrites and when each file is
// synced, so that once the service is killed the test can take back every
// write the disk had not made durable (power_loss_journal.hpp has the format
// and the reverting). The writes themselves go through at once: a process
// that maps the file must read back what it wrote, as it does with a page
// cache. Other descriptors pass straight through.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "power_loss_journal.hpp"

namespace {

namespace journal_format = tidemark::translator::testing::power_loss;

template <class Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

using write_fn = ssize_t (*)(int, const void*, size_t);
using pwrite_fn = ssize_t (*)(int, const void*, size_t, off_t);
using writev_fn = ssize_t (*)(int, const iovec*, int);
using pwritev_fn = ssize_t (*)(int, const iovec*, int, off_t);
using truncate_fn = int (*)(int, off_t);
using sync_fn = int (*)(int);

write_fn real_write() {
  static const auto f = next<write_fn>("write");
  return f;
}

// The path a descriptor stands for, as the kernel resolved it.
std::string path_of(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[4096];
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

// The watched path of `fd`, or empty when the descriptor is not a file under
// the directory.
std::string watched_path(int fd) {
  static const char* const dir = std::getenv(journal_format::dir_variable);
  if (dir == nullptr || *dir == '\0') return {};
  const std::string path = path_of(fd);
  const std::string root(dir);
  if (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
      path[root.size()] == '/')
    return path;
  return {};
}

// Serialises the journal and the writes it describes.
std::mutex& journal_mutex() {
  static std::mutex m;
  return m;
}
// Files written since their last sync.
std::set<std::string>& unsynced() {
  static std::set<std::string> files;
  return files;
}

void append(const std::string& bytes) {
  static const int fd = [] {
    const char* path = std::getenv(journal_format::journal_variable);
    return path == nullptr ? -1
                           : ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }();
  if (fd < 0) return;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = real_write()(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      std::perror("power_loss_shim: journal write");
      std::abort();
    }
    done += static_cast<std::size_t>(n);
  }
}

template <class T>
void put(std::string& out, T value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

std::string record_head(char kind, const std::string& path) {
  std::string out(1, kind);
  put(out, static_cast<std::uint32_t>(path.size()));
  out += path;
  return out;
}

std::uint64_t size_of(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

bool durable_writes(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & (O_DSYNC | O_SYNC)) != 0;
}

// Journals a change of `len` bytes at `offset` of the watched file `path`
// before it is made; `data` gathers its new bytes (none for a truncation),
// which a durable write keeps.
// Called with the journal's lock held.
void before_change(int fd, const std::string& path, std::uint64_t offset, std::uint64_t len,
                   const std::vector<iovec>& data) {
  if (unsynced().insert(path).second) {
    std::string s = record_head(journal_format::size_record, path);
    put(s, size_of(fd));
    append(s);
  }
  if (!data.empty() && durable_writes(fd)) {
    std::string k = record_head(journal_format::durable_record, path);
    put(k, offset);
    put(k, len);
    for (const auto& piece : data) k.append(static_cast<const char*>(piece.iov_base), piece.iov_len);
    append(k);
    return;
  }
  const std::uint64_t size = size_of(fd);
  if (offset >= size) return;  // cut off by the size record
  const std::uint64_t n = std::min(len, size - offset);
  std::string old(n, '\0');
  const ssize_t got = ::pread(fd, old.data(), n, static_cast<off_t>(offset));
  old.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  std::string w = record_head(journal_format::write_record, path);
  put(w, offset);
  put(w, static_cast<std::uint64_t>(old.size()));
  w += old;
  append(w);
}

std::uint64_t total(const iovec* iov, int count) {
  std::uint64_t n = 0;
  for (int i = 0; i < count; ++i) n += iov[i].iov_len;
  return n;
}

// The offset a plain write or writev of `fd` writes at.
std::uint64_t current_offset(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_APPEND) != 0) return size_of(fd);
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  return at < 0 ? 0 : static_cast<std::uint64_t>(at);
}

// Syncs `fd` with `real`; a watched file's sync is made under the journal's
// lock, so no write can slip between the sync and its record.
int sync_with(int fd, sync_fn real) {
  const std::string path = watched_path(fd);
  if (path.empty()) return real(fd);
  std::lock_guard lock(journal_mutex());
  const int rc = real(fd);
  if (rc == 0 && unsynced().erase(path) > 0) append(record_head(journal_format::sync_record, path));
  return rc;
}

}  // namespace

extern "C" ssize_t write(int fd, const void* buf, size_t n) {
  const std::string path = watched_path(fd);
  if (path.empty()) return real_write()(fd, buf, n);
  std::lock_guard lock(journal_mutex());
  before_change(fd, path, current_offset(fd), n, {{const_cast<void*>(buf), n}});
  return real_write()(fd, buf, n);
}

extern "C" ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset) {
  static const auto real = next<pwrite_fn>("pwrite");
  const std::string path = watched_path(fd);
  if (path.empty()) return real(fd, buf, n, offset);
  std::lock_guard lock(journal_mutex());
  before_change(fd, path, static_cast<std::uint64_t>(offset), n, {{const_cast<void*>(buf), n}});
  return real(fd, buf, n, offset);
}

extern "C" ssize_t pwrite64(int fd, const void* buf, size_t n, off_t offset) {
  return pwrite(fd, buf, n, offset);
}

extern "C" ssize_t writev(int fd, const iovec* iov, int count) {
  static const auto real = next<writev_fn>("writev");
  const std::string path = watched_path(fd);
  if (path.empty()) return real(fd, iov, count);
  std::lock_guard lock(journal_mutex());
  before_change(fd, path, current_offset(fd), total(iov, count),
                std::vector<iovec>(iov, iov + count));
  return real(fd, iov, count);
}

extern "C" ssize_t pwritev(int fd, const iovec* iov, int count, off_t offset) {
  static const auto real = next<pwritev_fn>("pwritev");
  const std::string path = watched_path(fd);
  if (path.empty()) return real(fd, iov, count, offset);
  std::lock_guard lock(journal_mutex());
  before_change(fd, path, static_cast<std::uint64_t>(offset), total(iov, count),
                std::vector<iovec>(iov, iov + count));
  return real(fd, iov, count, offset);
}

extern "C" ssize_t pwritev64(int fd, const iovec* iov, int count, off_t offset) {
  return pwritev(fd, iov, count, offset);
}

// A shrinking truncation overwrites the cut bytes as far as reverting goes:
// they are journaled like the old contents of a write.
extern "C" int ftruncate(int fd, off_t length) {
  static const auto real = next<truncate_fn>("ftruncate");
  const std::string path = watched_path(fd);
  if (path.empty()) return real(fd, length);
  std::lock_guard lock(journal_mutex());
  const std::uint64_t size = size_of(fd);
  const auto at = static_cast<std::uint64_t>(length);
  before_change(fd, path, at, size > at ? size - at : 0, {});
  return real(fd, length);
}

extern "C" int ftruncate64(int fd, off_t length) { return ftruncate(fd, length); }

extern "C" int fsync(int fd) {
  static const auto real = next<sync_fn>("fsync");
  return sync_with(fd, real);
}

extern "C" int fdatasync(int fd) {
  static const auto real = next<sync_fn>("fdatasync");
  return sync_with(fd, real);
}
