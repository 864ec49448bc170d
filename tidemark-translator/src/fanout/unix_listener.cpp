// Preparing a listening Unix-domain socket, and the hang-up check of its
// connections.
#include "unix_listener.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <limits>
#include <utility>

#include "fd_guard.hpp"
#include "tidemark/os_error.hpp"

namespace tidemark::translator {

// A mistyped path must not cost someone a file: only a socket is replaced.
result<void, service_error> remove_stale_socket(const std::string& name) {
  struct stat st {};
  if (::lstat(name.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(service_error(os_error_text(errno)));
  }
  if (!S_ISSOCK(st.st_mode)) {
    return fail(service_error("refusing to replace " + name + ": not a socket"));
  }
  if (::unlink(name.c_str()) != 0 && errno != ENOENT) {
    return fail(service_error(os_error_text(errno)));
  }
  return {};
}

result<int, service_error> open_listener(const std::filesystem::path& path,
                                         std::string_view empty_path_error) {
  const std::string& name = path.native();
  if (name.find('\0') != std::string::npos) {
    return fail(service_error("file name contained an unexpected NUL byte"));
  }
  // An empty path would bind an automatically named abstract socket that no
  // subscriber could find.
  if (name.empty()) return fail(service_error(std::string(empty_path_error)));
  if (auto removed = remove_stale_socket(name); !removed) return fail(std::move(removed).error());

  fd_guard sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return fail(service_error(os_error_text(errno)));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (name.size() >= sizeof addr.sun_path) {
    return fail(service_error("path must be shorter than SUN_LEN"));
  }
  name.copy(addr.sun_path, name.size());
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    return fail(service_error(os_error_text(errno)));
  }
  // The kernel caps the backlog at its configured maximum.
  if (::listen(sock.get(), std::numeric_limits<int>::max()) != 0) {
    return fail(service_error(os_error_text(errno)));
  }
  return sock.release();
}

bool peer_hung_up(int fd) noexcept {
  pollfd pfd{fd, 0, 0};
  return ::poll(&pfd, 1, 0) < 0 || (pfd.revents & (POLLHUP | POLLERR)) != 0;
}

}  // namespace tidemark::translator
