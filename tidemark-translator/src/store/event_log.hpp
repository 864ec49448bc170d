// The opt-in event log: every published event's IPC frame, kept on disk by
// position for a retention window, so that a session can resume from its
// own position after a restart or when it fell behind the bus. An LMDB
// environment in a directory of its own, appended to by one receiver of the
// bus on a thread of its own, with group commits.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "delivery_watermark.hpp"
#include "event_bus.hpp"
#include "event_history.hpp"
#include "tidemark/result.hpp"

namespace tidemark::translator {

// The log's part of the configuration file (`[translator.log]`).
struct event_log_settings {
  // The directory that holds the log; created when missing.
  std::filesystem::path path;
  // Whichever limit is reached first drops the oldest events.
  std::uint64_t retention_bytes = std::uint64_t{8} << 30;
  double retention_hours = 72;
  // Group commits (each synced to disk) come at most this often.
  std::uint64_t sync_interval_ms = 200;
};

// The bounds loading accepts.
inline constexpr std::uint64_t min_log_retention_bytes = std::uint64_t{1} << 20;   // 1 MiB
inline constexpr std::uint64_t max_log_retention_bytes = std::uint64_t{1} << 44;   // 16 TiB
inline constexpr double min_log_retention_hours = 0.001;                            // 3.6 s
inline constexpr double max_log_retention_hours = 24.0 * 365 * 10;                  // 10 years
inline constexpr std::uint64_t min_log_sync_interval_ms = 1;
inline constexpr std::uint64_t max_log_sync_interval_ms = 60'000;

// The most bytes of frames one group commit takes; a batch that reaches it
// is committed before its interval is up.
std::uint64_t event_log_batch_limit(std::uint64_t retention_bytes);

// How far the log's data file may exceed `retention_bytes`: the LMDB map is
// retention_bytes plus this margin (rounded up to a page), and the file
// never outgrows its map. event_log.cpp says what the margin covers.
std::uint64_t event_log_disk_margin(std::uint64_t retention_bytes);

// Whether the service could open a log at `path`: the directory exists or
// can be created, and no other process holds its lock. Creates the
// directory; takes the lock only to try it. The error names the problem
// (for a message pointing into the configuration file).
result<void, std::string> check_log_directory(const std::filesystem::path& path);

// The log. Opening takes the directory's lock for the life of the object:
// a second service on the same directory is refused.
//
// On disk: `data.mdb` and `lock.mdb` (LMDB's) and `tidemark.lock` (ours) in
// the directory. The database `events` maps a position key to a flags byte
// (bit 0: the last event of its upstream frame), the frame's sequence number
// (8 bytes, little-endian) and the event's IPC frame; `gaps` maps the first
// position of a lost range to its last position and a reason byte.
//
// Durability: each group commit syncs its data once; its meta page reaches
// the disk with the next commit's sync, or with an explicit sync when no
// commit follows within an interval. A power loss can so undo the last
// commit but never tears one. The watermark, and settled_through(), move
// only past what is synced.
//
// Thread safety: the reads of event_history from any thread; construction,
// start and stop from the shell's.
class event_log final : public event_history {
 public:
  // Opens or creates the log. Throws service_error ("open the event log at
  // <path>" with the cause) when the directory cannot be created, is locked
  // by another process, or holds no readable log.
  explicit event_log(event_log_settings settings);
  ~event_log() override;
  event_log(const event_log&) = delete;
  event_log& operator=(const event_log&) = delete;

  // What the log held when it was opened: the newest position (the upstream
  // numbers new messages after it), and the sequence number of the newest
  // upstream frame it holds whole (the upstream may resume after it).
  std::optional<event_position> newest_at_open() const;
  std::optional<std::int64_t> last_seq_at_open() const;

  // Starts appending every event `events` receives, on a thread of its own,
  // and moving `watermark` to the last frame the log holds durably (or has
  // recorded as lost). `events` must be subscribed before anything the log
  // should hold is published.
  void start(EventBus::receiver events, std::shared_ptr<delivery_watermark> watermark);

  // Commits what was received, then stops the thread. Idempotent.
  void stop();

  std::optional<event_position> oldest() const override;
  std::optional<event_position> settled_through() const override;
  result<history_batch, std::string> read(event_position from, std::optional<event_position> until,
                                          std::size_t max_events,
                                          std::size_t max_bytes) const override;

 private:
  struct state;
  std::unique_ptr<state> state_;
};

}  // namespace tidemark::translator
