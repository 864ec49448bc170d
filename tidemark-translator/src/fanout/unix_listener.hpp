// The listening Unix-domain sockets of the service (the IPC socket and the
// session socket) share their file rules: a socket left by an earlier run is
// replaced, anything else at the path is refused, and the path must fit the
// socket address.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "service_error.hpp"
#include "tidemark/result.hpp"

namespace tidemark::translator {

// Removes a socket left at `name` by an earlier run; a missing file is no
// error. Anything else there is refused rather than deleted.
result<void, service_error> remove_stale_socket(const std::string& name);

// Removes the stale socket file, then binds and listens at `path`. Returns the
// listening descriptor (non-blocking, close-on-exec) or the error that ends
// the listener. An empty path fails with `empty_path_error`, which names the
// socket it is for.
result<int, service_error> open_listener(const std::filesystem::path& path,
                                         std::string_view empty_path_error);

// Whether the peer of a connected socket has closed its end altogether (not
// just its sending side), or the connection failed; never waits.
bool peer_hung_up(int fd) noexcept;

}  // namespace tidemark::translator
