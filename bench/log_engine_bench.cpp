// What keeping events on disk costs per event, for the two ways the event
// log could be built: LMDB (appends to an ordered B-tree, a synced commit per
// group) and an append-only segment file of our own (a record per event with
// its length, key and checksum, one write and one fdatasync per group). Both
// take the same 574-byte events, a group of 2,000 at a time, into a directory
// under $TMPDIR, and report CPU time per event (user and system together).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <lmdb.h>
#include <nmmintrin.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr std::size_t event_bytes = 574;
constexpr int events_per_group = 2000;

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

fs::path fresh_dir(const char* name) {
  const fs::path dir = fs::temp_directory_path() / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

std::array<unsigned char, 12> key_of(std::uint64_t n) {
  std::array<unsigned char, 12> key{};
  for (int i = 0; i < 8; ++i) key[i] = static_cast<unsigned char>(n >> (56 - 8 * i));
  return key;
}

void check(int rc, const char* what) {
  if (rc != 0) throw std::runtime_error(std::string(what) + ": " + mdb_strerror(rc));
}

void BM_LmdbAppend(benchmark::State& state) {
  const fs::path dir = fresh_dir("tidemark-log-engine-lmdb");
  MDB_env* env = nullptr;
  check(mdb_env_create(&env), "create");
  check(mdb_env_set_mapsize(env, std::size_t{16} << 30), "mapsize");
  check(mdb_env_open(env, dir.c_str(), MDB_NOTLS | MDB_NOMETASYNC, 0644), "open");
  MDB_dbi dbi = 0;
  {
    MDB_txn* txn = nullptr;
    check(mdb_txn_begin(env, nullptr, 0, &txn), "begin");
    check(mdb_dbi_open(txn, nullptr, 0, &dbi), "dbi");
    check(mdb_txn_commit(txn), "commit");
  }
  const std::string value(event_bytes, 'x');
  std::uint64_t n = 0;
  double cpu = 0;
  for (auto _ : state) {
    const double before = cpu_seconds();
    MDB_txn* txn = nullptr;
    check(mdb_txn_begin(env, nullptr, 0, &txn), "begin");
    for (int i = 0; i < events_per_group; ++i) {
      auto key = key_of(n++);
      MDB_val k{key.size(), key.data()};
      MDB_val v{value.size(), const_cast<char*>(value.data())};
      check(mdb_put(txn, dbi, &k, &v, MDB_APPEND), "put");
    }
    check(mdb_txn_commit(txn), "commit");
    cpu += cpu_seconds() - before;
  }
  mdb_env_close(env);
  fs::remove_all(dir);
  state.counters["cpu_us_per_event"] = cpu * 1e6 / static_cast<double>(n);
  state.SetItemsProcessed(static_cast<std::int64_t>(n));
}

// CRC-32C with the processor's instruction: a checksum per record, as a
// segment log needs one to find a torn tail, at its cheapest.
__attribute__((target("sse4.2"))) std::uint32_t crc32c(const unsigned char* p, std::size_t n) {
  std::uint64_t crc = 0xFFFFFFFFu;
  for (; n >= 8; n -= 8, p += 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    crc = _mm_crc32_u64(crc, word);
  }
  for (; n > 0; --n, ++p) crc = _mm_crc32_u8(static_cast<std::uint32_t>(crc), *p);
  return static_cast<std::uint32_t>(crc) ^ 0xFFFFFFFFu;
}

void BM_SegmentAppend(benchmark::State& state) {
  const fs::path dir = fresh_dir("tidemark-log-engine-segment");
  const int fd = ::open((dir / "segment").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("open segment");
  const std::string value(event_bytes, 'x');
  std::vector<unsigned char> group;
  std::uint64_t n = 0;
  double cpu = 0;
  for (auto _ : state) {
    const double before = cpu_seconds();
    group.clear();
    for (int i = 0; i < events_per_group; ++i) {
      const auto key = key_of(n++);
      const std::uint32_t len = static_cast<std::uint32_t>(key.size() + value.size());
      const std::size_t at = group.size();
      group.resize(at + 8 + len);
      std::memcpy(&group[at + 8], key.data(), key.size());
      std::memcpy(&group[at + 8 + key.size()], value.data(), value.size());
      const std::uint32_t crc = crc32c(&group[at + 8], len);
      std::memcpy(&group[at], &len, 4);
      std::memcpy(&group[at + 4], &crc, 4);
    }
    if (::write(fd, group.data(), group.size()) != static_cast<ssize_t>(group.size()) ||
        ::fdatasync(fd) != 0) {
      throw std::runtime_error("write segment");
    }
    cpu += cpu_seconds() - before;
  }
  ::close(fd);
  fs::remove_all(dir);
  state.counters["cpu_us_per_event"] = cpu * 1e6 / static_cast<double>(n);
  state.SetItemsProcessed(static_cast<std::int64_t>(n));
}

BENCHMARK(BM_LmdbAppend)->Iterations(500)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SegmentAppend)->Iterations(500)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
