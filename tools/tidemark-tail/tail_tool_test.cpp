// tidemark-tail through its executable, reading from a stand-in service
// socket: the --did, --kind and --collection filters (with wildcards) print
// exactly the right events, bad filters are refused before connecting, and
// --stats reports on standard error while standard output stays NDJSON;
// following a Redis stream, an entry that is not one line of JSON is named on
// standard error and kept out of standard output.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/redis_server.hpp"
#include "tidemark/ipc_frame.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string commit(const std::string& did, const std::string& collection) {
  return R"({"did":")" + did +
         R"(","time_us":1,"kind":"commit","commit":{"rev":"r","operation":"create","collection":")" +
         collection + R"(","rkey":"k","record":{"did":"did:plc:inner","kind":"account"}}})";
}

// What the service would send: commits, an identity and an account event.
const std::vector<std::string> events = {
    commit("did:plc:alice", "app.bsky.feed.post"),   // 0
    commit("did:plc:bob", "app.bsky.graph.follow"),  // 1
    commit("did:plc:alice", "app.bsky.graphx"),      // 2
    R"({"did":"did:plc:bob","time_us":2,"kind":"identity","identity":{"seq":5,"did":"did:plc:bob","time":"t"}})",  // 3
    R"({"did":"did:plc:carol","time_us":3,"kind":"account","account":{"seq":6,"did":"did:plc:carol","time":"t","active":true}})",  // 4
};

// A stand-in for the service's IPC socket: accepts one subscriber, sends it
// every event, and closes once `release` is set (at once by default).
class fake_service {
 public:
  explicit fake_service(const fs::path& path, bool hold = false) : release_(!hold) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    thread_ = std::thread([this] {
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) return;
      accepted_ = true;
      for (const auto& e : events) {
        if (tidemark::ipc::write_frame(conn, e)) break;
      }
      for (int i = 0; i < 3000 && !release_; ++i) std::this_thread::sleep_for(10ms);
      ::close(conn);
    });
  }
  ~fake_service() {
    release_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  void release() { release_ = true; }
  bool accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  std::atomic<bool> release_;
  std::atomic<bool> accepted_{false};
  std::thread thread_;
};

struct tail_run {
  pid_t pid = -1;
  fs::path out, err;

  // Waits up to 30 s for the exit; its status, or -1.
  int wait() {
    for (int i = 0; i < 3000; ++i) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }
  ~tail_run() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

class tail_tool : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tidemark-tail-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path socket_path() const { return dir_ / "events.sock"; }

  // Starts tidemark-tail on the socket with `args`; standard output and error
  // go to files of their own.
  void start(tail_run& run, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"--socket", socket_path().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    start_tool(run, argv);
  }

  // Starts tidemark-tail with `args` alone.
  void start_tool(tail_run& run, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {
        (fs::canonical("/proc/self/exe").parent_path() / "tidemark-tail").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> c_args;
    for (auto& a : argv) c_args.push_back(a.data());
    c_args.push_back(nullptr);
    run.out = dir_ / "out";
    run.err = dir_ / "err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, run.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, run.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    const int rc = posix_spawn(&run.pid, c_args[0], &actions, nullptr, c_args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(rc, 0) << std::strerror(rc);
  }

  static std::string ndjson(const std::vector<std::size_t>& indices) {
    std::string out;
    for (auto i : indices) out += events[i] + "\n";
    return out;
  }

  fs::path dir_;
};

TEST_F(tail_tool, filters_print_exactly_the_matching_events) {
  struct row {
    const char* why;
    std::vector<std::string> args;
    std::vector<std::size_t> printed;
  };
  const row rows[] = {
      {"no filter", {}, {0, 1, 2, 3, 4}},
      {"exact collection", {"--collection", "app.bsky.graphx"}, {2}},
      {"wildcard stops at the dot", {"--collection", "app.bsky.graph.*"}, {1}},
      {"wildcard beside an exact name",
       {"--collection", "app.bsky.feed.post", "--collection", "app.bsky.graph.*"},
       {0, 1}},
      {"wide wildcard, commits only", {"--collection", "app.*"}, {0, 1, 2}},
      {"one account, every kind", {"--did", "did:plc:bob"}, {1, 3}},
      {"several accounts", {"--did", "did:plc:alice", "--did", "did:plc:carol"}, {0, 2, 4}},
      {"an account named only inside a record", {"--did", "did:plc:inner"}, {}},
      {"kinds", {"--kind", "identity", "--kind", "account"}, {3, 4}},
      {"every filter at once",
       {"--kind", "commit", "--did", "did:plc:alice", "--collection", "app.bsky.feed.*",
        "--collection", "app.bsky.graphx"},
       {0, 2}},
      {"count after filtering", {"--kind", "commit", "--count", "2"}, {0, 1}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.why);
    fs::remove(socket_path());
    tail_run run;
    {
      fake_service service(socket_path());
      start(run, r.args);
      EXPECT_EQ(run.wait(), 0) << read_text(run.err);
    }
    EXPECT_EQ(read_text(run.out), ndjson(r.printed));
  }
}

TEST_F(tail_tool, bad_filters_are_refused_before_connecting) {
  struct row {
    const char* why;
    std::vector<std::string> args;
    const char* message;
  };
  const row rows[] = {
      {"a lone star", {"--collection", "*"}, "may only end an entry"},
      {"a star inside", {"--collection", "app.*.post"}, "may only end an entry"},
      {"a star without its dot", {"--collection", "app.bsky*"}, "may only end an entry"},
      {"an empty entry", {"--collection", ""}, "an empty collection matches nothing"},
      {"an unknown kind", {"--kind", "repo"}, "repo"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.why);
    fs::remove(socket_path());
    fake_service service(socket_path());
    tail_run run;
    start(run, r.args);
    const int status = run.wait();
    EXPECT_NE(status, 0);
    EXPECT_NE(status, -1);
    EXPECT_NE(read_text(run.err).find(r.message), std::string::npos) << read_text(run.err);
    EXPECT_EQ(read_text(run.out), "");
    EXPECT_FALSE(service.accepted());
  }
}

// While the connection stays open, a rate line arrives every second on
// standard error; standard output holds nothing but the printed events.
TEST_F(tail_tool, stats_report_on_standard_error_only) {
  tail_run run;
  {
    fake_service service(socket_path(), true);
    start(run, {"--stats", "--kind", "identity"});
    std::string err;
    for (int i = 0; i < 3000; ++i) {
      err = read_text(run.err);
      if (err.find("5 received, 1 printed in total") != std::string::npos) break;
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_NE(err.find("tidemark-tail: "), std::string::npos) << err;
    EXPECT_NE(err.find(" events/s received, "), std::string::npos) << err;
    EXPECT_NE(err.find("5 received, 1 printed in total\n"), std::string::npos) << err;
    service.release();
    EXPECT_EQ(run.wait(), 0) << err;
  }
  EXPECT_EQ(read_text(run.out), ndjson({3}));
}

// Anyone may add to the stream: an entry that is not JSON, or JSON over
// several lines, would break the NDJSON, so it is named on standard error
// and skipped; the events around it are printed.
TEST_F(tail_tool, redis_entries_that_are_not_json_lines_go_to_standard_error) {
  tidemark::translator::testing::redis_server redis(dir_ / "redis");
  ASSERT_TRUE(redis.start()) << redis.log();
  {
    auto conn = redis.connect();
    ASSERT_TRUE(conn);
    const std::vector<std::pair<std::string, std::string>> entries = {
        {"1-0", events[0]},   {"2-0", "not json"},
        {"2-1", "{\"did\":"}, {"3-0", "{\"did\":\n\"did:plc:bob\"}"},
        {"4-0", events[3]},
    };
    for (const auto& [id, event] : entries) {
      auto reply = conn->command({"XADD", "tidemark:events", id, "event", event});
      ASSERT_TRUE(reply && reply->type == REDIS_REPLY_STRING) << conn->error();
    }
  }
  tail_run run;
  start_tool(run, {"--redis", redis.url(), "--from", "0", "--count", "2"});
  EXPECT_EQ(run.wait(), 0) << read_text(run.err);
  EXPECT_EQ(read_text(run.out), ndjson({0, 3}));
  const std::string err = read_text(run.err);
  for (const char* line : {"tidemark-tail: entry 2-0 is not a JSON line (",
                           "tidemark-tail: entry 2-1 is not a JSON line (",
                           "tidemark-tail: entry 3-0 is not a JSON line (it spans several lines), "
                           "skipped\n"}) {
    EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
  }
}

}  // namespace
