// The event log's LMDB store and its writer thread: frames appended in
// position order, group commits, retention by size and age, gaps for what
// could not be written, and the watermark moved only past what is durable.
#include "event_log.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "fd_guard.hpp"
#include "lmdb_env.hpp"
#include "logging.hpp"
#include "metrics.hpp"
#include "service_error.hpp"
#include "tidemark/ipc_frame.hpp"
#include "tidemark/os_error.hpp"

namespace tidemark::translator {

namespace asio = boost::asio;

namespace {

constexpr std::string_view target = "tidemark_translator::event_log";
constexpr const char* lock_file_name = "tidemark.lock";
constexpr const char* events_db_name = "events";
constexpr const char* gaps_db_name = "gaps";

// An events value: a flags byte, the upstream frame's sequence number as 8
// bytes little-endian, then the frame's wire bytes (length header and JSON).
constexpr std::size_t value_header_size = 9;
constexpr std::uint8_t flag_last_of_frame = 1;

// A gaps value: the last position of the gap as a position key, then the
// reason as one byte.
constexpr std::size_t gap_value_size = event_position_key_size + 1;

// The largest events value, and the space LMDB gives it on its own pages.
constexpr std::uint64_t max_value_bytes =
    value_header_size + ipc::frame_header_size + ipc::MAX_FRAME_BYTES;
constexpr std::uint64_t max_value_footprint = max_value_bytes + (std::uint64_t{64} << 10);

// While idle, the committer still wakes this often to drop events past their
// age and to hand back the map's pages that nobody released.
constexpr std::chrono::milliseconds idle_tick{1000};
// How long the receiver rests between takes while the stream is busy: short
// next to what the bus holds at any plausible rate (at 200,000 events/s a
// millisecond is 200 events of the default 10,000).
constexpr std::chrono::milliseconds busy_rest{1};

// How many bytes of the map's pages that reads went through may stay
// mapped before they are dropped.
constexpr std::uint64_t read_pages_bound = std::uint64_t{8} << 20;

// How many batch limits of sealed batches may wait for the committer before
// the receiver stops taking events from the bus. Past it the disk is slower
// than the stream: the bus then leaves the log behind, which the log records
// as a gap, rather than the log pinning ever more of the bus's events.
constexpr std::uint64_t max_sealed_batches = 4;

// After the last event found at open without the mark of a frame's end, how
// far back the frame's end is looked for: a frame has far fewer events.
constexpr std::size_t last_frame_scan_limit = 100'000;

using clock = std::chrono::steady_clock;

std::int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The position right after `p` and right before it: the bounds of a gap
// between two events.
event_position after(event_position p) {
  if (p.index < std::numeric_limits<std::uint32_t>::max()) return {p.time_us, p.index + 1};
  return {p.time_us + 1, 0};
}
event_position before(event_position p) {
  if (p.index > 0) return {p.time_us, p.index - 1};
  return {p.time_us - 1, std::numeric_limits<std::uint32_t>::max()};
}

std::uint8_t reason_byte(gap_reason reason) {
  switch (reason) {
    case gap_reason::retention:
      return 0;
    case gap_reason::lag:
      return 1;
    case gap_reason::log_write:
      break;
  }
  return 2;
}
gap_reason reason_of(std::uint8_t byte) {
  switch (byte) {
    case 0:
      return gap_reason::retention;
    case 1:
      return gap_reason::lag;
    default:
      return gap_reason::log_write;
  }
}

std::optional<history_gap> decode_gap(const MDB_val& key, const MDB_val& value) {
  const auto from = decode_position_key(lmdb_bytes(key));
  if (!from || value.mv_size != gap_value_size) return std::nullopt;
  const auto bytes = lmdb_bytes(value);
  const auto to = decode_position_key(bytes.first(event_position_key_size));
  if (!to) return std::nullopt;
  return history_gap{*from, *to, reason_of(std::to_integer<std::uint8_t>(bytes.back()))};
}

std::int64_t seq_of(const MDB_val& value) {
  const auto bytes = lmdb_bytes(value);
  std::uint64_t seq = 0;
  for (std::size_t i = 0; i < 8; ++i) seq |= std::to_integer<std::uint64_t>(bytes[1 + i]) << (8 * i);
  return static_cast<std::int64_t>(seq);
}

// Pages of a database in use, branch, leaf and overflow.
std::uint64_t pages_in_use(MDB_txn* txn, MDB_dbi dbi) {
  MDB_stat st{};
  if (mdb_stat(txn, dbi, &st) != 0) return 0;
  return st.ms_branch_pages + st.ms_leaf_pages + st.ms_overflow_pages;
}

// The directory's lock, held while the returned descriptor is open.
result<int, std::string> take_directory_lock(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail("create the directory " + dir.string() + ": " + error_code_text(ec));
  const std::filesystem::path lock_path = dir / lock_file_name;
  fd_guard fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (fd.get() < 0) return fail("open " + lock_path.string() + ": " + os_error_text(errno));
  int rc;
  while ((rc = ::flock(fd.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    if (errno == EWOULDBLOCK) return fail("another process holds the lock on " + lock_path.string());
    return fail("lock " + lock_path.string() + ": " + os_error_text(errno));
  }
  return fd.release();
}

// The directory's lock for an opening log; throws its error.
int lock_for_open(const std::filesystem::path& dir, const std::string& where) {
  auto taken = take_directory_lock(dir);
  if (!taken) throw service_error(where, {std::move(taken).error()});
  return *taken;
}

}  // namespace

// The bound of one group commit in bytes of frames: a sixteenth of the
// retention, between 256 KiB and 4 MiB. The receiver seals a batch early
// once it reaches it, so that the batch being filled and the sealed ones
// waiting for the committer (at most max_sealed_batches of them) pin at
// most about 20 MiB of the bus's events beyond the bus's own budget, and so
// that the pages a commit needs stay small next to the retention. At full
// speed that is still only a few dozen commits a second.
std::uint64_t event_log_batch_limit(std::uint64_t retention_bytes) {
  return std::clamp<std::uint64_t>(retention_bytes / 16, std::uint64_t{256} << 10,
                                   std::uint64_t{4} << 20);
}

// The disk margin above retention_bytes, which is also how far the map (and
// so the data file, which LMDB never lets outgrow it) exceeds the retention:
//   4 batches: the batch being written (appended before the oldest pages it
//     displaces are dropped), and the pages freed by the two commits before,
//     which LMDB reuses only from the commit after next (a reader of the
//     previous snapshot may still be on them), plus one for the free list's
//     own pages and fragmentation; each batch may end with a whole largest
//     frame past its bound;
//   4 MiB: branch pages, the gaps database, the meta pages and the newest
//     event, which retention always keeps (it may be a largest frame).
// A commit takes at most one batch, or several sealed ones together only
// while their sum stays within the bound. For the default 8 GiB that is
// 36 MiB (0.4%); for the smallest retention, 1 MiB, it is 21 MiB. Should the
// file reach the map all the same, a commit first drops the oldest events
// beyond the retention to make room.
std::uint64_t event_log_disk_margin(std::uint64_t retention_bytes) {
  return 4 * (event_log_batch_limit(retention_bytes) + max_value_footprint) +
         (std::uint64_t{4} << 20);
}

result<void, std::string> check_log_directory(const std::filesystem::path& path) {
  auto taken = take_directory_lock(path);
  if (!taken) return fail(std::move(taken).error());
  fd_guard release_at_once(*taken);
  return {};
}

// Two threads of the log's own. The receiver (a coroutine on `io`) takes
// events from the bus into a batch and seals the batch when its interval is
// up or it reaches its bound; the committer writes sealed batches, commits
// and syncs them, applies retention and settles the watermark. So the bus is
// drained while a commit and its sync run. Each piece of the writer's state
// belongs to one of the two; they share only the queue of sealed batches.
struct event_log::state {
  // First, so destroyed last: the receiver's wake-up channel and its
  // coroutine frame belong to it and go before it.
  asio::io_context io{1};

  explicit state(event_log_settings config);

  // What a commit settles once durable: the watermark's count and frame, and
  // the newest position it covers.
  struct settlement {
    std::uint64_t finished = 0;  // events the watermark counts as done
    std::optional<std::int64_t> complete_through;
    std::optional<event_position> newest;       // written, skipped, or in a gap
    std::optional<event_position> newest_held;  // written
    void merge(const settlement& later) {
      finished += later.finished;
      if (later.complete_through) complete_through = later.complete_through;
      if (later.newest) newest = later.newest;
      if (later.newest_held) newest_held = later.newest_held;
    }
  };

  // What was received between two seals.
  struct batch {
    std::vector<EventBus::held> events;  // to write, in position order
    std::vector<history_gap> gaps;       // lost to lag, in order
    std::optional<event_position> first;
    std::uint64_t bytes = 0;
    settlement settles;
    bool final = false;  // the last batch: the receiver has stopped
    bool empty() const noexcept { return settles.finished == 0 && gaps.empty(); }
    // Appends the batch sealed after this one.
    void merge(batch&& later) {
      events.insert(events.end(), std::make_move_iterator(later.events.begin()),
                    std::make_move_iterator(later.events.end()));
      gaps.insert(gaps.end(), later.gaps.begin(), later.gaps.end());
      if (!first) first = later.first;
      bytes += later.bytes;
      settles.merge(later.settles);
      final = later.final;
    }
  };

  // How a write went, for the metrics and the view.
  struct write_outcome {
    std::uint64_t written = 0;
    std::uint64_t bytes_in_use = 0;
    std::optional<event_position> oldest;
    bool committed = false;  // something was written (an empty commit is no sync)
    std::chrono::microseconds commit_time{0};
  };

  result<void, std::string> open_env();
  void load_view();
  int write(const batch& b, const std::optional<history_gap>& gap, std::uint64_t byte_limit,
            write_outcome& out);
  int apply_retention(MDB_txn* txn, std::uint64_t byte_limit, write_outcome& out);
  void make_room(std::uint64_t needed);
  void reopen();

  // The receiver's.
  asio::awaitable<void> run();
  bool take(const EventBus::visit_outcome& outcome);
  void receive(EventBus::held event);
  void lagged(std::uint64_t missed);
  bool drain(bool everything);
  void seal(bool final);
  void arm_timer(asio::steady_timer& timer, clock::time_point due);

  // The committer's.
  void commit_loop();
  void idle();
  void commit(batch& b);
  void committed(const write_outcome& out);
  void write_failed(int rc, const batch& lost);
  void sync_unsynced();
  void settle(const settlement& s);

  event_log_settings settings;
  std::string path_text;
  std::uint64_t batch_limit;
  std::uint64_t map_size;
  std::int64_t retention_us;
  metrics::event_log_metrics& metrics;
  fd_guard lock;

  // Exclusive only to reopen a broken environment; readers share it.
  mutable std::shared_mutex env_mutex;
  lmdb_env_ptr env;
  lmdb_map_range map;  // where env maps its data file

  // Pages of the map that reads noted, dropped together once they add up:
  // one drop, and one flush of the other threads' TLBs, per many reads, and
  // a reader going on through a stretch faults its pages in once.
  mutable std::mutex read_pages_mutex;
  mutable lmdb_map_pages read_pages{lmdb_map_range{}};  // guarded by read_pages_mutex
  MDB_dbi events_dbi = 0;
  MDB_dbi gaps_dbi = 0;
  std::uint64_t page_size = 4096;

  // What other threads ask for.
  mutable std::mutex view_mutex;
  std::optional<event_position> oldest_held;          // guarded by view_mutex
  std::optional<event_position> settled;              // guarded by view_mutex
  std::optional<history_gap> unwritten_gap;           // guarded by view_mutex; written by the writer only

  std::optional<event_position> newest_open;
  std::optional<std::int64_t> last_seq_open;

  // Sealed batches on their way from the receiver to the committer.
  std::mutex queue_mutex;
  std::condition_variable sealed_ready;  // the committer waits on it
  std::condition_variable room;          // the receiver waits on it
  std::deque<batch> sealed;              // guarded by queue_mutex
  std::uint64_t sealed_bytes = 0;        // guarded by queue_mutex; sealed, not yet committed

  // The receiver's own, on its thread.
  std::optional<EventBus::receiver> events;
  std::thread thread;
  bool stopping = false;
  batch current;
  std::optional<event_position> last_seen;
  bool lag_open = false;
  bool warned_out_of_order = false;
  clock::time_point last_seal = clock::now();
  std::optional<clock::time_point> armed_for;
  std::uint64_t timer_generation = 0;

  // The committer's own, on its thread.
  std::shared_ptr<delivery_watermark> watermark;
  std::thread committer;
  std::optional<settlement> unsynced;  // committed, durable at the next sync
  bool in_failure = false;
};

event_log::state::state(event_log_settings config)
    : settings(std::move(config)),
      path_text(settings.path.string()),
      batch_limit(event_log_batch_limit(settings.retention_bytes)),
      map_size(0),
      retention_us(static_cast<std::int64_t>(settings.retention_hours * 3600.0 * 1e6)),
      metrics(metrics::event_log()),
      lock(lock_for_open(settings.path, "open the event log at " + path_text)) {
  const std::uint64_t os_page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  const std::uint64_t wanted = settings.retention_bytes + event_log_disk_margin(settings.retention_bytes);
  map_size = (wanted + os_page - 1) / os_page * os_page;

  if (auto opened = open_env(); !opened) {
    throw service_error("open the event log at " + path_text, {std::move(opened).error()});
  }
  load_view();
}

result<void, std::string> event_log::state::open_env() {
  MDB_env* raw = nullptr;
  int rc = mdb_env_create(&raw);
  if (rc != 0) return fail("create an LMDB environment: " + lmdb_error_text(rc));
  lmdb_env_ptr opened(raw);
  if ((rc = mdb_env_set_maxdbs(raw, 2)) != 0 ||
      (rc = mdb_env_set_mapsize(raw, static_cast<std::size_t>(map_size))) != 0) {
    return fail("configure the LMDB environment: " + lmdb_error_text(rc));
  }
  // Read transactions are short and may start on any thread; each commit
  // syncs the data once, and its meta page goes to disk with the next sync.
  rc = mdb_env_open(raw, path_text.c_str(), MDB_NOTLS | MDB_NOMETASYNC, 0644);
  if (rc != 0) return fail("open the LMDB environment: " + lmdb_error_text(rc));
  // Reader slots left by a process that died; ours is the only process on
  // the directory now.
  int dead = 0;
  (void)mdb_reader_check(raw, &dead);
  {
    lmdb_txn txn;
    if ((rc = txn.begin(raw, 0)) != 0 ||
        (rc = mdb_dbi_open(txn.get(), events_db_name, MDB_CREATE, &events_dbi)) != 0 ||
        (rc = mdb_dbi_open(txn.get(), gaps_db_name, MDB_CREATE, &gaps_dbi)) != 0 ||
        (rc = txn.commit()) != 0) {
      return fail("open the log's databases: " + lmdb_error_text(rc));
    }
  }
  MDB_stat st{};
  if (mdb_env_stat(raw, &st) == 0 && st.ms_psize > 0) page_size = st.ms_psize;
  map = find_lmdb_map(raw);
  {
    std::lock_guard pages(read_pages_mutex);
    read_pages.forget(map);
  }
  env = std::move(opened);
  return {};
}

// Reads what the log holds: the oldest and newest positions, the newest gap,
// and the newest frame held whole.
void event_log::state::load_view() {
  lmdb_txn txn;
  int rc = txn.begin(env.get(), MDB_RDONLY);
  if (rc != 0) throw service_error("open the event log at " + path_text, {"read the log: " + lmdb_error_text(rc)});
  std::optional<event_position> first, last, gap_end;
  std::optional<std::int64_t> last_seq;
  {
    lmdb_cursor c;
    MDB_val k{}, v{};
    if (c.open(txn.get(), events_dbi) == 0) {
      if (c.get(k, v, MDB_FIRST) == 0) first = decode_position_key(lmdb_bytes(k));
      if (c.get(k, v, MDB_LAST) == 0) {
        last = decode_position_key(lmdb_bytes(k));
        for (std::size_t n = 0; n < last_frame_scan_limit; ++n) {
          if (v.mv_size >= value_header_size &&
              (std::to_integer<std::uint8_t>(lmdb_bytes(v)[0]) & flag_last_of_frame) != 0 &&
              seq_of(v) >= 0) {
            last_seq = seq_of(v);
            break;
          }
          if (c.get(k, v, MDB_PREV) != 0) break;
        }
      }
    }
    lmdb_cursor g;
    if (g.open(txn.get(), gaps_dbi) == 0 && g.get(k, v, MDB_LAST) == 0) {
      if (const auto gap = decode_gap(k, v)) gap_end = gap->to;
    }
  }
  std::optional<event_position> newest = last;
  if (gap_end && (!newest || *gap_end > *newest)) newest = gap_end;
  newest_open = newest;
  last_seq_open = last_seq;
  last_seen = newest;
  {
    std::lock_guard view(view_mutex);
    oldest_held = first;
    if (newest && (!settled || *newest > *settled)) settled = newest;
  }
  metrics.bytes.set(static_cast<std::int64_t>(
      (pages_in_use(txn.get(), events_dbi) + pages_in_use(txn.get(), gaps_dbi)) * page_size));
  if (first) metrics.oldest_time_us.set(first->time_us);
  if (last) metrics.newest_time_us.set(last->time_us);
}

// Drops the oldest events while the events' pages exceed `byte_limit` or the
// oldest is past its age, always keeping the newest (its position numbers
// the next start's events), then the gaps that end before what is left.
int event_log::state::apply_retention(MDB_txn* txn, std::uint64_t byte_limit, write_outcome& out) {
  const std::int64_t cutoff = now_us() - retention_us;
  MDB_val k{}, v{};
  int rc;
  {
    // The walk reads the oldest pages through the map; they go back once
    // it is done.
    lmdb_map_pages touched(map);
    lmdb_cursor c;
    if ((rc = c.open(txn, events_dbi)) != 0) return rc;
    for (;;) {
      rc = c.get(k, v, MDB_FIRST);
      if (rc == MDB_NOTFOUND) {
        out.oldest.reset();
        break;
      }
      if (rc != 0) return rc;
      const auto pos = decode_position_key(lmdb_bytes(k));
      MDB_stat st{};
      if ((rc = mdb_stat(txn, events_dbi, &st)) != 0) return rc;
      const std::uint64_t pages = st.ms_branch_pages + st.ms_leaf_pages + st.ms_overflow_pages;
      const bool too_big = pages * page_size > byte_limit;
      const bool too_old = !pos || pos->time_us < cutoff;
      if (st.ms_entries <= 1 || (!too_big && !too_old)) {
        out.oldest = pos;
        break;
      }
      touched.note(k);
      touched.note(v);
      if ((rc = mdb_cursor_del(c.handle(), 0)) != 0) return rc;
      out.committed = true;
    }
  }
  if (!out.oldest) return 0;
  lmdb_cursor g;
  if ((rc = g.open(txn, gaps_dbi)) != 0) return rc;
  while ((rc = g.get(k, v, MDB_FIRST)) == 0) {
    const auto gap = decode_gap(k, v);
    if (gap && gap->to >= *out.oldest) break;
    if ((rc = mdb_cursor_del(g.handle(), 0)) != 0) return rc;
    out.committed = true;
  }
  return rc == MDB_NOTFOUND ? 0 : rc;
}

// One transaction: the gap left by failed writes, the batch's lag gaps and
// events, then retention down to `byte_limit`. Commits only when something
// changed, since LMDB syncs nothing for an empty commit.
int event_log::state::write(const batch& b, const std::optional<history_gap>& gap,
                            std::uint64_t byte_limit, write_outcome& out) {
  lmdb_txn txn;
  int rc = txn.begin(env.get(), 0);
  if (rc != 0) return rc;
  const auto put_gap = [&](const history_gap& g) {
    const auto key = encode_position_key(g.from);
    std::array<std::byte, gap_value_size> value{};
    const auto to = encode_position_key(g.to);
    std::copy(to.begin(), to.end(), value.begin());
    value.back() = std::byte{reason_byte(g.reason)};
    MDB_val k = lmdb_val(key);
    MDB_val v = lmdb_val(value);
    return mdb_put(txn.get(), gaps_dbi, &k, &v, 0);
  };
  if (gap && (rc = put_gap(*gap)) != 0) return rc;
  for (const history_gap& g : b.gaps) {
    if ((rc = put_gap(g)) != 0) return rc;
  }
  out.committed = gap.has_value() || !b.gaps.empty();
  for (const EventBus::held& event : b.events) {
    const auto key = encode_position_key(event->position());
    const std::string_view wire = event->wire();
    MDB_val k = lmdb_val(key);
    MDB_val v{value_header_size + wire.size(), nullptr};
    // Positions only grow, so every key goes at the end of the tree: LMDB
    // then fills pages whole instead of splitting them.
    if ((rc = mdb_put(txn.get(), events_dbi, &k, &v, MDB_APPEND | MDB_RESERVE)) != 0) return rc;
    auto* out_bytes = static_cast<unsigned char*>(v.mv_data);
    out_bytes[0] = event->last_of_frame() ? flag_last_of_frame : 0;
    const auto seq = static_cast<std::uint64_t>(event->seq());
    for (std::size_t i = 0; i < 8; ++i) out_bytes[1 + i] = static_cast<unsigned char>(seq >> (8 * i));
    std::memcpy(out_bytes + value_header_size, wire.data(), wire.size());
    ++out.written;
    out.committed = true;
  }
  if ((rc = apply_retention(txn.get(), byte_limit, out)) != 0) return rc;
  out.bytes_in_use =
      (pages_in_use(txn.get(), events_dbi) + pages_in_use(txn.get(), gaps_dbi)) * page_size;
  if (!out.committed) return 0;
  // Readers learn what retention drops before a snapshot can lack it: a
  // replay whose position is gone then sends a gap rather than skip it.
  if (out.oldest) {
    std::lock_guard view(view_mutex);
    if (!oldest_held || *oldest_held < *out.oldest) oldest_held = out.oldest;
  }
  const auto start = clock::now();
  rc = txn.commit();
  out.commit_time = std::chrono::duration_cast<std::chrono::microseconds>(clock::now() - start);
  if (rc != 0) out.committed = false;
  return rc;
}

// The map is full: pages freed by a commit are reused only from the commit
// after next, so two commits that drop the oldest events beyond the
// retention come first. Stale reader slots pin pages too, so they go.
void event_log::state::make_room(std::uint64_t needed) {
  int dead = 0;
  (void)mdb_reader_check(env.get(), &dead);
  const std::uint64_t limit =
      settings.retention_bytes > needed ? settings.retention_bytes - needed : 0;
  for (int i = 0; i < 2; ++i) {
    write_outcome out;
    if (write(batch{}, std::nullopt, limit, out) != 0) return;
    if (out.committed) committed(out);
  }
}

// After MDB_PANIC the environment takes no transaction until it is opened
// again; readers wait for the few steps this takes.
// Without success the writer goes on counting its batches as lost and tries
// again with the next.
void event_log::state::reopen() {
  std::unique_lock exclusive(env_mutex);
  env.reset();
  map = {};
  {
    std::lock_guard pages(read_pages_mutex);
    read_pages.forget(map);
  }
  (void)open_env();
}

void event_log::state::settle(const settlement& s) {
  if (watermark) {
    if (s.finished > 0) watermark->sink_finished(s.finished);
    if (s.complete_through) watermark->advance_to(*s.complete_through);
  }
  if (s.newest_held) metrics.newest_time_us.set(s.newest_held->time_us);
  if (s.newest) {
    std::lock_guard view(view_mutex);
    if (!settled || *s.newest > *settled) settled = s.newest;
  }
}

// A commit made everything before it durable: its sync wrote the previous
// commit's meta page too. Its own meta page waits for the next sync.
void event_log::state::committed(const write_outcome& out) {
  metrics.syncs.inc();
  metrics.sync_microseconds.add(static_cast<std::uint64_t>(out.commit_time.count()));
  metrics.bytes.set(static_cast<std::int64_t>(out.bytes_in_use));
  if (out.oldest) metrics.oldest_time_us.set(out.oldest->time_us);
  {
    std::lock_guard view(view_mutex);
    oldest_held = out.oldest;
  }
  if (unsynced) {
    settle(*unsynced);
    unsynced.reset();
  }
}

void event_log::state::sync_unsynced() {
  if (!unsynced) return;
  const int rc = env ? mdb_env_sync(env.get(), 1) : MDB_PANIC;
  if (rc != 0) {
    metrics.write_errors.inc();
    if (!in_failure) {
      in_failure = true;
      log_error(target, "event log write failed",
                {display_field("path", path_text), display_field("err", lmdb_error_text(rc))});
    }
  }
  // Settled even when the sync failed: the events are in the log as far as
  // anyone can tell, and holding the watermark until the disk recovers
  // would hold the cursor file with it.
  settle(*unsynced);
  unsynced.reset();
}

// The batch is lost: it becomes part of the gap that is written once writes
// succeed again, and the watermark moves past it, so the cursor file is not
// held back while the disk refuses writes.
void event_log::state::write_failed(int rc, const batch& lost) {
  metrics.write_errors.inc();
  metrics.events_lost.add(lost.events.size());
  if (!in_failure) {
    in_failure = true;
    log_error(target, "event log write failed",
              {display_field("path", path_text), display_field("err", lmdb_error_text(rc))});
  }
  // Settle in bus order: the commit before goes first. The sync that makes
  // it durable may fail too; it is settled anyway, as in sync_unsynced.
  if (unsynced) {
    if (env) (void)mdb_env_sync(env.get(), 1);
    settle(*unsynced);
    unsynced.reset();
  }
  if (lost.first && lost.settles.newest) {
    std::lock_guard view(view_mutex);
    history_gap gap =
        unwritten_gap.value_or(history_gap{*lost.first, *lost.settles.newest, gap_reason::log_write});
    gap.from = std::min(gap.from, *lost.first);
    gap.to = std::max(gap.to, *lost.settles.newest);
    unwritten_gap = gap;
  }
  settle(lost.settles);
}

void event_log::state::commit(batch& b) {
  std::optional<history_gap> gap;
  {
    std::lock_guard view(view_mutex);
    gap = unwritten_gap;
  }
  const bool has_writes = !b.events.empty() || !b.gaps.empty() || (gap && b.final);
  if (!has_writes) {
    // Only skipped or missed events: they settle with the commit before.
    if (unsynced) {
      unsynced->merge(b.settles);
    } else {
      settle(b.settles);
    }
    return;
  }
  if (!env) reopen();
  write_outcome out;
  int rc = env ? write(b, gap, settings.retention_bytes, out) : MDB_PANIC;
  if (rc == MDB_MAP_FULL) {
    make_room(b.bytes + (gap ? 1 : 0));
    out = write_outcome{};
    rc = write(b, gap, settings.retention_bytes, out);
  }
  if (rc != 0) {
    write_failed(rc, b);
    if (rc == MDB_PANIC) reopen();
    return;
  }
  metrics.events_appended.add(out.written);
  if (out.committed) committed(out);
  if (gap) {
    if (in_failure) {
      log_info(target, "event log writes resumed",
               {display_field("path", path_text), int_field("from", gap->from.time_us),
                int_field("to", gap->to.time_us)});
    }
    std::lock_guard view(view_mutex);
    unwritten_gap.reset();
  }
  in_failure = false;
  if (unsynced) {
    unsynced->merge(b.settles);
  } else {
    unsynced = b.settles;
  }
}

void event_log::state::receive(EventBus::held event) {
  const event_frame& frame = *event;
  const event_position p = frame.position();
  current.settles.finished += 1;
  if (frame.last_of_frame()) current.settles.complete_through = frame.seq();
  if (last_seen && p <= *last_seen) {
    // Keys only grow; an event that does not is left out rather than put
    // where it would reorder the log.
    if (!warned_out_of_order) {
      warned_out_of_order = true;
      log_warn(target, "event log skipped an event not after the newest it holds",
               {int_field("time_us", p.time_us), uint_field("index", p.index),
                int_field("newest_time_us", last_seen->time_us)});
    }
    return;
  }
  if (lag_open) {
    lag_open = false;
    const event_position from = last_seen ? after(*last_seen) : event_position{};
    const event_position to = before(p);
    if (from <= to) {
      current.gaps.push_back({from, to, gap_reason::log_write});
      if (!current.first) current.first = from;
    }
  }
  if (!current.first) current.first = p;
  last_seen = p;
  current.settles.newest = p;
  if (frame.too_large()) return;
  current.bytes += frame.wire().size();
  current.settles.newest_held = p;
  current.events.push_back(std::move(event));
}

// The bus dropped events before the log took them: they are lost to the log.
// The gap is closed by the next event received, whose position bounds it.
void event_log::state::lagged(std::uint64_t missed) {
  current.settles.finished += missed;
  metrics.events_lost.add(missed);
  lag_open = true;
  // A log that cannot keep up may lag at every receive: limited.
  log_warn_limited(target, "event log fell behind the event bus; the missed events are recorded as a gap",
           {uint_field("missed", missed)});
}

// False once the bus is closed.
bool event_log::state::take(const EventBus::visit_outcome& outcome) {
  if (const auto* lag = std::get_if<bus_lagged>(&outcome)) lagged(lag->missed);
  return !std::holds_alternative<bus_closed>(outcome);
}

// Takes what the bus holds already, up to a batch's bound (or all of it,
// sealing at each bound). False once the bus is closed.
bool event_log::state::drain(bool everything) {
  for (;;) {
    if (current.bytes >= batch_limit) {
      if (!everything) return true;
      seal(false);
    }
    const auto more = events->try_receive_in_place([this](EventBus::held e) { receive(std::move(e)); });
    if (!more) return true;
    if (!take(*more)) return false;
  }
}

// Hands the batch to the committer, then, while too much waits for it,
// stops taking events: they stay in the bus, which may so leave the log
// behind (a gap, as the disk cannot keep up with the stream).
void event_log::state::seal(bool final) {
  last_seal = clock::now();
  current.final = final;
  std::unique_lock queue(queue_mutex);
  sealed_bytes += current.bytes;
  sealed.push_back(std::exchange(current, batch{}));
  sealed_ready.notify_one();
  if (final) return;
  room.wait(queue, [this] { return sealed_bytes < max_sealed_batches * batch_limit; });
}

void event_log::state::arm_timer(asio::steady_timer& timer, clock::time_point due) {
  if (armed_for == due) return;
  armed_for = due;
  timer.expires_at(due);
  // A wait cancelled by re-arming may complete as expired all the same; the
  // generation tells it from the current one.
  timer.async_wait([this, generation = ++timer_generation](const boost::system::error_code& ec) {
    if (!ec && generation == timer_generation) events->interrupt();
  });
}

// A batch is sealed at most once an interval, unless it reaches its bound
// first. The clock is read after every receive too: a bus that always has
// more would never let the timer's interruption through.
asio::awaitable<void> event_log::state::run() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  asio::steady_timer rest(co_await asio::this_coro::executor);
  const auto interval = std::chrono::milliseconds(settings.sync_interval_ms);
  bool open = true;
  while (open && !stopping) {
    const auto due = last_seal + interval;
    if (!current.empty()) arm_timer(timer, due);
    const auto outcome =
        co_await events->receive_in_place_or_interrupt([this](EventBus::held e) { receive(std::move(e)); });
    if (outcome) open = take(*outcome) && drain(false);
    if (current.bytes >= batch_limit || (!current.empty() && clock::now() >= due)) seal(false);
    // The stream is busy: rest a moment before taking more. A receive that
    // finds the bus empty asks the next publish to wake this thread, which
    // on a busy stream is a wake-up through the kernel for every burst the
    // upstream publishes; after the rest, the bus holds a lot to take in
    // one go instead, and no publish wakes anyone.
    if (outcome && open && !stopping) {
      rest.expires_after(busy_rest);
      co_await rest.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
  timer.cancel();
  if (open) drain(true);
}

// Commits each sealed batch as it comes, together with the others waiting
// behind it while they fit in one batch's bound, so that a commit slower
// than the interval is followed by one that catches up. Between batches:
// the sync a commit's meta page waits for, and the idle work.
void event_log::state::commit_loop() {
  const auto interval = std::chrono::milliseconds(settings.sync_interval_ms);
  auto last_commit = clock::now();
  auto last_idle = clock::now();
  auto last_sweep = clock::now();
  // What reads and retention did not hand back of the map (branch pages,
  // the free list's, the pages the writer's commits read) goes now and then.
  const auto sweep = [&] {
    if (clock::now() - last_sweep < idle_tick) return;
    last_sweep = clock::now();
    lmdb_map_pages::release_all(map);
  };
  std::unique_lock queue(queue_mutex);
  for (;;) {
    if (!sealed.empty()) {
      batch b = std::move(sealed.front());
      sealed.pop_front();
      while (!b.final && !sealed.empty() && b.bytes + sealed.front().bytes <= batch_limit) {
        b.merge(std::move(sealed.front()));
        sealed.pop_front();
      }
      queue.unlock();
      commit(b);
      if (b.final) sync_unsynced();
      const std::uint64_t done = b.bytes;
      const bool final = b.final;
      b = batch{};  // the frames go back to the bus before the receiver is let on
      last_commit = clock::now();
      sweep();
      queue.lock();
      sealed_bytes -= done;
      room.notify_one();
      if (final) return;
      continue;
    }
    const auto due =
        unsynced ? last_commit + interval : last_idle + std::max<clock::duration>(interval, idle_tick);
    if (sealed_ready.wait_until(queue, due, [this] { return !sealed.empty(); })) continue;
    queue.unlock();
    if (unsynced) {
      sync_unsynced();
    } else {
      idle();
      last_idle = clock::now();
    }
    sweep();
    queue.lock();
  }
}

// Nothing to commit: events past their age go even so.
void event_log::state::idle() {
  if (!env) return;
  std::optional<event_position> oldest;
  {
    std::lock_guard view(view_mutex);
    oldest = oldest_held;
  }
  if (oldest && oldest->time_us < now_us() - retention_us) {
    write_outcome out;
    if (write(batch{}, std::nullopt, settings.retention_bytes, out) == 0 && out.committed) {
      committed(out);
    }
  }
}

event_log::event_log(event_log_settings settings)
    : state_(std::make_unique<state>(std::move(settings))) {}

event_log::~event_log() {
  stop();
}

std::optional<event_position> event_log::newest_at_open() const {
  return state_->newest_open;
}

std::optional<std::int64_t> event_log::last_seq_at_open() const {
  return state_->last_seq_open;
}

void event_log::start(EventBus::receiver events, std::shared_ptr<delivery_watermark> watermark) {
  state* s = state_.get();
  if (s->thread.joinable()) throw std::logic_error("the event log was started twice");
  s->events.emplace(std::move(events));
  s->watermark = std::move(watermark);
  s->last_seal = clock::now();
  asio::co_spawn(s->io, s->run(), [](std::exception_ptr failure) {
    if (failure) {
      log_error(target, "event log stopped", {display_field("err", exception_text(failure))});
    }
  });
  s->committer = std::thread([s] { s->commit_loop(); });
  // The last batch, sealed however the receiver ended, lets the committer
  // finish: what it holds is committed and synced.
  s->thread = std::thread([s] {
    s->io.run();
    s->seal(true);
  });
}

void event_log::stop() {
  state* s = state_.get();
  if (!s->thread.joinable()) return;
  asio::post(s->io, [s] {
    s->stopping = true;
    s->events->interrupt();
  });
  s->thread.join();
  s->committer.join();
}

std::optional<event_position> event_log::oldest() const {
  std::lock_guard view(state_->view_mutex);
  return state_->oldest_held;
}

std::optional<event_position> event_log::settled_through() const {
  std::lock_guard view(state_->view_mutex);
  return state_->settled;
}

result<history_batch, std::string> event_log::read(event_position from,
                                                   std::optional<event_position> until,
                                                   std::size_t max_events,
                                                   std::size_t max_bytes) const {
  const state& s = *state_;
  history_batch out;
  // The unwritten gap is read before the snapshot: once the writer has put
  // it in the log and dropped it here, a snapshot taken after holds it.
  std::optional<history_gap> unwritten;
  {
    std::lock_guard view(s.view_mutex);
    unwritten = s.unwritten_gap;
  }
  std::shared_lock shared(s.env_mutex);
  if (!s.env) return fail(std::string("read the event log: the log is being reopened"));
  lmdb_txn txn;
  int rc = txn.begin(s.env.get(), MDB_RDONLY);
  if (rc != 0) return fail("read the event log: " + lmdb_error_text(rc));

  max_events = std::max<std::size_t>(max_events, 1);
  // Pages the frames were copied from go back once read, so that a session
  // replaying the whole log does not make it all resident in this process.
  lmdb_map_pages pages(s.map);
  std::optional<event_position> stopped_at;  // the first entry left for the next read
  std::size_t bytes = 0;
  MDB_val k{}, v{};
  {
    lmdb_cursor c;
    if ((rc = c.open(txn.get(), s.events_dbi)) != 0) {
      return fail("read the event log: " + lmdb_error_text(rc));
    }
    const auto start = encode_position_key(from);
    k = lmdb_val(start);
    for (rc = c.get(k, v, MDB_SET_RANGE); rc == 0; rc = c.get(k, v, MDB_NEXT)) {
      // Noted before anything is copied: the entry a read stops at was
      // read from the map too.
      pages.note(k);
      pages.note(v);
      const auto pos = decode_position_key(lmdb_bytes(k));
      if (!pos || v.mv_size < value_header_size) {
        return fail(std::string("read the event log: an entry is malformed"));
      }
      if (until && *pos >= *until) break;
      const std::size_t size = v.mv_size - value_header_size;
      if (out.entries.size() >= max_events || (!out.entries.empty() && bytes + size > max_bytes)) {
        stopped_at = pos;
        break;
      }
      bytes += size;
      out.entries.push_back({*pos, std::string(lmdb_text(v).substr(value_header_size))});
    }
    if (rc != 0 && rc != MDB_NOTFOUND) return fail("read the event log: " + lmdb_error_text(rc));
  }
  {
    std::lock_guard pending(s.read_pages_mutex);
    s.read_pages.absorb(pages);
    if (s.read_pages.noted_bytes() >= read_pages_bound) s.read_pages.release();
  }
  out.complete = !stopped_at;
  const std::optional<event_position> end = stopped_at ? stopped_at : until;
  const auto in_stretch = [&](const history_gap& g) {
    return g.to >= from && (!end || g.from < *end);
  };
  {
    lmdb_cursor g;
    if ((rc = g.open(txn.get(), s.gaps_dbi)) != 0) {
      return fail("read the event log: " + lmdb_error_text(rc));
    }
    // The gap that begins before `from` may reach into the stretch.
    const auto start = encode_position_key(from);
    k = lmdb_val(start);
    rc = g.get(k, v, MDB_SET_RANGE);
    if (rc == 0) {
      rc = g.get(k, v, MDB_PREV);
      if (rc == MDB_NOTFOUND) rc = g.get(k, v, MDB_FIRST);
    } else if (rc == MDB_NOTFOUND) {
      rc = g.get(k, v, MDB_LAST);
    }
    for (; rc == 0; rc = g.get(k, v, MDB_NEXT)) {
      const auto gap = decode_gap(k, v);
      if (!gap) return fail(std::string("read the event log: a gap record is malformed"));
      if (end && gap->from >= *end) break;
      if (in_stretch(*gap)) out.gaps.push_back(*gap);
    }
    if (rc != 0 && rc != MDB_NOTFOUND) return fail("read the event log: " + lmdb_error_text(rc));
  }
  if (unwritten && in_stretch(*unwritten) &&
      std::none_of(out.gaps.begin(), out.gaps.end(),
                   [&](const history_gap& g) { return g.from == unwritten->from; })) {
    out.gaps.push_back(*unwritten);
    std::sort(out.gaps.begin(), out.gaps.end(),
              [](const history_gap& a, const history_gap& b) { return a.from < b.from; });
  }
  return out;
}

}  // namespace tidemark::translator
