// Cursor file parsing, the atomic write through "cursor.tmp", and the flush
// tracker's interval and dedup rules on a fake monotonic clock.
#include "cursor_store.hpp"
#include "cursor_file.hpp"
#include "cursor_writer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logging.hpp"
#include "support/temp_dir.hpp"

namespace tidemark::translator {
namespace {

namespace asio = boost::asio;
using testing::read_file;
using testing::temp_dir;
using testing::write_file;

TEST(ParseCursorText, AcceptedForms) {
  struct row {
    std::string_view content;
    std::optional<std::int64_t> expected;
  };
  const row rows[] = {
      {"", std::nullopt},
      {" \t\r\n\n  ", std::nullopt},
      {"\xC2\xA0\xE3\x80\x80", std::nullopt},  // no-break space, ideographic space
      {"  12345\n", 12345},
      {"+42", 42},
      {"-7", -7},
      {"0", 0},
      {"007", 7},
      {"\xE2\x80\xA8 99 \xC2\x85", 99},  // line separator, next line
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.content);
    const auto parsed = parse_cursor_text(r.content);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(*parsed, r.expected);
  }
}

TEST(ParseCursorText, RejectedForms) {
  struct row {
    std::string_view content;
    std::string_view error;
  };
  const row rows[] = {
      {"abc", "invalid digit found in string"},
      {"0x10", "invalid digit found in string"},
      {"1e3", "invalid digit found in string"},
      {"1 2", "invalid digit found in string"},           // two numbers
      {"-", "invalid digit found in string"},             // lone sign
      {"+", "invalid digit found in string"},             // lone sign
      {"+-1", "invalid digit found in string"},           // two signs
      {"\xEF\xBC\x91", "invalid digit found in string"},  // fullwidth digit one
      {"9223372036854775808", "number too large to fit in target type"},
      {"99999999999999999999", "number too large to fit in target type"},
      {"-9223372036854775809", "number too small to fit in target type"},
      {"12\xFF", "stream did not contain valid UTF-8"},
      {"\xED\xA0\x80", "stream did not contain valid UTF-8"},  // encoded surrogate
      {"\xC0\xB1", "stream did not contain valid UTF-8"},      // overlong "1"
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.content);
    const auto parsed = parse_cursor_text(r.content);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), r.error);
  }
}

TEST(ReadCursor, MissingEmptyValueAndErrors) {
  log_capture log;
  temp_dir dir;
  EXPECT_EQ(*read_cursor(dir / "absent"), std::nullopt);
  EXPECT_EQ(*read_cursor(dir / "no/such/dir/cursor"), std::nullopt);

  write_file(dir / "cursor", "");
  EXPECT_EQ(*read_cursor(dir / "cursor"), std::nullopt);
  write_file(dir / "cursor", "  12345\n");
  EXPECT_EQ(*read_cursor(dir / "cursor"), 12345);

  write_file(dir / "cursor", "abc");
  auto bad = read_cursor(dir / "cursor");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(),
            "read cursor file " + (dir / "cursor").string() + ": invalid digit found in string");

  auto directory = read_cursor(dir.path());
  ASSERT_FALSE(directory.has_value());
  EXPECT_NE(directory.error().find("Is a directory (os error 21)"), std::string::npos)
      << directory.error();
  EXPECT_TRUE(log.lines().empty());  // the caller decides what to log
}

TEST(ReadCursor, RefusesWhatIsNotARegularFileWithoutBlocking) {
  temp_dir dir;
  // A FIFO without a writer would block a plain open forever.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  const auto fifo = read_cursor(dir / "fifo");
  ASSERT_FALSE(fifo.has_value());
  EXPECT_EQ(fifo.error(),
            "read cursor file " + (dir / "fifo").string() + ": not a regular file (FIFO)");

  // An endless device is refused before anything is read.
  const auto device = read_cursor("/dev/zero");
  ASSERT_FALSE(device.has_value());
  EXPECT_EQ(device.error(), "read cursor file /dev/zero: not a regular file (character device)");

  // A symbolic link to a cursor file is followed, and a FIFO behind one is
  // still refused.
  write_file(dir / "real", "77\n");
  std::filesystem::create_symlink(dir / "real", dir / "linked");
  EXPECT_EQ(*read_cursor(dir / "linked"), 77);
  std::filesystem::create_symlink(dir / "fifo", dir / "to-fifo");
  EXPECT_FALSE(read_cursor(dir / "to-fifo").has_value());
}

TEST(WriteCursor, CreatesDirectoriesAndLeavesOnlyTheCursor) {
  temp_dir dir;
  const auto path = dir / "a/b/c/cursor";
  ASSERT_FALSE(write_cursor(path, 12345));
  EXPECT_EQ(read_file(path), "12345\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "a/b/c/cursor.tmp"));

  ASSERT_FALSE(write_cursor(path, -7));
  EXPECT_EQ(read_file(path), "-7\n");
  ASSERT_FALSE(write_cursor(path, std::numeric_limits<std::int64_t>::min()));
  EXPECT_EQ(read_file(path), "-9223372036854775808\n");
  EXPECT_EQ(*read_cursor(path), std::numeric_limits<std::int64_t>::min());

  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir / "a/b/c")) {
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST(WriteCursor, TemporaryPathIsBesideTheCursor) {
  EXPECT_EQ(cursor_temp_path("/var/lib/x/state.seq"), "/var/lib/x/cursor.tmp");
  EXPECT_EQ(cursor_temp_path("state.seq"), "cursor.tmp");
  EXPECT_EQ(cursor_temp_path("/d/cursor.tmp"), "/d/cursor.tmp.tmp");

  // A cursor called "cursor.tmp" is replaced whole all the same, again and
  // again, and nothing else is left beside it.
  temp_dir dir;
  const auto named_like_temp = dir / "cursor.tmp";
  for (std::int64_t seq : {9, 10}) {
    ASSERT_FALSE(write_cursor(named_like_temp, seq));
    EXPECT_EQ(read_file(named_like_temp), std::to_string(seq) + "\n");
    EXPECT_EQ(*read_cursor(named_like_temp), seq);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "cursor.tmp.tmp"));
}

// The file's permission bits.
std::filesystem::perms perms_of(const std::filesystem::path& path) {
  return std::filesystem::status(path).permissions();
}

TEST(WriteCursor, NeverWritesThroughWhatStandsAtTheTemporaryPath) {
  temp_dir dir;
  write_file(dir / "victim", "precious\n");
  struct row {
    const char* name;
    std::filesystem::path cursor;
    std::filesystem::path temp;
    bool dangling;  // the planted link points at a file that does not exist
  };
  const row rows[] = {
      {"link to a victim", dir / "a/cursor", dir / "a/cursor.tmp", false},
      {"dangling link", dir / "b/cursor", dir / "b/cursor.tmp", true},
      {"link beside a cursor called cursor.tmp", dir / "c/cursor.tmp", dir / "c/cursor.tmp.tmp",
       false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::filesystem::create_directories(r.temp.parent_path());
    const auto target = r.dangling ? dir / "created-by-mistake" : dir / "victim";
    std::filesystem::create_symlink(target, r.temp);
    ASSERT_FALSE(write_cursor(r.cursor, 42));
    EXPECT_EQ(read_file(r.cursor), "42\n");
    EXPECT_FALSE(std::filesystem::is_symlink(r.cursor));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(r.temp)));
  }
  EXPECT_EQ(read_file(dir / "victim"), "precious\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "created-by-mistake"));

  // A stale temporary file left by a crash is replaced, not appended to.
  write_file(dir / "a/cursor.tmp", "123456789012345678901234567890");
  ASSERT_FALSE(write_cursor(dir / "a/cursor", 7));
  EXPECT_EQ(read_file(dir / "a/cursor"), "7\n");
}

TEST(WriteCursor, CreatedFilesAreNotWorldWritableUnderAnEmptyUmask) {
  temp_dir dir;
  const mode_t saved = ::umask(0);
  const auto ec = write_cursor(dir / "x/y/cursor", 1);
  ::umask(saved);
  ASSERT_FALSE(ec);
  using std::filesystem::perms;
  const perms dir_mode = perms::owner_all | perms::group_read | perms::group_exec |
                         perms::others_read | perms::others_exec;
  EXPECT_EQ(perms_of(dir / "x"), dir_mode);
  EXPECT_EQ(perms_of(dir / "x/y"), dir_mode);
  EXPECT_EQ(perms_of(dir / "x/y/cursor"),
            perms::owner_read | perms::owner_write | perms::group_read | perms::others_read);
}

TEST(WriteCursor, FailureLeavesThePreviousFileIntact) {
  temp_dir dir;
  const auto path = dir / "cursor";
  ASSERT_FALSE(write_cursor(path, 5));
  // A directory where the temporary file must go makes the create step fail.
  std::filesystem::create_directory(dir / "cursor.tmp");
  const auto ec = write_cursor(path, 6);
  EXPECT_EQ(ec, std::error_code(EISDIR, std::system_category()));
  EXPECT_EQ(read_file(path), "5\n");

  // A parent that is a regular file cannot be created as a directory.
  write_file(dir / "plain", "x");
  EXPECT_TRUE(write_cursor(dir / "plain/cursor", 1));
}

// A monotonic clock the test moves by hand.
struct fake_clock {
  CursorStore::clock::time_point now{std::chrono::hours(1)};
  CursorStore::now_function function() {
    return [this] { return now; };
  }
  void advance(std::chrono::milliseconds d) { now += d; }
};

// Runs `io` until an operation started on it has completed; false when it
// never did.
template <class Start>
bool complete_on(asio::io_context& io, Start start) {
  bool done = false;
  start([&done] { done = true; });
  io.restart();
  io.run();
  return done;
}

// Waits until the writer has made every write handed over.
void settle(asio::io_context& io, cursor_writer& writer) {
  ASSERT_TRUE(complete_on(io, [&](auto handler) { writer.async_settle({}, handler); }));
}

// A session's clean end: the writes handed over, then the final one.
void final_flush(asio::io_context& io, CursorStore& store) {
  ASSERT_TRUE(complete_on(io, [&](auto handler) { store.async_final_flush(handler); }));
}

TEST(CursorStore, WritesAtMostOncePerIntervalAndOnlyNewValues) {
  log_capture log;
  temp_dir dir;
  const auto path = dir / "cursor";
  fake_clock clock;
  asio::io_context io;
  cursor_writer writer(io.get_executor(), path);
  CursorStore store(writer, 5, clock.function());

  store.observe(10);
  clock.advance(std::chrono::milliseconds(4999));
  store.flush_if_due();
  settle(io, writer);
  EXPECT_FALSE(std::filesystem::exists(path));

  clock.advance(std::chrono::milliseconds(1));
  store.flush_if_due();
  settle(io, writer);
  EXPECT_EQ(read_file(path), "10\n");
  EXPECT_EQ(store.flushed_seq(), 10);

  // The interval restarts at the check; the same value is never rewritten.
  std::filesystem::remove(path);
  clock.advance(std::chrono::seconds(5));
  store.flush_if_due();
  settle(io, writer);
  EXPECT_FALSE(std::filesystem::exists(path));
  final_flush(io, store);
  EXPECT_FALSE(std::filesystem::exists(path));

  // A due check without a new value still restarts the interval.
  store.observe(11);
  clock.advance(std::chrono::seconds(4));
  store.flush_if_due();
  settle(io, writer);
  EXPECT_FALSE(std::filesystem::exists(path));
  clock.advance(std::chrono::seconds(1));
  store.flush_if_due();
  settle(io, writer);
  EXPECT_EQ(read_file(path), "11\n");

  // A smaller sequence number replaces the latest one all the same.
  store.observe(3);
  final_flush(io, store);
  EXPECT_EQ(read_file(path), "3\n");

  // Periodic writes are logged; a successful final write is not.
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("cursor flushed seq=10"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("cursor flushed seq=11"), std::string::npos) << lines[1];
}

TEST(CursorStore, ZeroIntervalWritesEveryNewValue) {
  temp_dir dir;
  const auto path = dir / "cursor";
  fake_clock clock;
  asio::io_context io;
  cursor_writer writer(io.get_executor(), path);
  CursorStore store(writer, 0, clock.function());
  store.flush_if_due();  // nothing observed yet: nothing to write
  settle(io, writer);
  EXPECT_FALSE(std::filesystem::exists(path));
  for (std::int64_t seq : {1, 2, 3}) {
    store.observe(seq);
    store.flush_if_due();
    settle(io, writer);
    EXPECT_EQ(read_file(path), std::to_string(seq) + "\n");
  }
}

TEST(CursorStore, ClockGoingBackCountsAsNoTime) {
  temp_dir dir;
  const auto path = dir / "cursor";
  fake_clock clock;
  asio::io_context io;
  cursor_writer writer(io.get_executor(), path);
  CursorStore store(writer, 1, clock.function());
  store.observe(1);
  clock.advance(std::chrono::milliseconds(-10000));
  store.flush_if_due();
  settle(io, writer);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(CursorStore, HugeIntervalNeverFlushesPeriodically) {
  temp_dir dir;
  const auto path = dir / "cursor";
  fake_clock clock;
  asio::io_context io;
  cursor_writer writer(io.get_executor(), path);
  CursorStore store(writer, std::numeric_limits<std::uint64_t>::max(), clock.function());
  store.observe(1);
  clock.advance(std::chrono::hours(24 * 365));
  store.flush_if_due();
  settle(io, writer);
  EXPECT_FALSE(std::filesystem::exists(path));
  final_flush(io, store);
  EXPECT_EQ(read_file(path), "1\n");
}

TEST(CursorStore, FailedWriteIsRetriedAtTheNextDueCheck) {
  log_capture log;
  temp_dir dir;
  const auto path = dir / "cursor";
  write_file(path, "5\n");
  std::filesystem::create_directory(dir / "cursor.tmp");
  fake_clock clock;
  asio::io_context io;
  cursor_writer writer(io.get_executor(), path);
  CursorStore store(writer, 1, clock.function());

  store.observe(6);
  for (int attempt = 0; attempt < 2; ++attempt) {
    clock.advance(std::chrono::seconds(1));
    store.flush_if_due();
    settle(io, writer);
  }
  EXPECT_EQ(store.flushed_seq(), std::nullopt);
  EXPECT_EQ(read_file(path), "5\n");
  final_flush(io, store);
  EXPECT_EQ(read_file(path), "5\n");

  std::filesystem::remove(dir / "cursor.tmp");
  clock.advance(std::chrono::seconds(1));
  store.flush_if_due();
  settle(io, writer);
  EXPECT_EQ(store.flushed_seq(), 6);
  EXPECT_EQ(read_file(path), "6\n");

  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 4u);
  const std::string failed =
      "ERROR tidemark_translator::upstream: cursor flush failed err=Is a directory (os error 21)";
  EXPECT_NE(lines[0].find(failed), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(failed), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("ERROR tidemark_translator::upstream: final cursor flush failed "
                          "err=Is a directory (os error 21)"),
            std::string::npos)
      << lines[2];
  EXPECT_NE(lines[3].find("DEBUG tidemark_translator::upstream: cursor flushed seq=6"),
            std::string::npos)
      << lines[3];
}

// With a sink's delivery watermark the file never passes what the sink
// holds: periodic and final writes write the smaller of the two, and nothing
// while the sink holds nothing yet.
TEST(CursorStore, NeverWritesPastTheDeliveryWatermark) {
  temp_dir dir;
  const auto path = dir / "cursor";
  fake_clock clock;
  auto watermark = std::make_shared<delivery_watermark>();
  std::vector<std::int64_t> written;
  std::mutex written_mutex;
  const auto record = [&](const std::filesystem::path& p, std::int64_t seq) {
    std::lock_guard lock(written_mutex);
    written.push_back(seq);
    return write_cursor(p, seq);
  };
  asio::io_context io;
  cursor_writer writer(io.get_executor(), path, record);
  {
    // Each final flush first waits for a periodic write handed over.
    CursorStore store(writer, 0, clock.function(), watermark);
    store.observe(10);
    store.flush_if_due();
    final_flush(io, store);
    EXPECT_FALSE(std::filesystem::exists(path)) << "nothing is held yet";

    watermark->advance_to(7);
    store.flush_if_due();
    final_flush(io, store);
    EXPECT_EQ(read_file(path), "7\n");

    // The sink passes the latest frame: the latest frame is the limit.
    watermark->advance_to(12);
    store.flush_if_due();
    final_flush(io, store);
    EXPECT_EQ(read_file(path), "10\n");

    // A watermark never moves back.
    watermark->advance_to(3);
    store.observe(20);
    final_flush(io, store);
    EXPECT_EQ(read_file(path), "12\n");
  }
  std::lock_guard lock(written_mutex);
  EXPECT_EQ(written, (std::vector<std::int64_t>{7, 10, 12}));
}

// The sink moves the watermark on its own time, mostly after the last
// message of a burst was handled: the writer catches up with it without any
// further message, never past the latest frame, retries a failed write, and
// writes each number once.
TEST(CursorStore, WriterCatchesUpWithTheWatermarkWhileNoMessageArrives) {
  temp_dir dir;
  const auto path = dir / "cursor";
  fake_clock clock;
  auto watermark = std::make_shared<delivery_watermark>();
  std::mutex mutex;
  std::vector<std::int64_t> attempts;
  const auto flaky_write = [&](const std::filesystem::path& p, std::int64_t seq) {
    std::lock_guard lock(mutex);
    attempts.push_back(seq);
    // The first attempt at 15 fails.
    if (seq == 15 && std::count(attempts.begin(), attempts.end(), 15) == 1) {
      return std::make_error_code(std::errc::io_error);
    }
    return write_cursor(p, seq);
  };
  const auto file_reads = [&](const std::string& text) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < give_up) {
      if (std::filesystem::exists(path) && read_file(path) == text) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  };

  asio::io_context io;
  cursor_writer writer(io.get_executor(), path, flaky_write);
  // The loop's writer outlives sessions: it is idle, waiting for work, when
  // a session sets its catch-up.
  settle(io, writer);
  CursorStore store(writer, 0, clock.function(), watermark);
  store.observe(10);
  store.flush_if_due();  // the sink holds nothing yet
  watermark->advance_to(7);
  EXPECT_TRUE(file_reads("7\n"));
  watermark->advance_to(12);
  EXPECT_TRUE(file_reads("10\n")) << "the latest frame is the limit";
  // The sink first, so that no number between is ever due.
  watermark->advance_to(15);
  store.observe(15);
  EXPECT_TRUE(file_reads("15\n"));
  final_flush(io, store);
  EXPECT_EQ(store.flushed_seq(), 15);
  std::lock_guard lock(mutex);
  EXPECT_EQ(attempts, (std::vector<std::int64_t>{7, 10, 15, 15}));
}

// A disk that holds every write until the test lets it go, and tells which
// writes it was asked for.
struct held_disk {
  std::mutex mutex;
  std::condition_variable changed;
  bool ready = false;
  std::vector<std::int64_t> started;

  cursor_writer::write_function write() {
    return [this](const std::filesystem::path& p, std::int64_t seq) {
      std::unique_lock lock(mutex);
      started.push_back(seq);
      changed.notify_all();
      changed.wait(lock, [&] { return ready; });
      return write_cursor(p, seq);
    };
  }
  bool wait_started(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10),
                            [&] { return started.size() >= count; });
  }
  void let_go() {
    std::lock_guard lock(mutex);
    ready = true;
    changed.notify_all();
  }
};

TEST(CursorStore, WritesNeverHoldUpTheCaller) {
  temp_dir dir;
  const auto path = dir / "cursor";
  fake_clock clock;
  held_disk disk;
  asio::io_context io;
  cursor_writer writer(io.get_executor(), path, disk.write());
  CursorStore store(writer, 1, clock.function());

  // Each due check returns while the disk holds the write.
  const auto due_check_returns = [&] {
    auto check = std::async(std::launch::async, [&] { store.flush_if_due(); });
    const bool returned = check.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!returned) disk.let_go();
    return returned;
  };
  store.observe(1);
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(due_check_returns());
  ASSERT_TRUE(disk.wait_started(1));
  store.observe(2);
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(due_check_returns());
  store.observe(3);

  // The final write is handed over too: its completion waits for the writes
  // before it and its own, and runs on the caller's executor, not the
  // writer's thread.
  std::optional<std::thread::id> completed_on;
  store.async_final_flush([&] { completed_on = std::this_thread::get_id(); });
  io.poll();
  EXPECT_EQ(completed_on, std::nullopt);
  disk.let_go();
  io.restart();
  io.run();
  EXPECT_EQ(completed_on, std::this_thread::get_id());
  EXPECT_EQ(read_file(path), "3\n");
  EXPECT_EQ(store.flushed_seq(), 3);
  std::lock_guard lock(disk.mutex);
  EXPECT_EQ(disk.started, (std::vector<std::int64_t>{1, 2, 3}));
}

// At shutdown the runtime drops the upstream loop where it waits; one that
// waits for its final write lies in the writer's hands. Tearing the context
// down lets that write land first, and never resumes the loop.
TEST(CursorWriter, TearingTheContextDownFinishesTheFinalWriteFirst) {
  temp_dir dir;
  const auto path = dir / "cursor";
  held_disk disk;
  bool resumed = false;
  std::atomic<bool> tearing_down{false};
  std::jthread releaser;  // joined after the context is gone
  {
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          cursor_writer writer(co_await asio::this_coro::executor, path, disk.write());
          CursorStore store(writer, 3600);
          store.observe(42);
          co_await store.async_final_flush(asio::use_awaitable);
          resumed = true;
        },
        asio::detached);
    io.poll();
    const bool started = disk.wait_started(1);
    if (!started) disk.let_go();
    ASSERT_TRUE(started);
    io.stop();
    releaser = std::jthread([&] {
      tearing_down.wait(false);
      disk.let_go();
    });
    tearing_down = true;
    tearing_down.notify_one();
  }
  EXPECT_FALSE(resumed);
  EXPECT_EQ(read_file(path), "42\n");
}

}  // namespace
}  // namespace tidemark::translator
