// A shim the slow-disk fault test preloads into the service (LD_PRELOAD): an
// fsync or fdatasync of FSYNC_GATE_DIR or of a file under it first appends
// the synced path to the file "held" in the directory FSYNC_GATE, then waits
// until a file "open" appears there. Other descriptors pass straight through.
#include <dlfcn.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// The path a descriptor stands for, as the kernel resolved it.
std::string path_of(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[4096];
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

bool under(const std::string& path, const std::string& dir) {
  return path == dir ||
         (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/');
}

void hold(int fd) {
  const char* dir = std::getenv("FSYNC_GATE_DIR");
  const char* gate = std::getenv("FSYNC_GATE");
  if (dir == nullptr || gate == nullptr || *dir == '\0' || *gate == '\0') return;
  const std::string path = path_of(fd);
  if (!under(path, dir)) return;

  const std::string held = std::string(gate) + "/held";
  const int out = ::open(held.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out >= 0) {
    const std::string line = path + "\n";
    if (::write(out, line.data(), line.size()) < 0) std::perror("fsync_gate: write");
    ::close(out);
  }
  const std::string open = std::string(gate) + "/open";
  const timespec pause{0, 5'000'000};
  while (::access(open.c_str(), F_OK) != 0) ::nanosleep(&pause, nullptr);
}

template <class Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int fsync(int fd) {
  static const auto real = next<int (*)(int)>("fsync");
  hold(fd);
  return real(fd);
}

extern "C" int fdatasync(int fd) {
  static const auto real = next<int (*)(int)>("fdatasync");
  hold(fd);
  return real(fd);
}
