// The text of LMDB's result codes, and handing pages of the map back.
#include "lmdb_env.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "file_io.hpp"
#include "tidemark/os_error.hpp"

namespace tidemark::translator {

std::string lmdb_error_text(int rc) {
  // LMDB passes operating-system errors through as positive errno values and
  // numbers its own below zero.
  if (rc > 0) return os_error_text(rc);
  return mdb_strerror(rc);
}

namespace {

// A fault on a file mapping maps more than the page asked for: the pages
// around it already in the page cache (fault_around_bytes, 64 KiB by
// default, aligned in the address space), or the whole large folio the page
// lies in, up to 2 MiB, aligned in the file. A range noted is widened to
// both.
constexpr std::uintptr_t fault_around = std::uintptr_t{64} << 10;
constexpr std::uintptr_t max_folio = std::uintptr_t{2} << 20;

// Ranges this close are dropped as one: the pages between were likely read
// too (branch pages, the previous stretch), and fewer calls mean fewer TLB
// flushes across the process's threads.
constexpr std::uintptr_t join_distance = std::uintptr_t{256} << 10;

// Above this many ranges noted, they are dropped at once.
constexpr std::size_t max_ranges = 256;

}  // namespace

lmdb_map_range find_lmdb_map(MDB_env* env) {
  MDB_envinfo info{};
  const char* dir = nullptr;
  int fd = -1;
  struct stat st{};
  if (env == nullptr || mdb_env_info(env, &info) != 0 || mdb_env_get_path(env, &dir) != 0 ||
      mdb_env_get_fd(env, &fd) != 0 || ::fstat(fd, &st) != 0) {
    return {};
  }
  const std::string data_path = std::string(dir) + "/data.mdb";
  auto maps = read_file("/proc/self/maps");
  if (!maps) return {};
  std::string_view rest = *maps;
  while (!rest.empty()) {
    const std::size_t eol = std::min(rest.find('\n'), rest.size());
    const std::string line(rest.substr(0, eol));
    rest.remove_prefix(std::min(eol + 1, rest.size()));
    unsigned long begin = 0, end = 0, offset = 0, inode = 0;
    unsigned dev_major = 0, dev_minor = 0;
    int path_at = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx %*s %lx %x:%x %lu %n", &begin, &end, &offset, &dev_major,
                    &dev_minor, &inode, &path_at) < 6) {
      continue;
    }
    if (offset != 0 || end - begin != info.me_mapsize) continue;
    // The device shown may be another than fstat's on a stacked file
    // system; the path then tells.
    const bool same_file = (inode == st.st_ino && dev_major == major(st.st_dev) &&
                            dev_minor == minor(st.st_dev)) ||
                           (path_at > 0 && line.compare(static_cast<std::size_t>(path_at),
                                                        std::string::npos, data_path) == 0);
    if (same_file) return {begin, end};
  }
  return {};
}

void lmdb_map_pages::note(const MDB_val& v) {
  const std::uintptr_t begin = map_.begin, end = map_.end;
  const auto at = reinterpret_cast<std::uintptr_t>(v.mv_data);
  if (at < begin || at >= end || v.mv_size == 0) return;
  const std::uintptr_t last = std::min(end, at + v.mv_size);
  // The map starts at the file's start, so offsets from `begin` are file
  // offsets.
  const std::uintptr_t folio_from = begin + (at - begin) / max_folio * max_folio;
  const std::uintptr_t folio_to = begin + (last - begin + max_folio - 1) / max_folio * max_folio;
  const std::uintptr_t from = std::max(begin, std::min(folio_from, at & ~(fault_around - 1)));
  const std::uintptr_t to =
      std::min(end, std::max(folio_to, (last + fault_around - 1) & ~(fault_around - 1)));
  add(from, to);
}

void lmdb_map_pages::add(std::uintptr_t from, std::uintptr_t to) {
  if (!ranges_.empty()) {
    auto& last = ranges_.back();
    if (from <= last.second + join_distance && to + join_distance >= last.first) {
      last.first = std::min(last.first, from);
      last.second = std::max(last.second, to);
      return;
    }
  }
  ranges_.emplace_back(from, to);
  if (ranges_.size() >= max_ranges) release();
}

void lmdb_map_pages::absorb(lmdb_map_pages& other) {
  if (other.map_.begin == map_.begin && other.map_.end == map_.end) {
    for (const auto& [a, b] : other.ranges_) add(a, b);
  }
  other.ranges_.clear();
}

std::uint64_t lmdb_map_pages::noted_bytes() const noexcept {
  std::uint64_t sum = 0;
  for (const auto& [a, b] : ranges_) sum += b - a;
  return sum;
}

void lmdb_map_pages::release() noexcept {
  std::sort(ranges_.begin(), ranges_.end());
  std::uintptr_t from = 0, to = 0;
  const auto drop = [](std::uintptr_t a, std::uintptr_t b) {
    // Fails only for a range outside a mapping, which the bounds exclude.
    if (b > a) (void)::madvise(reinterpret_cast<void*>(a), b - a, MADV_DONTNEED);
  };
  for (const auto& [a, b] : ranges_) {
    if (to != 0 && a <= to + join_distance) {
      to = std::max(to, b);
      continue;
    }
    drop(from, to);
    from = a;
    to = b;
  }
  drop(from, to);
  ranges_.clear();
}

void lmdb_map_pages::release_all(lmdb_map_range map) noexcept {
  if (map.end > map.begin) {
    (void)::madvise(reinterpret_cast<void*>(map.begin), map.end - map.begin, MADV_DONTNEED);
  }
}

}  // namespace tidemark::translator
