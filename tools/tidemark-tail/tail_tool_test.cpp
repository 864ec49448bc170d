// tidemark-tail through its executable, reading from a stand-in service
// socket: the --did, --kind and --collection filters (with wildcards) print
// exactly the right events, bad filters are refused before connecting, and
// --stats reports on standard error while standard output stays NDJSON;
// following a Redis stream, an entry that is not one line of JSON is named on
// standard error and kept out of standard output; on a stand-in session
// socket, the request carries the cursor and filters, events go to standard
// output and notices to standard error, an error notice ends with status 1,
// and a reconnect resumes after the last event printed.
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
#include <mutex>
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

// A stand-in for the session socket: serves one scripted connection after
// another, each reading the request (unless told not to, as a service that
// refuses a connection at once may close before reading it), sending its
// frames and closing.
class fake_session_service {
 public:
  struct connection {
    std::vector<std::string> frames;
    bool read_request = true;
  };

  fake_session_service(const fs::path& path, std::vector<connection> script) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    thread_ = std::thread([this, script = std::move(script)] {
      for (const auto& c : script) {
        const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) return;
        std::string request;
        if (c.read_request && tidemark::ipc::read_frame(conn, request)) {
          std::lock_guard lock(mutex_);
          requests_.push_back(request);
        }
        for (const auto& f : c.frames) {
          if (tidemark::ipc::write_frame(conn, f)) break;
        }
        ::close(conn);
      }
    });
  }
  ~fake_session_service() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  int fd_ = -1;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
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
      {"a cursor without the session socket", {"--cursor", "5"}, "requires --session or --ws"},
      {"a token file without --ws", {"--token-file", "/dev/null"}, "requires --ws"},
      {"both a session socket and a WebSocket URL",
       {"--session", "/tmp/x.sock", "--ws", "ws://127.0.0.1:1/subscribe"},
       "excludes"},
      {"both sockets at once", {"--session", "/tmp/x.sock"}, "excludes"},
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
// SIGINT or SIGTERM ends the tool at once with status 0, also while it waits
// on a stream where nothing comes.
TEST_F(tail_tool, stop_signals_end_the_wait_on_a_quiet_stream) {
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    fs::remove(socket_path());
    fake_service service(socket_path(), true);
    tail_run run;
    start(run, {"--kind", "identity"});
    for (int i = 0; i < 3000 && read_text(run.out).empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(read_text(run.out), ndjson({3}));
    ::kill(run.pid, sig);
    EXPECT_EQ(run.wait(), 0) << read_text(run.err);
  }
}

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

namespace session {

// An event as the session socket sends it, at a given time_us.
std::string event_at(std::int64_t time_us, const std::string& rkey) {
  return R"({"did":"did:plc:alice","time_us":)" + std::to_string(time_us) +
         R"(,"kind":"commit","commit":{"rev":"r","operation":"create","collection":"app.bsky.feed.post","rkey":")" +
         rkey + R"(","record":{"kind":"error"}}})";
}

const std::string gap = R"({"kind":"gap","from":5,"to":99,"reason":"retention"})";
const std::string live = R"({"kind":"live"})";
const std::string refused = R"({"kind":"error","message":"too many session subscribers"})";

}  // namespace session

// The request holds exactly the options given, escaped as JSON; the service
// alone filters, so the tool prints every event it sends (an identity event
// although only commits were asked for), and its notices, in their own order,
// go to standard error.
TEST_F(tail_tool, session_sends_the_request_and_splits_events_from_notices) {
  struct row {
    const char* why;
    std::vector<std::string> args;
    std::string request;
  };
  const row rows[] = {
      {"live, every event", {}, "{}"},
      {"a cursor of 0", {"--cursor", "0"}, R"({"cursor":0})"},
      {"every key",
       {"--cursor", "5", "--collection", "app.bsky.feed.*", "--collection", "app.bsky.graphx",
        "--did", "did:plc:a\"b\\c", "--kind", "commit"},
       R"({"cursor":5,"collections":["app.bsky.feed.*","app.bsky.graphx"],"dids":["did:plc:a\"b\\c"],"kinds":["commit"]})"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.why);
    fs::remove(socket_path());
    tail_run run;
    std::vector<std::string> requests;
    {
      fake_session_service service(
          socket_path(), {{{session::gap, events[0], events[3], session::live, events[4]}}});
      std::vector<std::string> args = {"--session", socket_path().string()};
      args.insert(args.end(), r.args.begin(), r.args.end());
      start_tool(run, args);
      EXPECT_EQ(run.wait(), 0) << read_text(run.err);
      requests = service.requests();
    }
    EXPECT_EQ(requests, std::vector<std::string>{r.request});
    EXPECT_EQ(read_text(run.out), ndjson({0, 3, 4}));
    EXPECT_EQ(read_text(run.err), session::gap + "\n" + session::live + "\n");
  }
}

// An error notice is printed and ends the tool with status 1, also with
// --reconnect, and also when the service sends it before reading the request
// (as the first frame, where the tool once read the notice's kind after
// moving its text); an event's record whose "kind" is "error" is an event all
// the same, and nothing after the notice is printed.
TEST_F(tail_tool, session_error_notice_ends_with_status_1) {
  const std::string event = session::event_at(7, "a");
  struct row {
    const char* why;
    fake_session_service::connection connection;
    std::string printed;
  };
  const row rows[] = {
      {"after an event", {{event, session::refused, event}, true}, event + "\n"},
      {"before reading the request", {{session::refused, event}, false}, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.why);
    fs::remove(socket_path());
    tail_run run;
    {
      fake_session_service service(socket_path(), {r.connection});
      start_tool(run, {"--session", socket_path().string(), "--reconnect"});
      EXPECT_EQ(run.wait(), 1) << read_text(run.err);
    }
    EXPECT_EQ(read_text(run.out), r.printed);
    EXPECT_EQ(read_text(run.err), session::refused + "\n");
  }
}

// The first connection ends after two of the three events of the message at
// time_us 200. The reconnect asks from 200 again, and of what the service
// sends back, the two events printed already are skipped, once.
TEST_F(tail_tool, session_reconnect_resumes_after_the_last_event_printed) {
  using session::event_at;
  tail_run run;
  std::vector<std::string> requests;
  {
    fake_session_service service(socket_path(),
                                 {{{event_at(100, "a"), event_at(200, "b"), event_at(200, "c")}},
                                  {{event_at(200, "b"), event_at(200, "c"), event_at(200, "d"),
                                    event_at(300, "e"), session::refused}}});
    start_tool(run, {"--session", socket_path().string(), "--cursor", "100", "--reconnect",
                     "--kind", "commit"});
    EXPECT_EQ(run.wait(), 1) << read_text(run.err);
    requests = service.requests();
  }
  EXPECT_EQ(requests, (std::vector<std::string>{R"({"cursor":100,"kinds":["commit"]})",
                                                R"({"cursor":200,"kinds":["commit"]})"}));
  std::string expected;
  for (const auto& e : {event_at(100, "a"), event_at(200, "b"), event_at(200, "c"),
                        event_at(200, "d"), event_at(300, "e")}) {
    expected += e + "\n";
  }
  EXPECT_EQ(read_text(run.out), expected);
}

}  // namespace
