// The event log on a real LMDB in a temporary directory, fed through a real
// event bus: what it holds and reads back, what it keeps after a reopen and
// after a SIGKILL, retention by size and age, the directory lock, the
// watermark, what a lag or a failed write leaves behind, receiving while
// commits wait, and the map's pages a read leaves resident.
#include "event_log.hpp"

#include <gtest/gtest.h>
#include <lmdb.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "delivery_watermark.hpp"
#include "event_bus.hpp"
#include "logging.hpp"
#include "metrics.hpp"
#include "service_error.hpp"
#include "support/temp_dir.hpp"
#include "tidemark/ipc_frame.hpp"
#include "tidemark/stream_event.hpp"

namespace tidemark::translator {
void PrintTo(const event_position& p, std::ostream* out) {
  *out << "(" << p.time_us << ", " << p.index << ")";
}

namespace {

using testing::temp_dir;
using namespace std::chrono_literals;


template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

// The next position in the same upstream message.
event_position after_position(event_position p) {
  return {p.time_us, p.index + 1};
}

std::int64_t wall_now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Recent, so that the default age limit keeps the tests' events.
const std::int64_t base_time_us = wall_now_us();

// One event's frame: its upstream message's time, its index there, the
// frame's seq, and a record of about `record_bytes`.
event_frame frame_of(event_position p, std::int64_t seq, bool last, std::size_t record_bytes = 40) {
  ipc::StreamEvent ev;
  ev.did = "did:plc:eventlog";
  ev.time_us = p.time_us;
  ev.kind = ipc::EventKind::Commit;
  ev.commit = ipc::EventCommit{
      .rev = "r" + std::to_string(seq),
      .operation = ipc::CommitOperation::Create,
      .collection = "app.test.post",
      .rkey = std::to_string(p.time_us) + "-" + std::to_string(p.index),
      .cid = "bafy",
      .record = ipc::record_json::from_canonical_text("\"" + std::string(record_bytes, 'x') + "\"")};
  auto frame = event_frame::of(ev);
  if (!frame) throw std::runtime_error(frame.error());
  frame->set_origin(seq, p.index);
  if (last) frame->mark_last_of_frame();
  return std::move(*frame);
}

// An upstream frame `seq` of `events` events, at time base + seq.
std::vector<event_frame> message(std::int64_t seq, std::uint32_t events,
                                 std::size_t record_bytes = 40, std::int64_t time_us = 0) {
  std::vector<event_frame> out;
  const std::int64_t t = time_us != 0 ? time_us : base_time_us + seq;
  for (std::uint32_t i = 0; i < events; ++i) {
    out.push_back(frame_of({t, i}, seq, i + 1 == events, record_bytes));
  }
  return out;
}

event_log_settings settings_for(const std::filesystem::path& dir) {
  event_log_settings s;
  s.path = dir;
  s.retention_bytes = std::uint64_t{64} << 20;
  s.sync_interval_ms = 5;
  return s;
}

// A bus, a log receiving from it and a watermark, with the publishing side's
// counting of the watermark.
struct fed_log {
  explicit fed_log(const event_log_settings& settings, std::size_t bus_capacity = 1 << 16)
      : log(settings) {
    auto [tx, rx] = EventBus::create(bus_capacity);
    sender.emplace(std::move(tx));
    log.start(std::move(rx), watermark);
  }

  // Publishes in one step, as the upstream publishes a burst; returns the
  // last position.
  event_position publish(std::vector<event_frame> frames) {
    const event_position last = frames.back().position();
    watermark->published(frames.size());
    sender->publish_all(std::span(frames));
    return last;
  }

  bool settles(event_position p) {
    return eventually([&] {
      const auto s = log.settled_through();
      return s && *s >= p;
    });
  }

  std::shared_ptr<delivery_watermark> watermark = std::make_shared<delivery_watermark>();
  event_log log;
  std::optional<EventBus::sender> sender;
};

history_batch read_all(const event_log& log, event_position from = {}) {
  auto batch = log.read(from, std::nullopt, 1'000'000, std::size_t{1} << 30);
  if (!batch) throw std::runtime_error(batch.error());
  return std::move(*batch);
}

std::vector<event_position> positions(const history_batch& b) {
  std::vector<event_position> out;
  for (const auto& e : b.entries) out.push_back(e.position);
  return out;
}

TEST(EventLog, HoldsWhatTheBusCarriesByteForByteAndReadsItInStretches) {
  temp_dir dir;
  fed_log fed(settings_for(dir.path()));
  std::vector<event_frame> published;
  for (std::int64_t seq = 1; seq <= 4; ++seq) {
    auto frames = message(seq, static_cast<std::uint32_t>(seq), 30 * static_cast<std::size_t>(seq));
    published.insert(published.end(), frames.begin(), frames.end());
    fed.publish(std::move(frames));
  }
  // Too large for a frame: no socket carries it, so the log holds nothing
  // of it, but settles past it.
  auto huge = message(5, 1, ipc::MAX_FRAME_BYTES + 1);
  ASSERT_TRUE(huge[0].too_large());
  const event_position last = fed.publish(std::move(huge));
  ASSERT_TRUE(fed.settles(last));

  const history_batch all = read_all(fed.log);
  ASSERT_EQ(all.entries.size(), published.size());
  for (std::size_t i = 0; i < published.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(all.entries[i].position, published[i].position());
    EXPECT_EQ(all.entries[i].frame, published[i].wire());
  }
  EXPECT_TRUE(all.complete);
  EXPECT_TRUE(all.gaps.empty());
  EXPECT_EQ(fed.log.oldest(), published.front().position());

  const auto at = [&](std::size_t i) { return published[i].position(); };
  struct row {
    const char* name;
    event_position from;
    std::optional<event_position> until;
    std::size_t max_events, max_bytes;
    std::vector<event_position> expected;
    bool complete;
  };
  const row rows[] = {
      {"an event limit", at(0), std::nullopt, 3, 1 << 20, {at(0), at(1), at(2)}, false},
      {"from a position between two events", {base_time_us + 2, 5}, std::nullopt, 2, 1 << 20,
       {at(3), at(4)}, false},
      {"a byte limit below one event still gives one", at(4), std::nullopt, 100, 1,
       {at(4)}, false},
      {"until is excluded", at(6), at(9), 100, 1 << 20, {at(6), at(7), at(8)}, true},
      {"the end of what is held", at(8), std::nullopt, 100, 1 << 20, {at(8), at(9)}, true},
      {"past the newest", {base_time_us + 99, 0}, std::nullopt, 100, 1 << 20, {}, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const auto batch = fed.log.read(r.from, r.until, r.max_events, r.max_bytes);
    ASSERT_TRUE(batch) << batch.error();
    EXPECT_EQ(positions(*batch), r.expected);
    EXPECT_EQ(batch->complete, r.complete);
  }
}

TEST(EventLog, ReopenedKnowsItsNewestPositionAndTheLastFrameItHoldsWhole) {
  temp_dir dir;
  event_position newest;
  {
    fed_log fed(settings_for(dir.path()));
    fed.publish(message(7, 3));
    // Frame 8's last event never came: the log holds the frame only in part.
    auto partial = message(8, 2);
    partial.pop_back();
    newest = fed.publish(std::move(partial));
    ASSERT_TRUE(fed.settles(newest));
    fed.log.stop();
    fed.log.stop();  // idempotent
  }
  event_log reopened(settings_for(dir.path()));
  EXPECT_EQ(reopened.newest_at_open(), newest);
  EXPECT_EQ(reopened.last_seq_at_open(), 7);
  EXPECT_EQ(reopened.oldest(), (event_position{base_time_us + 7, 0}));
  EXPECT_EQ(reopened.settled_through(), newest);
  EXPECT_EQ(read_all(reopened).entries.size(), 4u);

  temp_dir empty;
  event_log fresh(settings_for(empty.path()));
  EXPECT_EQ(fresh.newest_at_open(), std::nullopt);
  EXPECT_EQ(fresh.last_seq_at_open(), std::nullopt);
  EXPECT_EQ(fresh.oldest(), std::nullopt);
  EXPECT_EQ(fresh.settled_through(), std::nullopt);
}

// The watermark reaches a frame, or a quiet frame after it, only once the
// log has committed the frame's events: with a commit interval of a minute,
// only stop()'s final commit does.
TEST(EventLog, MovesTheWatermarkOnlyOnceTheFrameIsCommitted) {
  temp_dir dir;
  auto settings = settings_for(dir.path());
  settings.sync_interval_ms = 60'000;
  {
    fed_log fed(settings);
    fed.publish(message(1, 1));
    const event_position last = fed.publish(message(2, 2));
    fed.watermark->published_nothing(3, 0);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(fed.watermark->value(), std::nullopt);
    EXPECT_EQ(fed.log.settled_through(), std::nullopt);
    EXPECT_TRUE(read_all(fed.log).entries.empty());
    fed.log.stop();
    EXPECT_EQ(fed.watermark->value(), 3);
    EXPECT_EQ(fed.log.settled_through(), last);
    EXPECT_EQ(read_all(fed.log).entries.size(), 3u);
  }
  // With a short interval the quiet frame settles without a stop.
  temp_dir other;
  fed_log fed(settings_for(other.path()));
  fed.publish(message(10, 2));
  fed.watermark->published_nothing(11, 0);
  EXPECT_TRUE(eventually([&] { return fed.watermark->value() == 11; }));
}

TEST(EventLog, ASecondOpenerOfTheDirectoryIsRefused) {
  temp_dir dir;
  const std::string lock_path = (dir / "log" / "tidemark.lock").string();
  const std::string held = "another process holds the lock on " + lock_path;
  {
    event_log first(settings_for(dir / "log"));
    try {
      event_log second(settings_for(dir / "log"));
      ADD_FAILURE() << "a second log opened";
    } catch (const service_error& e) {
      EXPECT_EQ(e.message(), "open the event log at " + (dir / "log").string());
      EXPECT_EQ(e.causes(), std::vector<std::string>{held});
    }
    const auto checked = check_log_directory(dir / "log");
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), held);

    // Another process is refused just the same.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(check_log_directory(dir / "log") ? 0 : 3);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
  }
  EXPECT_TRUE(check_log_directory(dir / "log"));
  EXPECT_NO_THROW(event_log again(settings_for(dir / "log")));

  testing::write_file(dir / "file", "x");
  const auto under_file = check_log_directory(dir / "file" / "log");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().rfind("create the directory " + (dir / "file" / "log").string() + ": ", 0),
            0u)
      << under_file.error();
  EXPECT_TRUE(check_log_directory(dir / "new" / "deeper"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "new" / "deeper"));
}

TEST(EventLog, RetentionBySizeKeepsTheFileWithinTheLimitPlusTheMargin) {
  temp_dir dir;
  auto settings = settings_for(dir.path());
  settings.retention_bytes = std::uint64_t{2} << 20;
  const std::uint64_t bound = settings.retention_bytes + event_log_disk_margin(settings.retention_bytes);
  fed_log fed(settings);
  const auto data = dir / "data.mdb";
  std::uint64_t written = 0, peak = 0;
  std::int64_t seq = 0;
  // Sizes from a few hundred bytes to overflow pages of several pages.
  const std::size_t sizes[] = {300, 900, 2500, 7000, 300, 40'000, 600, 150'000};
  while (written < (std::uint64_t{48} << 20)) {
    std::vector<event_frame> burst;
    for (int m = 0; m < 16; ++m) {
      ++seq;
      auto frames = message(seq, 3, sizes[static_cast<std::size_t>(seq) % std::size(sizes)]);
      for (auto& f : frames) {
        written += f.wire().size();
        burst.push_back(std::move(f));
      }
    }
    ASSERT_TRUE(fed.settles(fed.publish(std::move(burst))));
    struct stat st{};
    ASSERT_EQ(::stat(data.c_str(), &st), 0);
    peak = std::max({peak, static_cast<std::uint64_t>(st.st_size),
                     static_cast<std::uint64_t>(st.st_blocks) * 512});
  }
  EXPECT_LE(peak, bound) << "retention " << settings.retention_bytes << " margin "
                         << event_log_disk_margin(settings.retention_bytes);
  std::cout << "wrote " << written << " bytes of frames; data file peak " << peak << " bytes\n";
  EXPECT_LE(metrics::event_log().bytes.value(),
            static_cast<std::int64_t>(settings.retention_bytes + (64 << 10)));

  // What is left is the newest stretch, whole and in order, and `oldest`
  // names its start.
  const history_batch left = read_all(fed.log);
  ASSERT_FALSE(left.entries.empty());
  EXPECT_EQ(fed.log.oldest(), left.entries.front().position);
  EXPECT_GT(left.entries.front().position, (event_position{base_time_us + 1, 0}));
  EXPECT_EQ(left.entries.back().position, (event_position{base_time_us + seq, 2}));
  for (std::size_t i = 1; i < left.entries.size(); ++i) {
    const auto a = left.entries[i - 1].position, b = left.entries[i].position;
    ASSERT_TRUE(b == after_position(a) || (b.time_us == a.time_us + 1 && b.index == 0));
  }
}

TEST(EventLog, RetentionByAgeDropsOldEventsButKeepsTheNewest) {
  temp_dir dir;
  auto settings = settings_for(dir.path());
  settings.retention_hours = 0.001;  // 3.6 s
  fed_log fed(settings);
  const std::int64_t now = wall_now_us();
  std::vector<event_frame> burst;
  for (std::int64_t m = 0; m < 20; ++m) {
    auto frames = message(m + 1, 2, 40, now - 3'600'000'000 + m);  // an hour old
    for (auto& f : frames) burst.push_back(std::move(f));
  }
  fed.publish(std::move(burst));
  const event_position recent_first{now, 0};
  const event_position recent_last = fed.publish(message(100, 3, 40, now));
  ASSERT_TRUE(fed.settles(recent_last));
  EXPECT_EQ(fed.log.oldest(), recent_first);
  EXPECT_EQ(positions(read_all(fed.log)),
            (std::vector<event_position>{{now, 0}, {now, 1}, {now, 2}}));

  // Idle, the log still drops what ages out, down to the newest event.
  // Readers are told the new oldest position just before the commit that
  // drops the rest, so the read may trail `oldest` for that moment.
  EXPECT_TRUE(eventually([&] { return fed.log.oldest() == recent_last; }, 20s));
  EXPECT_TRUE(eventually(
      [&] { return positions(read_all(fed.log)) == std::vector<event_position>{recent_last}; },
      20s));
}

// A receiver the bus left behind lost events for good: the log records the
// range between what it holds as a gap, counts the loss, and lets the
// watermark past it.
TEST(EventLog, ALagBecomesAGapBetweenTheEventsAround) {
  temp_dir dir;
  const std::uint64_t lost_before = metrics::event_log().events_lost.value();
  fed_log fed(settings_for(dir.path()), 4);
  const event_position before_lag = fed.publish(message(1, 1));
  ASSERT_TRUE(fed.settles(before_lag));
  // Ten events in one step through a bus of four: the log misses six.
  std::vector<event_frame> burst;
  for (std::int64_t seq = 2; seq <= 6; ++seq) {
    for (auto& f : message(seq, 2)) burst.push_back(std::move(f));
  }
  const event_position last = fed.publish(std::move(burst));
  fed.watermark->published_nothing(7, 0);
  ASSERT_TRUE(fed.settles(last));
  EXPECT_TRUE(eventually([&] { return fed.watermark->value() == 7; }));
  EXPECT_EQ(metrics::event_log().events_lost.value() - lost_before, 6u);

  const history_batch all = read_all(fed.log);
  EXPECT_EQ(positions(all), (std::vector<event_position>{before_lag,
                                                          {base_time_us + 5, 0},
                                                          {base_time_us + 5, 1},
                                                          {base_time_us + 6, 0},
                                                          {base_time_us + 6, 1}}));
  ASSERT_EQ(all.gaps.size(), 1u);
  EXPECT_EQ(all.gaps[0].from, after_position(before_lag));
  EXPECT_EQ(all.gaps[0].to, (event_position{base_time_us + 4, 0xffffffffu}));
  EXPECT_EQ(all.gaps[0].reason, gap_reason::log_write);
  // A read that starts inside the gap sees it; one past it does not.
  EXPECT_EQ(read_all(fed.log, {base_time_us + 3, 0}).gaps.size(), 1u);
  EXPECT_TRUE(read_all(fed.log, {base_time_us + 5, 0}).gaps.empty());
}

// Writes refused by the file system (here a file size limit, as a full disk
// would refuse them): the fan-out's side goes on, one ERROR, each failed
// commit counted, the lost range a gap that reads return at once and that
// is written once writes succeed again.
TEST(EventLog, AFailedWriteBecomesAGapAndTheLogResumes) {
  temp_dir dir;
  auto& m = metrics::event_log();
  const std::uint64_t errors_before = m.write_errors.value();
  log_capture log("tidemark_translator::event_log=info");
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct restore_limit {
    rlimit saved;
    ~restore_limit() { ::setrlimit(RLIMIT_FSIZE, &saved); }
  } restore{saved};

  std::optional<fed_log> fed(std::in_place, settings_for(dir.path()));
  const event_position a = fed->publish(message(1, 2));
  ASSERT_TRUE(fed->settles(a));
  ASSERT_TRUE(eventually([&] { return fed->watermark->value() == 1; }));

  struct stat st{};
  ASSERT_EQ(::stat((dir / "data.mdb").c_str(), &st), 0);
  rlimit limited = saved;
  limited.rlim_cur = static_cast<rlim_t>(st.st_size);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);

  // Two batches lost, each far larger than the free pages inside the file.
  const event_position b = fed->publish(message(2, 40, 20'000));
  ASSERT_TRUE(fed->settles(b));
  const event_position c = fed->publish(message(3, 40, 20'000));
  ASSERT_TRUE(fed->settles(c));
  EXPECT_TRUE(eventually([&] { return fed->watermark->value() == 3; }));
  EXPECT_EQ(m.write_errors.value() - errors_before, 2u);
  const history_gap lost{{base_time_us + 2, 0}, c, gap_reason::log_write};
  {
    const history_batch during = read_all(fed->log);
    EXPECT_EQ(positions(during), (std::vector<event_position>{{base_time_us + 1, 0}, a}));
    ASSERT_EQ(during.gaps.size(), 1u);
    EXPECT_EQ(during.gaps[0].from, lost.from);
    EXPECT_EQ(during.gaps[0].to, lost.to);
  }

  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  const event_position d = fed->publish(message(4, 1));
  ASSERT_TRUE(fed->settles(d));
  EXPECT_TRUE(eventually([&] { return fed->watermark->value() == 4; }));
  fed.reset();

  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_NE(lines[0].find("ERROR tidemark_translator::event_log: event log write failed path=" +
                          dir.path().string() + " err="),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("INFO tidemark_translator::event_log: event log writes resumed path=" +
                          dir.path().string() + " from=" + std::to_string(base_time_us + 2) +
                          " to=" + std::to_string(base_time_us + 3)),
            std::string::npos)
      << lines[1];

  // The gap was written: a reopened log still has it between a and d.
  event_log reopened(settings_for(dir.path()));
  const history_batch after = read_all(reopened);
  EXPECT_EQ(positions(after), (std::vector<event_position>{{base_time_us + 1, 0}, a, d}));
  ASSERT_EQ(after.gaps.size(), 1u);
  EXPECT_EQ(after.gaps[0].from, lost.from);
  EXPECT_EQ(after.gaps[0].to, lost.to);
  EXPECT_EQ(reopened.last_seq_at_open(), 4);
}

// A child appends frames until it is killed; whatever the log then holds is
// a prefix of what was published, byte for byte, and covers every frame
// the child's watermark had reached.
TEST(EventLog, AfterSigkillTheLogIsAPrefixOfWhatWasPublished) {
  temp_dir dir;
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    fed_log fed(settings_for(dir.path()));
    std::int64_t reported = -1;
    for (std::int64_t seq = 1;; ++seq) {
      fed.publish(message(seq, 1 + static_cast<std::uint32_t>(seq % 3), 200 + 37 * (seq % 50)));
      if (const auto w = fed.watermark->value(); w && *w != reported) {
        reported = *w;
        if (::write(pipe_fds[1], &reported, sizeof reported) != sizeof reported) _exit(2);
      }
      if (seq % 8 == 0) std::this_thread::sleep_for(1ms);
    }
  }
  ::close(pipe_fds[1]);
  std::int64_t watermark = -1;
  int reports = 0;
  while (reports < 20 && ::read(pipe_fds[0], &watermark, sizeof watermark) == sizeof watermark) {
    ++reports;
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Reports written before the kill still count.
  for (std::int64_t w; ::read(pipe_fds[0], &w, sizeof w) == sizeof w;) watermark = w;
  ::close(pipe_fds[0]);
  ASSERT_EQ(reports, 20);

  event_log reopened(settings_for(dir.path()));
  const history_batch held = read_all(reopened);
  ASSERT_FALSE(held.entries.empty());
  EXPECT_TRUE(held.gaps.empty());
  std::size_t i = 0;
  for (std::int64_t seq = 1; i < held.entries.size(); ++seq) {
    for (const auto& f : message(seq, 1 + static_cast<std::uint32_t>(seq % 3), 200 + 37 * (seq % 50))) {
      if (i == held.entries.size()) break;
      ASSERT_EQ(held.entries[i].position, f.position()) << i;
      ASSERT_EQ(held.entries[i].frame, f.wire()) << i;
      ++i;
    }
  }
  ASSERT_TRUE(reopened.last_seq_at_open());
  EXPECT_GE(*reopened.last_seq_at_open(), watermark);
}

// Another process holds the LMDB write lock of the log in `dir` from take()
// to release(): the log's commits wait for it, as for a disk that does not
// answer, while the log's receiver goes on. Forked before the log starts,
// so that the child runs no copy of the log's threads.
class writer_lock_holder {
 public:
  explicit writer_lock_holder(const std::filesystem::path& dir) {
    if (::pipe(to_child_) != 0 || ::pipe(from_child_) != 0) throw std::runtime_error("pipe");
    child_ = ::fork();
    if (child_ < 0) throw std::runtime_error("fork");
    if (child_ == 0) {
      char byte = 0;
      if (::read(to_child_[0], &byte, 1) != 1) _exit(2);
      MDB_env* env = nullptr;
      MDB_txn* txn = nullptr;
      if (mdb_env_create(&env) != 0 || mdb_env_set_maxdbs(env, 2) != 0 ||
          mdb_env_open(env, dir.c_str(), 0, 0644) != 0 || mdb_txn_begin(env, nullptr, 0, &txn) != 0) {
        _exit(3);
      }
      if (::write(from_child_[1], &byte, 1) != 1) _exit(4);
      if (::read(to_child_[0], &byte, 1) != 1) _exit(5);
      mdb_txn_abort(txn);
      mdb_env_close(env);
      _exit(0);
    }
  }
  ~writer_lock_holder() {
    if (child_ > 0) release();
    for (int fd : {to_child_[0], to_child_[1], from_child_[0], from_child_[1]}) ::close(fd);
  }
  writer_lock_holder(const writer_lock_holder&) = delete;
  writer_lock_holder& operator=(const writer_lock_holder&) = delete;

  // Returns once the child holds the lock.
  void take() {
    char byte = 1;
    if (::write(to_child_[1], &byte, 1) != 1 || ::read(from_child_[0], &byte, 1) != 1) {
      throw std::runtime_error("the child did not take the write lock");
    }
  }
  // Returns once the child has let go and ended; true if it ended well.
  bool release() {
    char byte = 1;
    (void)::write(to_child_[1], &byte, 1);
    int status = 0;
    const pid_t ended = ::waitpid(child_, &status, 0);
    child_ = -1;
    return ended > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  int to_child_[2] = {-1, -1};
  int from_child_[2] = {-1, -1};
  pid_t child_ = -1;
};

// The receiver drains the bus while commits wait: with every commit held
// back, a publisher sends far more than the bus holds, and the log still
// takes it all, without a gap. (When one thread received and committed, the
// bus left it behind as soon as a commit outlasted what the bus holds.) The
// publisher leaves the receiver plenty of time to take each burst, a whole
// bus's worth of bursts; what is measured is not its speed but that it
// takes events at all while the commit waits.
TEST(EventLog, KeepsReceivingWhileACommitWaits) {
  temp_dir dir;
  const std::uint64_t lost_before = metrics::event_log().events_lost.value();
  auto settings = settings_for(dir.path());
  settings.sync_interval_ms = 1;
  writer_lock_holder holder(dir.path());
  constexpr std::size_t bus_capacity = 4096;
  fed_log fed(settings, bus_capacity);
  ASSERT_TRUE(fed.settles(fed.publish(message(1, 1))));
  holder.take();

  constexpr std::int64_t messages = 2000;  // 8 events each: four buses' worth
  event_position last{};
  for (std::int64_t seq = 2; seq <= messages; ++seq) {
    last = fed.publish(message(seq, 8, 100));
    std::this_thread::sleep_for(1ms);
  }
  // Nothing was committed meanwhile.
  EXPECT_EQ(fed.log.settled_through(), (event_position{base_time_us + 1, 0}));
  ASSERT_TRUE(holder.release());
  ASSERT_TRUE(fed.settles(last));

  const history_batch all = read_all(fed.log);
  EXPECT_TRUE(all.gaps.empty());
  EXPECT_EQ(all.entries.size(), 1 + 8 * static_cast<std::size_t>(messages - 1));
  EXPECT_EQ(metrics::event_log().events_lost.value() - lost_before, 0u);
  EXPECT_TRUE(eventually([&] { return fed.watermark->value() == messages; }));
}

// What waits for a commit is bounded: with commits held back, the receiver
// stops taking events once a few batches wait, and the bus leaves it behind.
// The events missed become gaps between what the log holds, and every
// position from the oldest held on is either held, byte for byte, or in a
// gap.
TEST(EventLog, StopsReceivingWhenTooMuchWaitsForACommitAndRecordsTheLoss) {
  temp_dir dir;
  const std::uint64_t lost_before = metrics::event_log().events_lost.value();
  auto settings = settings_for(dir.path());
  settings.retention_bytes = std::uint64_t{16} << 20;  // batches of 1 MiB
  writer_lock_holder holder(dir.path());
  fed_log fed(settings, 64);
  holder.take();

  // 12 MiB: more than the batch waiting, the batches sealed and the bus
  // hold together.
  std::vector<event_frame> published;
  for (std::int64_t seq = 1; seq <= 1200; ++seq) {
    auto frames = message(seq, 1, 10'000);
    published.push_back(frames.front());
    fed.publish(std::move(frames));
  }
  ASSERT_TRUE(holder.release());
  auto last = message(1201, 1);
  published.push_back(last.front());
  ASSERT_TRUE(fed.settles(fed.publish(std::move(last))));
  EXPECT_TRUE(eventually([&] { return fed.watermark->value() == 1201; }));

  EXPECT_GT(metrics::event_log().events_lost.value() - lost_before, 0u);
  const history_batch all = read_all(fed.log);
  ASSERT_FALSE(all.gaps.empty());
  ASSERT_FALSE(all.entries.empty());
  std::size_t held = 0, gap = 0;
  for (const event_frame& f : published) {
    const event_position p = f.position();
    if (p < all.entries.front().position) continue;
    const bool in_gap = std::any_of(all.gaps.begin(), all.gaps.end(), [&](const history_gap& g) {
      return g.from <= p && p <= g.to;
    });
    if (held < all.entries.size() && all.entries[held].position == p) {
      EXPECT_FALSE(in_gap) << p.time_us;
      EXPECT_EQ(all.entries[held].frame, f.wire());
      ++held;
    } else {
      EXPECT_TRUE(in_gap) << p.time_us;
      ++gap;
    }
  }
  EXPECT_EQ(held, all.entries.size());
  EXPECT_GT(gap, 0u);
  for (const history_gap& g : all.gaps) EXPECT_EQ(g.reason, gap_reason::log_write);
}

// Resident kilobytes of this process's mappings of `file`.
std::uint64_t resident_kib_of(const std::filesystem::path& file) {
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool in_file = false;
  std::uint64_t kib = 0;
  while (std::getline(smaps, line)) {
    const bool header = !line.empty() && line.find(':') > line.find(' ');
    if (header) {
      in_file = line.size() >= file.string().size() &&
                line.compare(line.size() - file.string().size(), std::string::npos, file.string()) == 0;
    } else if (in_file && line.rfind("Rss:", 0) == 0) {
      kib += std::stoull(line.substr(4));
    }
  }
  return kib;
}

// A read copies the frames out and hands the map's pages they came from
// back (after some reads: a few MiB stay mapped): reading a log of 48 MiB
// whole leaves little of it resident here.
TEST(EventLog, AReadLeavesLittleOfTheMapResident) {
  temp_dir dir;
  fed_log fed(settings_for(dir.path()));
  event_position last{};
  for (std::int64_t seq = 1; seq <= 800; ++seq) {
    std::vector<event_frame> burst;
    for (std::uint32_t i = 0; i < 4; ++i) burst.push_back(frame_of({base_time_us + seq, i}, seq, i == 3, 15'000));
    last = fed.publish(std::move(burst));
  }
  ASSERT_TRUE(fed.settles(last));
  fed.log.stop();  // nothing else hands pages back now

  std::size_t entries = 0;
  for (event_position from{};;) {
    auto batch = fed.log.read(from, std::nullopt, 64, 256 << 10);
    ASSERT_TRUE(batch) << batch.error();
    entries += batch->entries.size();
    if (batch->complete) break;
    from = after_position(batch->entries.back().position);
  }
  EXPECT_EQ(entries, 3200u);
  EXPECT_LT(resident_kib_of(dir / "data.mdb"), 16u << 10);
}

}  // namespace
}  // namespace tidemark::translator
