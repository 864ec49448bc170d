// The upstream's part of the configuration file and the bounds that loading
// accepts for it, apart from the loop and the session so that both, and the
// configuration, can include it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tidemark::translator {

// Upper bounds of the upstream settings that loading accepts, far above any
// sensible setting: a mistyped message size must not fail an allocation or
// exhaust memory once the service runs.
constexpr std::uint64_t max_upstream_message_bytes = std::uint64_t{1} << 30;  // 1 GiB
// A silence longer than an hour is no stall detection any more: the session
// pings at half the timeout, so a healthy but quiet upstream never needs more
// than a few seconds plus the round trip.
constexpr std::uint64_t max_upstream_idle_timeout_secs = 3600;

// The upstream loop's part of the configuration file: the `[translator]`
// keys about the upstream, its cursor and the events it publishes.
struct upstream_loop_settings {
  std::string upstream_url;
  std::filesystem::path cursor_path;
  std::uint64_t cursor_flush_secs = 5;
  std::uint64_t reconnect_min_delay_ms = 500;
  std::uint64_t reconnect_max_delay_ms = 30000;
  // Exact collection names, or prefixes written "app.bsky.graph.*".
  std::vector<std::string> wanted_collections;
  // Accounts whose events are published; empty: every account.
  std::vector<std::string> wanted_dids;
  // Largest upstream WebSocket message read; a larger one is skipped.
  std::uint64_t upstream_max_message_bytes = 16ull << 20;
  // Seconds without any traffic from the upstream after which the session
  // ends with an error (it pings at half of it), also the bound of connecting,
  // the TLS handshake and the upgrade together. 0: no time limits at all.
  std::uint64_t upstream_idle_timeout_secs = 0;
};

}  // namespace tidemark::translator
