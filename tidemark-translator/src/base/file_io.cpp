// Whole-file reads and best-effort writes on descriptors.
#include "file_io.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace tidemark::translator {

result<std::string, int> read_to_end(int fd, std::size_t limit) {
  std::string data;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // An interrupted read has taken nothing from the descriptor, so the same read is simply
      // tried again.
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) return data;
    data.append(buffer, static_cast<std::size_t>(n));
    // Checked after each chunk, so `data` can pass the limit by at most 16384 bytes; exactly
    // `limit` bytes still succeed.
    if (data.size() > limit) return fail(EFBIG);
  }
}

result<std::string, int> read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno);
  auto data = read_to_end(fd);
  ::close(fd);
  return data;
}

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    // Zero ends the loop too, since retrying a write that makes no progress could spin forever.
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace tidemark::translator
