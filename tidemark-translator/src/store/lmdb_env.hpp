// Ownership of LMDB handles (environment, transaction, cursor) so that every
// early return releases them, and the text of LMDB's result codes.
#pragma once

#include <lmdb.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tidemark::translator {

// An operating-system error as "No space left on device (os error 28)";
// one of LMDB's own codes as LMDB words it ("MDB_MAP_FULL: Environment
// mapsize limit reached").
std::string lmdb_error_text(int rc);

// A value pointing at `bytes`, which must outlive it.
inline MDB_val lmdb_val(std::span<const std::byte> bytes) noexcept {
  return {bytes.size(), const_cast<std::byte*>(bytes.data())};
}

inline std::span<const std::byte> lmdb_bytes(const MDB_val& v) noexcept {
  return {static_cast<const std::byte*>(v.mv_data), v.mv_size};
}

inline std::string_view lmdb_text(const MDB_val& v) noexcept {
  return {static_cast<const char*>(v.mv_data), v.mv_size};
}

struct lmdb_env_close {
  void operator()(MDB_env* env) const noexcept { mdb_env_close(env); }
};
using lmdb_env_ptr = std::unique_ptr<MDB_env, lmdb_env_close>;

// A transaction, aborted when destroyed unless committed. Cursors opened in a
// write transaction must be gone before it commits or aborts.
class lmdb_txn {
 public:
  lmdb_txn() = default;
  ~lmdb_txn() { abort(); }
  lmdb_txn(lmdb_txn&& other) noexcept : txn_(std::exchange(other.txn_, nullptr)) {}
  lmdb_txn& operator=(lmdb_txn&& other) noexcept {
    if (this != &other) {
      abort();
      txn_ = std::exchange(other.txn_, nullptr);
    }
    return *this;
  }

  int begin(MDB_env* env, unsigned flags) noexcept {
    abort();
    return mdb_txn_begin(env, nullptr, flags, &txn_);
  }
  // The transaction is over after this, whatever the result.
  int commit() noexcept { return mdb_txn_commit(std::exchange(txn_, nullptr)); }
  void abort() noexcept {
    if (txn_ != nullptr) mdb_txn_abort(std::exchange(txn_, nullptr));
  }
  MDB_txn* get() const noexcept { return txn_; }

 private:
  MDB_txn* txn_ = nullptr;
};

// A cursor, closed when destroyed.
class lmdb_cursor {
 public:
  lmdb_cursor() = default;
  ~lmdb_cursor() { close(); }
  lmdb_cursor(const lmdb_cursor&) = delete;
  lmdb_cursor& operator=(const lmdb_cursor&) = delete;

  int open(MDB_txn* txn, MDB_dbi dbi) noexcept {
    close();
    return mdb_cursor_open(txn, dbi, &cursor_);
  }
  void close() noexcept {
    if (cursor_ != nullptr) mdb_cursor_close(std::exchange(cursor_, nullptr));
  }
  int get(MDB_val& key, MDB_val& value, MDB_cursor_op op) noexcept {
    return mdb_cursor_get(cursor_, &key, &value, op);
  }
  MDB_cursor* handle() const noexcept { return cursor_; }

 private:
  MDB_cursor* cursor_ = nullptr;
};

// Where an environment's data file is mapped in this process. LMDB does not
// say (mdb_env_info gives only a fixed address asked for with
// MDB_FIXEDMAP), so it is looked up in the process's list of mappings: the
// mapping of the data file, from its start, as long as the map. Empty when
// it is not found there.
struct lmdb_map_range {
  std::uintptr_t begin = 0, end = 0;
};
lmdb_map_range find_lmdb_map(MDB_env* env);

// The pages of an environment's map that values were read from, handed
// back once what was read has been copied out. Every page of the map a
// thread reads stays in the process's resident set (file-backed) until the
// map goes; a log read whole would so count the whole file. Dropping them
// is safe while other threads read the same pages: LMDB maps the file
// shared and read-only (it writes through the descriptor unless
// MDB_WRITEMAP, which the log does not set), so a dropped page holds
// nothing of its own, and the next access maps it again from the page
// cache as a minor fault.
class lmdb_map_pages {
 public:
  explicit lmdb_map_pages(lmdb_map_range map) noexcept : map_(map) {}
  ~lmdb_map_pages() { release(); }
  lmdb_map_pages(const lmdb_map_pages&) = delete;
  lmdb_map_pages& operator=(const lmdb_map_pages&) = delete;

  // Notes the pages `v` lies on, if it lies in the map (a write
  // transaction's own pages lie elsewhere).
  void note(const MDB_val& v);

  // Drops the pages noted from the process's mapping, and forgets them.
  // The ranges are widened to what a fault maps beside the page read (see
  // lmdb_env.cpp), and close ranges are joined.
  void release() noexcept;

  // Takes over what `other` noted (of the same map), leaving it nothing.
  void absorb(lmdb_map_pages& other);

  // About how many bytes of the map are noted and not yet dropped.
  std::uint64_t noted_bytes() const noexcept;

  // Forgets what was noted, without dropping anything: for a map that is
  // gone, whose addresses may hold another mapping by now.
  void forget(lmdb_map_range map) noexcept {
    ranges_.clear();
    map_ = map;
  }

  // Drops every page of the map.
  static void release_all(lmdb_map_range map) noexcept;

 private:
  void add(std::uintptr_t from, std::uintptr_t to);

  lmdb_map_range map_;
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> ranges_;
};

}  // namespace tidemark::translator
