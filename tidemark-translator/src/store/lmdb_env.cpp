// The text of LMDB's result codes, and handing pages of the map back.
#include "lmdb_env.hpp"

#include <sys/mman.h>

#include <algorithm>

#include "tidemark/os_error.hpp"

namespace tidemark::translator {

std::string lmdb_error_text(int rc) {
  // LMDB passes operating-system errors through as positive errno values and
  // numbers its own below zero.
  if (rc > 0) return os_error_text(rc);
  return mdb_strerror(rc);
}

namespace {

// The kernel maps up to this much around a page fault of a file mapping
// (fault_around_bytes, 64 KiB by default), aligned to it.
constexpr std::uintptr_t fault_around = std::uintptr_t{64} << 10;

// Ranges this close are dropped as one: the pages between were likely read
// too (branch pages, the previous stretch), and fewer calls mean fewer TLB
// flushes across the process's threads.
constexpr std::uintptr_t join_distance = std::uintptr_t{256} << 10;

// Above this many ranges noted, they are dropped at once.
constexpr std::size_t max_ranges = 256;

}  // namespace

lmdb_map_pages::lmdb_map_pages(MDB_env* env) noexcept {
  MDB_envinfo info{};
  if (env == nullptr || mdb_env_info(env, &info) != 0 || info.me_mapaddr == nullptr) return;
  begin_ = reinterpret_cast<std::uintptr_t>(info.me_mapaddr);
  end_ = begin_ + info.me_mapsize;
}

void lmdb_map_pages::note(const MDB_val& v) {
  const auto at = reinterpret_cast<std::uintptr_t>(v.mv_data);
  if (at < begin_ || at >= end_ || v.mv_size == 0) return;
  const std::uintptr_t from = std::max(begin_, at & ~(fault_around - 1));
  const std::uintptr_t to =
      std::min(end_, (std::min(end_, at + v.mv_size) + fault_around - 1) & ~(fault_around - 1));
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

void lmdb_map_pages::release_all(MDB_env* env) noexcept {
  MDB_envinfo info{};
  if (env == nullptr || mdb_env_info(env, &info) != 0 || info.me_mapaddr == nullptr) return;
  (void)::madvise(info.me_mapaddr, info.me_mapsize, MADV_DONTNEED);
}

}  // namespace tidemark::translator
