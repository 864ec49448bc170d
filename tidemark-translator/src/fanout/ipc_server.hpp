// The IPC server: the Unix-domain listening socket for local subscribers,
// and one subscriber task per connection that writes every event published
// on the bus after it connected, as length-prefixed JSON frames.
#pragma once

#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "event_bus.hpp"
#include "service_error.hpp"

namespace tidemark::translator {

// The IPC server's part of the configuration file: the `[translator]` key
// that says where subscribers connect.
struct ipc_server_settings {
  std::filesystem::path ipc_socket_path;
};

// The body of the "ipc_server" task. Replaces a socket left at `socket_path`
// by an earlier run (anything else there, such as a regular file, directory,
// symbolic link or FIFO, is refused and ends the task), listens there, and for
// each accepted connection subscribes a receiver on `bus` at once and starts a
// subscriber task of its own. Returns only with an error: the socket could
// not be prepared, or an accept failed unexpectedly (classify_accept_error: a
// failure one peer caused is skipped; running out of descriptors, buffers or
// memory warns once, pauses briefly and goes on). The socket file is left on
// disk when the task is dropped.
//
// A subscriber task ends when a write to its connection fails, its peer hangs
// up (noticed while it waits for events, not only at the next write, also
// when the peer shut down its sending side first), or the bus closes. A subscriber that falls
// behind the bus loses the overwritten events (counted as dropped with reason "ipc_lag") and stays
// connected; an event too large for one frame is skipped for it (reason "ipc_oversize"). An
// exception escaping a subscriber task is logged and ends only that task.
boost::asio::awaitable<task_result> run_ipc_server(std::filesystem::path socket_path,
                                                   EventBus::sender bus);

}  // namespace tidemark::translator
