// The event log under crashes and exhausted disks, through the real service,
// the replay upstream and a real log directory: SIGKILL, and a power loss
// that takes back every write not yet synced, leave a log that is a prefix
// of what was published, and the restart resumes after it without a hole;
// retention by bytes keeps the disk within its limit and by age drops what
// is older, both named by a gap notice; a full disk loses exactly the range
// a gap notice names while live delivery goes on, and the log resumes.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "event_log.hpp"
#include "support/power_loss_journal.hpp"
#include "support/service_harness.hpp"
#include "support/session_client.hpp"
#include "support/session_service.hpp"
#include "support/temp_dir.hpp"
#include "support/tmpfs_mount.hpp"

namespace tidemark::translator {
namespace {

namespace fs = std::filesystem;
namespace support = tidemark::translator::testing;
using namespace std::chrono_literals;
using support::session_message;
using support::session_transcript;

constexpr const char* appended_metric = "tidemark_translator_log_events_appended_total";

// Everything the log at `dir` holds, read in the test's own process (no
// service may hold the directory meanwhile).
std::vector<history_entry> read_whole_log(const fs::path& dir) {
  event_log log(event_log_settings{dir});
  std::vector<history_entry> all;
  event_position from{std::numeric_limits<std::int64_t>::min(), 0};
  for (;;) {
    auto batch = log.read(from, std::nullopt, 10'000, 16 << 20);
    if (!batch) throw std::runtime_error("reading the log failed: " + batch.error());
    for (auto& entry : batch->entries) all.push_back(std::move(entry));
    if (batch->complete || batch->entries.empty()) break;
    from = all.back().position;
    ++from.index;
  }
  return all;
}

class event_log_faults : public ::testing::Test {
 protected:
  void make_capture(std::uint64_t seed, std::size_t frames) {
    capture_ = support::write_capture(service_.capture_path(), seed, frames);
  }
  std::vector<std::string> expected_texts() const { return support::texts_of(capture_.events); }

  support::temp_dir dir_;
  support::session_service service_{dir_.path()};
  support::capture_stream capture_;
};

// After the crash, before the restart, the log must hold the first events
// of the capture, whole and in order; after the restart, a session from 0
// must read the whole capture exactly once: the upstream resumed right
// after what the log held durably.
TEST_F(event_log_faults, a_crash_leaves_a_prefix_and_the_restart_resumes_without_a_hole) {
  make_capture(61, 2500);
  const auto expected = expected_texts();
  struct row {
    const char* name;
    bool power_loss;
  };
  for (const row r : {row{"SIGKILL", false}, row{"power loss", true}}) {
    SCOPED_TRACE(r.name);
    fs::remove_all(service_.log_dir);
    fs::remove_all(service_.setup.cursor_path().parent_path());
    const fs::path journal = dir_ / "power-loss.journal";
    fs::remove(journal);
    fs::create_directories(service_.log_dir);
    service_.write_config();
    auto replay = service_.start_replay({"--rate", "500"});

    std::vector<std::string> env;
    if (r.power_loss) {
      const char* inherited = std::getenv("ASAN_OPTIONS");
      const std::string asan =
          inherited != nullptr && *inherited != '\0' ? std::string(inherited) + ":" : "";
      env = {"LD_PRELOAD=" TIDEMARK_POWER_LOSS_SHIM,
             std::string(support::power_loss::dir_variable) + "=" +
                 fs::canonical(service_.log_dir).string(),
             std::string(support::power_loss::journal_variable) + "=" + journal.string(),
             // The shim comes before the sanitizer's runtime in the list.
             "ASAN_OPTIONS=" + asan + "verify_asan_link_order=0"};
    }
    std::size_t published = 0;
    {
      auto service = service_.setup.start(env);
      auto subscriber = service_.setup.subscribe(service);
      published = subscriber.read(expected.size() / 3).size();
      ASSERT_EQ(published, expected.size() / 3) << service.log();
      service.kill();
    }
    if (r.power_loss) {
      const auto lost = support::revert_unsynced(journal);
      std::cout << "[          ] power loss took back " << lost.reverted_writes << " writes and "
                << lost.dropped_bytes << " bytes at the ends of " << lost.files << " files\n";
    }

    const auto held = read_whole_log(service_.log_dir);
    ASSERT_LE(held.size(), expected.size());
    for (std::size_t i = 0; i < held.size(); ++i) {
      ASSERT_GE(held[i].frame.size(), 4u);
      ASSERT_EQ(support::without_time(held[i].frame.substr(4)), expected[i]) << "entry " << i;
      if (i > 0) {
        ASSERT_LT(held[i - 1].position, held[i].position) << "entry " << i;
        // Events of one message are numbered from 0 without a hole.
        const bool same_message = capture_.events[i].frame == capture_.events[i - 1].frame;
        ASSERT_EQ(held[i].position.index, same_message ? held[i - 1].position.index + 1 : 0u)
            << "entry " << i;
      }
    }
    std::cout << "[          ] the log held " << held.size() << " of the " << published
              << " events published before the crash\n";

    auto service = service_.setup.start();
    auto session = service_.open_session(service, support::cursor_request(0));
    session_transcript t;
    support::read_session(session, t, expected.size(), false, 60s);
    ASSERT_EQ(t.events.size(), expected.size()) << service.log();
    EXPECT_EQ(support::texts_of(t.events), expected);
    for (const auto& n : t.notices) {
      EXPECT_TRUE(n.kind == "live" || (n.kind == "gap" && n.reason == "retention" &&
                                       n.to <= t.events.front().time_us))
          << n.text;
    }
    for (std::size_t i = 1; i < t.events.size(); ++i) {
      ASSERT_LE(t.events[i - 1].time_us, t.events[i].time_us) << "event " << i;
    }
    EXPECT_EQ(service.stop(SIGTERM), 0) << service.log();
  }
}

// Writes into the log three times past a 1 MiB limit and the margin the
// log states: the data on disk stays within them, and a session from 0 is
// told that the oldest events are gone, then gets an unbroken run to the
// newest.
TEST_F(event_log_faults, retention_by_bytes_keeps_the_disk_within_its_limit) {
  make_capture(63, 1000);
  constexpr std::uint64_t limit = 1 << 20;
  const std::uint64_t allowed = limit + event_log_disk_margin(limit);
  std::uint64_t lap_bytes = 0;
  for (const auto& e : capture_.events) lap_bytes += e.text.size();
  const std::size_t laps = static_cast<std::size_t>(3 * allowed / lap_bytes + 1);
  const std::size_t frames_sent = laps * capture_.frames;
  service_.write_config("", "retention_bytes = " + std::to_string(limit) + "\n");
  auto service = service_.setup.start();
  auto replay = service_.start_replay({"--loop", "--count", std::to_string(frames_sent)});

  // What the looping replay publishes, in order.
  std::vector<std::string> published;
  for (std::size_t lap = 0; lap < laps; ++lap) {
    for (const auto& e : capture_.events) published.push_back(e.text);
  }
  ASSERT_TRUE(support::eventually(
      [&] { return service_.metric(appended_metric) >= static_cast<double>(published.size()); },
      240s))
      << service_.setup.metrics() << service.log();

  std::uintmax_t on_disk = 0;
  for (const auto& file : fs::directory_iterator(service_.log_dir)) {
    if (file.is_regular_file() && file.path().extension() == ".mdb" &&
        file.path().filename() != "lock.mdb")
      on_disk += file.file_size();
  }
  EXPECT_GT(on_disk, 0u);
  EXPECT_LE(on_disk, allowed) << "bytes of data in " << service_.log_dir;
  const double bytes_metric = service_.metric("tidemark_translator_log_bytes");
  EXPECT_LE(bytes_metric, static_cast<double>(allowed));
  EXPECT_GT(bytes_metric, static_cast<double>(limit) / 4);

  auto session = service_.open_session(service, support::cursor_request(0));
  session_transcript t;
  support::read_session(session, t, 0, true, 60s);
  ASSERT_TRUE(t.live_after.has_value()) << service.log();
  ASSERT_FALSE(t.events.empty());
  ASSERT_LT(t.events.size(), published.size() / 3);
  const auto gaps = t.notices_of("gap");
  ASSERT_EQ(gaps.size(), 1u) << service.log();
  EXPECT_EQ(gaps.front().reason, "retention");
  EXPECT_EQ(gaps.front().from, 0);
  EXPECT_LE(gaps.front().to, t.events.front().time_us);
  const std::vector<std::string> tail(
      published.end() - static_cast<std::ptrdiff_t>(t.events.size()), published.end());
  EXPECT_EQ(support::texts_of(t.events), tail) << "the log must hold an unbroken run to the newest";
  EXPECT_EQ(service.stop(SIGTERM), 0) << service.log();
}

// With a window of 3.6 s, the first events published leave the log; a
// session from 0 then learns from a gap notice that they are gone.
TEST_F(event_log_faults, retention_by_age_drops_what_is_older_than_the_window) {
  make_capture(65, 400);
  service_.write_config("", "retention_hours = 0.001\n");
  auto service = service_.setup.start();
  auto subscriber = service_.setup.subscribe(service);
  auto replay = service_.start_replay({"--loop", "--rate", "200"});
  auto first = subscriber.read(1);
  ASSERT_EQ(first.size(), 1u) << service.log();
  const auto first_time = support::to_session_message(first.front()).time_us;

  session_transcript t;
  ASSERT_TRUE(support::eventually(
      [&] {
        auto session = service_.open_session(service, support::cursor_request(0));
        t = {};
        support::read_session(session, t, 1, false, 10s);
        return !t.events.empty() && t.events.front().time_us > first_time;
      },
      60s))
      << service.log();
  // The window may move on while the replay starts: each stretch it took
  // meanwhile is named by a further retention gap, the last one ending at
  // or before the first event sent.
  const auto gaps = t.notices_of("gap");
  ASSERT_FALSE(gaps.empty());
  for (const auto& gap : gaps) EXPECT_EQ(gap.reason, "retention");
  EXPECT_EQ(gaps.front().from, 0);
  EXPECT_GT(gaps.back().to, first_time);
  EXPECT_LE(gaps.back().to, t.events.front().time_us);
  EXPECT_GT(t.events.front().time_us, first_time);
  EXPECT_EQ(service.stop(SIGTERM), 0) << service.log();
}

// Writes a file at `path` until the file system has no space left.
void fill_up(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const std::string block(64 * 1024, 'x');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  const std::string page(512, 'x');
  while (::write(fd, page.data(), page.size()) > 0) {
  }
  ::close(fd);
}

TEST_F(event_log_faults, a_full_disk_loses_exactly_the_range_a_gap_names_and_the_log_resumes) {
  make_capture(67, 3000);
  // Declared first so that it outlives the processes using it.
  support::tmpfs_mount disk(dir_ / "disk", "64m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.error();
  service_.log_dir = dir_ / "disk" / "log";
  service_.write_config();
  auto service = service_.setup.start();
  auto subscriber = service_.setup.subscribe(service);
  auto replay = service_.start_replay({"--rate", "400"});
  const std::size_t total = capture_.events.size();

  // Live, then the disk fills while the stream runs.
  std::vector<std::string> live = subscriber.read(total / 4);
  ASSERT_EQ(live.size(), total / 4) << service.log();
  fill_up(dir_ / "disk" / "filler");
  ASSERT_TRUE(support::eventually([&] {
    return service_.metric("tidemark_translator_log_write_errors_total") >= 1;
  })) << service.log();
  // Live delivery goes on while the log cannot write.
  for (auto& e : subscriber.read(total / 4)) live.push_back(std::move(e));
  ASSERT_EQ(live.size(), 2 * (total / 4)) << service.log();
  // Space returns: the log takes up again.
  fs::remove(dir_ / "disk" / "filler");
  const double appended_at_return = service_.metric(appended_metric);
  ASSERT_TRUE(support::eventually(
      [&] { return service_.metric(appended_metric) > appended_at_return; }))
      << service.log();
  for (auto& e : subscriber.read(total - live.size())) live.push_back(std::move(e));
  ASSERT_EQ(live.size(), total) << service.log();

  const auto log = service.log();
  EXPECT_EQ(support::count_of(log, " ERROR tidemark_translator::event_log:"), 1u) << log;
  EXPECT_GT(service_.metric("tidemark_translator_log_events_lost_total"), 0);

  // The replay from 0: everything published, but for one range, named.
  ASSERT_TRUE(support::eventually(
      [&] { return service_.metric(appended_metric) > 0 &&
                   service_.metric(appended_metric) +
                           service_.metric("tidemark_translator_log_events_lost_total") >=
                       static_cast<double>(total); }))
      << service_.setup.metrics();
  auto session = service_.open_session(service, support::cursor_request(0));
  session_transcript t;
  support::read_session(session, t, 0, true, 60s);
  ASSERT_TRUE(t.live_after.has_value()) << service.log();
  std::vector<session_message> lost_gaps;
  for (const auto& n : t.notices_of("gap"))
    if (n.reason == "log_write") lost_gaps.push_back(n);
  ASSERT_EQ(lost_gaps.size(), 1u) << service.log();
  const auto& gap = lost_gaps.front();
  ASSERT_LE(gap.from, gap.to);

  // The replay is the live stream without one run of events, byte for byte.
  std::vector<std::string> replayed;
  for (const auto& e : t.events) replayed.push_back(e.text);
  ASSERT_LT(replayed.size(), live.size());
  const std::size_t lost = live.size() - replayed.size();
  std::size_t start = 0;
  while (start < replayed.size() && replayed[start] == live[start]) ++start;
  ASSERT_TRUE(std::equal(replayed.begin() + static_cast<std::ptrdiff_t>(start), replayed.end(),
                         live.begin() + static_cast<std::ptrdiff_t>(start + lost)))
      << "the replay must hold every event but one run of them";
  // Every event lost lies in the gap; an event held inside it can only share
  // a message with a lost one at either end.
  for (std::size_t i = 0; i < live.size(); ++i) {
    const auto time = support::to_session_message(live[i]).time_us;
    if (i >= start && i < start + lost) {
      EXPECT_TRUE(time >= gap.from && time <= gap.to) << "lost event " << i << " at " << time;
    } else if (time >= gap.from && time <= gap.to) {
      EXPECT_TRUE(time == gap.from || time == gap.to) << "held event " << i << " inside the gap";
    }
  }
  EXPECT_EQ(service.stop(SIGTERM), 0) << service.log();
}

}  // namespace
}  // namespace tidemark::translator
