// The service's configuration: the command line (`Args`) and the TOML file
// (`Config` with `Logging`, `Translator` and `Metrics`), read once at start-up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tidemark::translator {

struct Logging {
  std::string level = "info";
  std::string format = "pretty";
};

struct Metrics {
  std::string bind = "127.0.0.1:9001";
};

struct Translator {
  std::string upstream_url;
  std::filesystem::path cursor_path;
  std::uint64_t cursor_flush_secs = 5;
  std::uint64_t reconnect_min_delay_ms = 500;
  std::uint64_t reconnect_max_delay_ms = 30000;
  std::vector<std::string> wanted_collections;
  std::filesystem::path ipc_socket_path;
  std::size_t broadcast_buffer = 10000;
  Metrics metrics;
};

struct Config {
  Logging logging;
  Translator translator;
};

struct Args {
  std::string config;
};

}  // namespace tidemark::translator
