// The service's configuration: the command line (`Args`) and the TOML file
// (`Config`), read once at start-up. Each part declares its own settings in
// its own header; `Config` composes them, and only the shell sees it whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "event_log.hpp"
#include "ipc_server.hpp"
#include "logging.hpp"
#include "metrics_endpoint.hpp"
#include "redis_sink.hpp"
#include "session_server.hpp"
#include "upstream_settings.hpp"
#include "websocket_server.hpp"

namespace tidemark::translator {

// Upper bounds of the event bus sizes that loading accepts; each is far above
// any sensible setting and keeps a mistyped value from failing an allocation
// or exhausting memory once the service runs.
constexpr std::size_t max_broadcast_buffer = std::size_t{1} << 24;             // events
constexpr std::uint64_t max_broadcast_buffer_bytes = std::uint64_t{64} << 30;  // 64 GiB

// The `[translator]` table: the parts' settings, and the event bus sizes,
// which the shell itself uses to create the bus.
struct Translator {
  upstream_loop_settings upstream;
  ipc_server_settings ipc;
  std::size_t broadcast_buffer = 10000;
  // Bytes of event data the bus may hold for its slowest receiver; a receiver
  // further behind than this is lagged as if it were past the capacity.
  std::uint64_t broadcast_buffer_bytes = 256ull << 20;
  metrics_endpoint_settings metrics;
  // Absent: no sink, and the service runs exactly as without one.
  std::optional<redis_stream_settings> redis;
  // Absent: no event log.
  std::optional<event_log_settings> log;
  // An empty socket path: no session socket.
  session_server_settings sessions;
  // Absent: no WebSocket listener.
  std::optional<websocket_server_settings> websocket;
};

struct Config {
  logging_settings logging;
  Translator translator;
};

struct Args {
  std::string config;
};

// The result of reading the command line: either `args` to run with, or an
// exit status with the texts to print (help and version on standard output,
// usage errors on standard error).
struct args_outcome {
  std::optional<Args> args;
  int exit_status = 0;
  std::string out;
  std::string err;
};

// Reads `--config` (falling back to the TIDEMARK_CONFIG environment variable),
// `--help` and `--version`. Reads no file. An invalid command line gives exit
// status 2 with the parser's error and a usage line.
args_outcome parse_args(int argc, const char* const* argv);

// Maps TOML text onto `Config`. Throws `service_error` whose message is the
// first problem found: a TOML syntax error, a value of the wrong kind, a value
// out of its range, or a missing required key ("missing field
// `upstream_url`"). Beyond kinds it refuses sizes outside their bounds,
// `wanted_collections` entries that are empty or misuse the wildcard,
// `wanted_dids` entries that are no DID, a `[translator.redis]` table
// without `url`, with a URL that is not a Redis URL or carries user
// information, or with an empty `stream`, an `upstream_url` with user
// information, a fragment or a `cursor` query parameter, a `cursor_path`
// with a NUL byte, and an `ipc_socket_path` that is the cursor file or its
// temporary file, as written or through parent directories that exist
// already (looked up on disk, so a symbolic link to the directory is seen
// through; a missing one is created later). Errors that point into the text
// start with "TOML parse error at line L, column C" and quote the offending
// line, with the user information of any URL in it masked as "***".
Config parse_config(std::string_view text);

// Reads and parses the file at `path`. Throws `service_error` "load config
// from {path}" whose cause is the operating-system error, the UTF-8 error or
// the `parse_config` error.
Config load_config(const std::string& path);

}  // namespace tidemark::translator
