// Tests of the runtime and the supervisor with stand-in task bodies: the
// worker count, how a task's end is reported, logged and turned into an exit
// status, the stop on SIGINT and SIGTERM, tasks dropped where they wait when
// the runtime stops, and the creation of the event bus.
#include "supervisor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "logging.hpp"
#include "shell.hpp"

namespace tidemark::translator {
namespace {

namespace asio = boost::asio;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;

// A body that waits (practically) forever, as the real tasks do.
boost::asio::awaitable<task_result> wait_forever() {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(24));
  co_await timer.async_wait(asio::use_awaitable);
  co_return task_result{};
}

named_task forever(std::string name) {
  return {std::move(name), wait_forever};
}

// Whether the process catches `sig`, read from the kernel's view of it.
bool signal_caught(int sig) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigCgt:", 0) == 0) {
      const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      return (mask >> (sig - 1)) & 1;
    }
  }
  return false;
}

// Sends `sig` to the process as soon as a handler for it is installed.
std::thread send_when_caught(int sig) {
  return std::thread([sig] {
    while (!signal_caught(sig)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ::kill(::getpid(), sig);
  });
}

// By default one worker per CPU the process may run on, not per CPU of the
// machine.
TEST(Runtime, OneWorkerPerAllowedCpuByDefault) {
  cpu_set_t saved;
  ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
  EXPECT_LE(default_worker_count(), static_cast<unsigned>(CPU_COUNT(&saved)));
  int first = 0;
  while (!CPU_ISSET(first, &saved)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  const unsigned on_one_cpu = default_worker_count();
  {
    runtime rt;
    EXPECT_EQ(rt.thread_count(), 1u);
  }
  ::sched_setaffinity(0, sizeof saved, &saved);
  EXPECT_EQ(on_one_cpu, 1u);
  runtime two(2);
  EXPECT_EQ(two.thread_count(), 2u);
}

TEST(Runtime, CpuQuotaOfTheCgroup) {
  const std::pair<const char*, std::optional<unsigned>> rows[] = {
      {"max 100000\n", std::nullopt},      // no quota
      {"100000 100000\n", 1u},             // one CPU
      {"150000 100000\n", 2u},             // a part of a CPU counts as one
      {"400000 100000", 4u},               // no line feed
      {"50000 100000\n", 1u},              // half a CPU still gets a worker
      {"1 1000000\n", 1u},                 // a sliver of a CPU
      {"", std::nullopt},                  // unreadable file
      {"max\n", std::nullopt},             // no period
      {"100000 0\n", std::nullopt},        // no period length
      {"-100000 100000\n", std::nullopt},  // not a quota
      {"1e5 100000\n", std::nullopt},      // not a whole number
  };
  for (const auto& [text, cpus] : rows) {
    SCOPED_TRACE(text);
    EXPECT_EQ(cpu_quota_cpus(text), cpus);
  }
}

TEST(Runtime, CgroupPathOfTheProcess) {
  const std::pair<const char*, std::optional<std::string>> rows[] = {
      {"0::/system.slice/tidemark.service\n", "/system.slice/tidemark.service"},
      {"12:cpu,cpuacct:/old\n1:name=systemd:/old\n0::/\n", "/"},  // hybrid hierarchy
      {"1:name=systemd:/user.slice\n", std::nullopt},             // cgroup v1 only
      {"", std::nullopt},
  };
  for (const auto& [text, path] : rows) {
    SCOPED_TRACE(text);
    EXPECT_EQ(cgroup_v2_path(text), path);
  }
}

// A failed task exits with 1 so that a supervisor restarting on failure
// brings the service back; a signal or a task's success exits with 0.
TEST(Supervisor, ExitStatusByStopReason) {
  using kind = stop_reason::kind;
  const std::pair<kind, int> rows[] = {
      {kind::task_error, 1}, {kind::task_failed, 1}, {kind::task_returned, 0},
      {kind::sigint, 0},     {kind::sigterm, 0},
  };
  for (const auto& [what, status] : rows) {
    stop_reason reason;
    reason.what = what;
    EXPECT_EQ(exit_status(reason), status) << static_cast<int>(what);
  }
}

// Of events ready together, the first that exits 1 wins, else the first in slot order (tasks in
// start order, then SIGINT, then SIGTERM), whatever order they were reported in: a task failing
// while a SIGTERM arrives must not exit 0 by chance.
TEST(Supervisor, ChoosesAmongReadyEventsByFixedPriority) {
  using kind = stop_reason::kind;
  // Slots: tasks "upstream" and "ipc_server", then SIGINT, then SIGTERM.
  const char* const names[] = {"upstream", "ipc_server", "", ""};
  struct row {
    const char* name;
    std::vector<std::pair<std::size_t, kind>> reports;  // in report order
    kind what;
    std::string task;
  };
  const row rows[] = {
      {"panic and SIGTERM",
       {{1, kind::task_failed}, {3, kind::sigterm}},
       kind::task_failed,
       "ipc_server"},
      {"SIGTERM, then an error",
       {{3, kind::sigterm}, {0, kind::task_error}},
       kind::task_error,
       "upstream"},
      {"SIGINT and an error",
       {{2, kind::sigint}, {1, kind::task_error}},
       kind::task_error,
       "ipc_server"},
      {"success, then a panic",
       {{0, kind::task_returned}, {1, kind::task_failed}},
       kind::task_failed,
       "ipc_server"},
      {"two failures: start order",
       {{1, kind::task_error}, {0, kind::task_failed}},
       kind::task_failed,
       "upstream"},
      {"success and SIGTERM: slot order",
       {{3, kind::sigterm}, {1, kind::task_returned}},
       kind::task_returned,
       "ipc_server"},
      {"both signals: slot order", {{3, kind::sigterm}, {2, kind::sigint}}, kind::sigint, ""},
      {"a slot keeps its first report",
       {{1, kind::task_returned}, {1, kind::task_failed}},
       kind::task_returned,
       "ipc_server"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    stop_events events;
    events.reset(4);
    for (const auto& [slot, what] : r.reports) {
      stop_reason reason;
      reason.what = what;
      reason.task = names[slot];
      events.report(slot, reason);
    }
    for (int look = 0; look < 2; ++look) {  // waiting again gives the same answer
      const stop_reason chosen = events.wait();
      EXPECT_EQ(chosen.what, r.what);
      EXPECT_EQ(chosen.task, r.task);
    }
  }
}

TEST(Supervisor, ReportsHowTheFirstTaskEnded) {
  struct row {
    const char* name;
    std::function<asio::awaitable<task_result>()> body;
    stop_reason::kind what;
    std::string err;
    std::string line;
  };
  const row rows[] = {
      {"success", []() -> asio::awaitable<task_result> { co_return task_result{}; },
       stop_reason::kind::task_returned, "",
       " INFO tidemark_translator: task returned Ok task=\"quick\""},
      {"error with causes",
       []() -> asio::awaitable<task_result> {
         co_return tidemark::fail(
             service_error("Address already in use (os error 98)").context("bind 127.0.0.1:9001"));
       },
       stop_reason::kind::task_error, "bind 127.0.0.1:9001",
       "ERROR tidemark_translator: task exited with error task=\"quick\" err=bind "
       "127.0.0.1:9001"},
      {"exception",
       []() -> asio::awaitable<task_result> {
         throw std::runtime_error("boom");
         co_return task_result{};
       },
       stop_reason::kind::task_failed, "task quick panicked: boom",
       "ERROR tidemark_translator: task panicked or was cancelled task=\"quick\" err=task quick "
       "panicked: boom"},
      {"exception after a suspension",
       []() -> asio::awaitable<task_result> {
         asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
         co_await timer.async_wait(asio::use_awaitable);
         throw 42;
       },
       stop_reason::kind::task_failed, "task quick panicked: unknown exception",
       "ERROR tidemark_translator: task panicked or was cancelled task=\"quick\" err=task quick "
       "panicked: unknown exception"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    log_capture capture("info");
    runtime rt(2);
    supervisor sup(rt);
    sup.start({forever("upstream"), {"quick", r.body}, forever("metrics")});
    sup.watch_sigterm();
    const stop_reason reason = sup.wait();
    EXPECT_EQ(reason.what, r.what);
    EXPECT_EQ(reason.task, "quick");
    EXPECT_EQ(reason.err, r.err);
    rt.stop();
    EXPECT_THAT(capture.lines(), ElementsAre(EndsWith(r.line)));
  }
}

TEST(Supervisor, StopsOnSigterm) {
  log_capture capture("info");
  runtime rt(2);
  {
    supervisor sup(rt);
    sup.start({forever("upstream"), forever("ipc_server"), forever("metrics")});
    sup.watch_sigterm();
    ASSERT_TRUE(signal_caught(SIGTERM));
    ::kill(::getpid(), SIGTERM);
    const stop_reason reason = sup.wait();
    EXPECT_EQ(reason.what, stop_reason::kind::sigterm);
    EXPECT_EQ(reason.task, "");
    rt.stop();
  }
  EXPECT_THAT(capture.lines(),
              ElementsAre(EndsWith(" INFO tidemark_translator: SIGTERM received, shutting down")));
  // Destroying the supervisor puts the default action back.
  EXPECT_FALSE(signal_caught(SIGTERM));
}

TEST(Supervisor, WatchesSigintOnlyOnceWaiting) {
  log_capture capture("info");
  runtime rt(2);
  supervisor sup(rt);
  sup.start({forever("upstream"), forever("ipc_server"), forever("metrics")});
  sup.watch_sigterm();
  EXPECT_FALSE(signal_caught(SIGINT));
  std::thread sender = send_when_caught(SIGINT);
  const stop_reason reason = sup.wait();
  sender.join();
  EXPECT_EQ(reason.what, stop_reason::kind::sigint);
  rt.stop();
  EXPECT_THAT(capture.lines(),
              ElementsAre(EndsWith(" INFO tidemark_translator: SIGINT received, shutting down")));
}

// Counts how many of its kind are alive, so a test can see a task's frame go.
struct tracked {
  static inline std::atomic<int> alive{0};
  tracked() { ++alive; }
  ~tracked() { --alive; }
};

TEST(Supervisor, OtherTasksKeepRunningUntilTheRuntimeStops) {
  log_capture capture("info");
  auto ticks = std::make_shared<std::atomic<int>>(0);
  {
    runtime rt(2);
    supervisor sup(rt);
    auto ticker = [ticks]() -> asio::awaitable<task_result> {
      tracked guard;
      asio::steady_timer timer(co_await asio::this_coro::executor);
      for (;;) {
        ++*ticks;
        timer.expires_after(std::chrono::milliseconds(1));
        co_await timer.async_wait(asio::use_awaitable);
      }
    };
    auto ends_after_ticks = [ticks]() -> asio::awaitable<task_result> {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      while (*ticks < 3) {
        timer.expires_after(std::chrono::milliseconds(1));
        co_await timer.async_wait(asio::use_awaitable);
      }
      co_return task_result{};
    };
    sup.start({{"upstream", ticker}, {"ipc_server", ends_after_ticks}, forever("metrics")});
    sup.watch_sigterm();
    const stop_reason reason = sup.wait();
    EXPECT_EQ(reason.task, "ipc_server");
    // The ticker was not told anything and goes on until the runtime stops.
    const int seen = *ticks;
    while (*ticks < seen + 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(tracked::alive, 1);
  }
  // Stopping dropped the ticker where it waited, and nothing else was logged.
  EXPECT_EQ(tracked::alive, 0);
  EXPECT_THAT(capture.lines(), ElementsAre(HasSubstr("task returned Ok task=\"ipc_server\"")));
}

TEST(Supervisor, ASecondEndIsNotReported) {
  log_capture capture("info");
  runtime rt(2);
  supervisor sup(rt);
  auto quick = []() -> asio::awaitable<task_result> { co_return task_result{}; };
  sup.start({{"upstream", quick}, {"ipc_server", quick}, forever("metrics")});
  sup.watch_sigterm();
  const stop_reason reason = sup.wait();
  EXPECT_THAT(reason.task, ::testing::AnyOf("upstream", "ipc_server"));
  rt.stop();
  EXPECT_EQ(capture.lines().size(), 1u);
}

// The bus is created with the configured capacity and byte budget; a
// capacity it cannot have is a start-up error naming the bus.
TEST(Shell, CreatesTheEventBus) {
  EventBus::sender bus = create_event_bus(10000, 1 << 20);
  EXPECT_EQ(bus.capacity(), 16384u);
  EXPECT_EQ(bus.receiver_count(), 0u);  // the first receiver is gone
  try {
    create_event_bus(0, 1 << 20);
    FAIL() << "created";
  } catch (const service_error& e) {
    EXPECT_EQ(e.message(), "create the event bus");
    EXPECT_THAT(e.causes(), ElementsAre("event bus capacity must be at least 1"));
  }
}

}  // namespace
}  // namespace tidemark::translator
