// A simulated power loss for files under one directory. The preloaded shim
// (power_loss_shim.cpp) lets every write reach the file at once, so a
// process that maps the file reads what it wrote, as with a real page
// cache; before each write it saves what the write overwrites in a journal,
// and a sync of the file marks everything before it durable. Once the
// process is killed, revert_unsynced puts back what the journal saved since
// each file's last sync: the files then hold what a disk that lost power at
// that moment would hold. A write through a descriptor opened with O_DSYNC
// or O_SYNC is durable when it returns, and stays.
//
// Journal records, appended in the order the writes happened (integers in
// the host's byte order):
//   'S' path  u64 size          the file's size before its first write since its last sync
//   'W' path  u64 offset  u64 n  n bytes   what a write overwrote inside that size
//   'K' path  u64 offset  u64 n  n bytes   a durable (O_DSYNC) write's own bytes
//   'C' path                    the file was synced: everything before is durable
// where path is a u32 length and its bytes.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tidemark::translator::testing {

namespace power_loss {

inline constexpr char size_record = 'S';
inline constexpr char write_record = 'W';
inline constexpr char durable_record = 'K';
inline constexpr char sync_record = 'C';

// Environment variables the shim reads: the directory whose files it
// watches, and the journal's path (outside that directory).
inline constexpr const char* dir_variable = "POWER_LOSS_DIR";
inline constexpr const char* journal_variable = "POWER_LOSS_JOURNAL";

}  // namespace power_loss

// What revert_unsynced did.
struct power_loss_outcome {
  std::size_t files = 0;           // files that had unsynced writes
  std::size_t reverted_writes = 0;  // writes undone
  std::size_t dropped_bytes = 0;    // bytes cut off the files' ends
};

// Puts back, in every file the journal names, what was written since its
// last sync. Throws when the journal is malformed or a file cannot be
// repaired. Call only once the writing process is gone.
inline power_loss_outcome revert_unsynced(const std::filesystem::path& journal) {
  std::ifstream in(journal, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::size_t at = 0;
  const auto take = [&](void* out, std::size_t n) {
    if (bytes.size() - at < n) throw std::runtime_error("power-loss journal ends inside a record");
    std::memcpy(out, bytes.data() + at, n);
    at += n;
  };
  const auto take_text = [&](std::size_t n) {
    std::string text(n, '\0');
    take(text.data(), n);
    return text;
  };

  struct change {
    char kind;
    std::uint64_t offset;
    std::string data;
  };
  struct file_state {
    std::optional<std::uint64_t> size;  // before the first unsynced write
    std::vector<change> changes;        // since the last sync
  };
  std::map<std::string, file_state> files;
  while (at < bytes.size()) {
    char kind = 0;
    take(&kind, 1);
    std::uint32_t path_len = 0;
    take(&path_len, sizeof path_len);
    const std::string path = take_text(path_len);
    auto& file = files[path];
    switch (kind) {
      case power_loss::size_record: {
        std::uint64_t size = 0;
        take(&size, sizeof size);
        if (!file.size) file.size = size;
        break;
      }
      case power_loss::write_record:
      case power_loss::durable_record: {
        std::uint64_t offset = 0;
        std::uint64_t n = 0;
        take(&offset, sizeof offset);
        take(&n, sizeof n);
        file.changes.push_back({kind, offset, take_text(n)});
        break;
      }
      case power_loss::sync_record:
        file = {};
        break;
      default:
        throw std::runtime_error("power-loss journal has an unknown record");
    }
  }

  power_loss_outcome outcome;
  for (const auto& [path, file] : files) {
    if (!file.size && file.changes.empty()) continue;
    ++outcome.files;
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path + " to revert it");
    const auto put = [&](const change& c) {
      if (::pwrite(fd, c.data.data(), c.data.size(), static_cast<off_t>(c.offset)) !=
          static_cast<ssize_t>(c.data.size())) {
        ::close(fd);
        throw std::runtime_error("cannot revert a write in " + path);
      }
    };
    // Newest first, so each range ends up as it was before the oldest write.
    for (auto c = file.changes.rbegin(); c != file.changes.rend(); ++c) {
      if (c->kind != power_loss::write_record) continue;
      put(*c);
      ++outcome.reverted_writes;
    }
    if (file.size) {
      const auto now = std::filesystem::file_size(path);
      if (now > *file.size) outcome.dropped_bytes += now - *file.size;
      if (::ftruncate(fd, static_cast<off_t>(*file.size)) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot cut " + path + " back to its synced size");
      }
    }
    for (const auto& c : file.changes) {
      if (c.kind == power_loss::durable_record) put(c);
    }
    ::fsync(fd);
    ::close(fd);
  }
  return outcome;
}

}  // namespace tidemark::translator::testing
