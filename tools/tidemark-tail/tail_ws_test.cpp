// tidemark-tail --ws against the real service, fed by the replay upstream
// and keeping an event log: for the same cursor and filters it prints what
// --session prints, byte for byte, so the request reaches the service intact
// (entries holding "&" and "=" included); a token file opens a listener that
// asks for tokens, and a wrong or missing token ends with status 1 and the
// 401 answer; a refused cursor, an error notice, another path and a lost
// connection end with status 1, a stop signal with 0; with --reconnect a
// restart of the service costs no event and repeats none; wss verifies the
// service's certificate against the trusted roots.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/service_harness.hpp"
#include "support/session_service.hpp"
#include "support/temp_dir.hpp"
#include "support/test_certs.hpp"

namespace {

namespace support = tidemark::translator::testing;
using namespace std::chrono_literals;

// How one run of the tool ended and what it wrote.
struct tail_result {
  std::optional<int> status;
  std::string out;
  std::string err;
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::int64_t time_us_of(const std::string& event) {
  constexpr std::string_view key = "\"time_us\":";
  return std::stoll(event.substr(event.find(key) + key.size()));
}

class tail_ws : public ::testing::Test {
 protected:
  // Starts the service with the listener (and `websocket_extra` in its
  // table), then the replay, and waits until the log holds every event.
  void start(std::uint64_t seed, std::size_t frames, const std::string& websocket_extra = "") {
    capture_ = support::write_capture(service_.capture_path(), seed, frames);
    service_.write_config("[translator.websocket]\nbind = \"127.0.0.1:" + std::to_string(ws_port_) +
                          "\"\n" + websocket_extra);
    ASSERT_NO_FATAL_FAILURE(start_service());
    replay_.emplace(support::replay_command(service_.capture_path(), service_.replay_port, {}),
                    service_.setup.dir / "replay.log");
    ASSERT_TRUE(support::eventually(
        [&] {
          return service_.metric("tidemark_translator_log_events_appended_total") ==
                 static_cast<double>(capture_.events.size());
        },
        60s))
        << service_process_->log();
  }

  void start_service() {
    service_process_.emplace(service_.setup.command(), service_.setup.log_path());
    ASSERT_TRUE(support::eventually([&] {
      return !service_process_->running() ||
             service_process_->log().find("WebSocket listener listening") != std::string::npos;
    })) << service_process_->log();
    ASSERT_TRUE(service_process_->running()) << service_process_->log();
  }

  std::string url(const std::string& scheme = "ws", const std::string& host = "127.0.0.1",
                  const std::string& path = "/subscribe") const {
    return scheme + "://" + host + ":" + std::to_string(ws_port_) + path;
  }

  // Starts the tool with `args` as `process`; standard output and error go
  // to files.
  void start_tail(std::optional<support::child_process>& process,
                  const std::vector<std::string>& args, std::vector<std::string> env = {}) {
    std::vector<std::string> argv = {(support::bin_dir() / "tidemark-tail").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    ++runs_;
    process.emplace(argv, err_path(), std::move(env), out_path());
  }

  // Runs the tool with `args` to its end.
  tail_result tail(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
    std::optional<support::child_process> process;
    start_tail(process, args, std::move(env));
    tail_result r;
    r.status = process->wait_exit(60s);
    r.out = support::slurp(out_path());
    r.err = support::slurp(err_path());
    return r;
  }

  std::filesystem::path out_path() const {
    return dir_.path() / ("tail-" + std::to_string(runs_) + ".out");
  }
  std::filesystem::path err_path() const {
    return dir_.path() / ("tail-" + std::to_string(runs_) + ".err");
  }

  std::string session_socket() const { return service_.session_socket_path().string(); }

  support::temp_dir dir_;
  support::session_service service_{dir_.path()};
  unsigned short ws_port_ = support::free_tcp_port();
  support::capture_stream capture_;
  std::optional<support::child_process> service_process_;
  std::optional<support::child_process> replay_;
  int runs_ = 0;
};

TEST_F(tail_ws, prints_what_the_session_socket_prints_for_the_same_request) {
  ASSERT_NO_FATAL_FAILURE(start(71, 400));
  const auto all = tail({"--session", session_socket(), "--cursor", "0", "--count",
                         std::to_string(capture_.events.size())});
  ASSERT_EQ(all.status, 0) << all.err;
  const auto events = lines_of(all.out);
  ASSERT_EQ(events.size(), capture_.events.size());

  // Resuming in the middle of the stream, at the first event of a message.
  std::size_t middle = events.size() / 2;
  while (middle > 0 && time_us_of(events[middle - 1]) == time_us_of(events[middle])) --middle;
  const std::string did = capture_.events[0].did;
  const auto count_of = [&](auto passes) {
    return static_cast<std::size_t>(
        std::count_if(capture_.events.begin(), capture_.events.end(), passes));
  };
  struct row {
    const char* why;
    std::vector<std::string> args;
    std::size_t expected;
  };
  const row rows[] = {
      {"every event from a cursor in the middle",
       {"--cursor", std::to_string(time_us_of(events[middle]))},
       events.size() - middle},
      {"one collection, commits only",
       {"--cursor", "0", "--kind", "commit", "--collection", "app.bsky.feed.like"},
       count_of([](const auto& e) { return e.collection == "app.bsky.feed.like"; })},
      {"a prefix, every kind",
       {"--cursor", "0", "--collection", "app.bsky.graph.*"},
       count_of([](const auto& e) {
         return e.kind != "commit" || e.collection.starts_with("app.bsky.graph.");
       })},
      {"an account, beside an entry that would read as further parameters unencoded",
       {"--cursor", "0", "--did", did, "--did", "did:plc:x&kind=identity&did=" + did + "#"},
       count_of([&](const auto& e) { return e.did == did; })},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.why);
    ASSERT_GT(r.expected, 0u);
    std::vector<std::string> args = r.args;
    args.insert(args.end(), {"--count", std::to_string(r.expected)});
    std::vector<std::string> session_args = {"--session", session_socket()};
    session_args.insert(session_args.end(), args.begin(), args.end());
    std::vector<std::string> ws_args = {"--ws", url()};
    ws_args.insert(ws_args.end(), args.begin(), args.end());

    const auto over_session = tail(session_args);
    const auto over_ws = tail(ws_args);
    ASSERT_EQ(over_session.status, 0) << over_session.err;
    ASSERT_EQ(over_ws.status, 0) << over_ws.err << service_process_->log();
    EXPECT_EQ(lines_of(over_ws.out).size(), r.expected);
    EXPECT_EQ(over_ws.out, over_session.out);
    EXPECT_EQ(over_ws.err, over_session.err);
  }
}

TEST_F(tail_ws, a_token_file_opens_the_listener_and_a_wrong_token_gets_the_401) {
  support::write_file(dir_.path() / "tokens", "the-first-token\nthe-right-token\n");
  ASSERT_NO_FATAL_FAILURE(
      start(73, 50, "tokens_file = \"" + (dir_.path() / "tokens").string() + "\"\n"));
  const std::string refused =
      "tidemark-tail: the service refused the upgrade: HTTP 401: a valid access token is "
      "required\n";
  struct row {
    const char* why;
    std::optional<std::string> token_file;  // its text; none: no --token-file
    int status;
  };
  const row rows[] = {
      {"a token on the file's one line", "the-right-token\n", 0},
      {"a line ended by CRLF", "the-right-token\r\n", 0},
      {"no line end", "the-first-token", 0},
      {"a wrong token", "the-wrong-token\n", 1},
      {"no token at all", std::nullopt, 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.why);
    std::vector<std::string> args = {"--ws", url(), "--cursor", "0", "--count", "3"};
    if (r.token_file) {
      const auto path = dir_.path() / ("token-" + std::to_string(runs_));
      support::write_file(path, *r.token_file);
      args.insert(args.end(), {"--token-file", path.string()});
    }
    const auto run = tail(args);
    ASSERT_EQ(run.status, r.status) << run.err;
    if (r.status == 0) {
      EXPECT_EQ(lines_of(run.out).size(), 3u);
    } else {
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.err, refused);
    }
  }
  // The file must hold a token.
  support::write_file(dir_.path() / "empty", "\n");
  const auto empty = tail({"--ws", url(), "--token-file", (dir_.path() / "empty").string()});
  EXPECT_EQ(empty.status, 2);
  EXPECT_NE(empty.err.find("its first line is empty"), std::string::npos) << empty.err;
}

TEST_F(tail_ws, refusals_and_a_lost_connection_end_with_status_1_a_stop_signal_with_0) {
  ASSERT_NO_FATAL_FAILURE(start(75, 50));
  struct row {
    const char* why;
    std::vector<std::string> args;
    std::string err;  // what standard error begins with
  };
  const row rows[] = {
      {"a negative cursor, refused before the upgrade",
       {"--ws", url(), "--cursor", "-5"},
       "tidemark-tail: the service refused the upgrade: HTTP 400: `cursor` must be an integer >= "
       "0\n"},
      {"a cursor in the future, refused with an error notice",
       {"--ws", url(), "--cursor", "9000000000000000"},
       R"({"kind":"error","message":"cursor 9000000000000000 is in the future)"},
      {"another path",
       {"--ws", url("ws", "127.0.0.1", "/elsewhere")},
       "tidemark-tail: the service refused the upgrade: HTTP 404: no WebSocket endpoint at this "
       "path\n"},
      {"nobody listening",
       {"--ws", "ws://127.0.0.1:" + std::to_string(support::free_tcp_port()) + "/subscribe"},
       "tidemark-tail: connect to 127.0.0.1:"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.why);
    const auto run = tail(r.args);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with(r.err)) << run.err;
  }

  // Live clients of a stream where nothing more comes: one stopped by each
  // stop signal, then one whose service goes away without a close.
  std::optional<support::child_process> process;
  const auto start_live_client = [&] {
    start_tail(process, {"--ws", url()});
    ASSERT_TRUE(support::eventually([&] {
      return support::slurp(err_path()).find(R"({"kind":"live"})") != std::string::npos;
    })) << support::slurp(err_path());
  };
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    ASSERT_NO_FATAL_FAILURE(start_live_client());
    process->signal(sig);
    EXPECT_EQ(process->wait_exit(), 0) << support::slurp(err_path());
  }
  ASSERT_NO_FATAL_FAILURE(start_live_client());
  service_process_->kill();
  EXPECT_EQ(process->wait_exit(), 1);
  EXPECT_TRUE(support::slurp(err_path())
                  .starts_with("{\"kind\":\"live\"}\ntidemark-tail: connection lost: "))
      << support::slurp(err_path());
}

// The tool has every event of the log and is live when the service stops;
// it reconnects to the restarted service from the time_us of its last event,
// skips that message's events it printed already, and goes on live. What it
// printed in all is the log, whole, once.
TEST_F(tail_ws, reconnecting_across_a_restart_of_the_service_prints_the_log_once) {
  ASSERT_NO_FATAL_FAILURE(start(79, 100));
  std::optional<support::child_process> follower;
  start_tail(follower, {"--ws", url(), "--cursor", "0", "--reconnect"});
  const auto out = out_path();
  const auto err = err_path();
  const auto lives = [&] { return support::count_of(support::slurp(err), R"({"kind":"live"})"); };
  ASSERT_TRUE(support::eventually([&] {
    return lines_of(support::slurp(out)).size() == capture_.events.size() && lives() == 1;
  })) << support::slurp(err);

  ASSERT_EQ(service_process_->stop(SIGTERM), 0) << service_process_->log();
  ASSERT_NO_FATAL_FAILURE(start_service());
  ASSERT_TRUE(support::eventually([&] { return lives() == 2; }, 60s)) << support::slurp(err);
  // The restarted service may take frames the replay sends again: wait until
  // its log stops growing and the tool has all it holds.
  double appended = -1;
  ASSERT_TRUE(support::eventually(
      [&] {
        const double now = service_.metric("tidemark_translator_log_events_appended_total");
        const bool settled = now == appended;
        appended = now;
        if (!settled) std::this_thread::sleep_for(500ms);
        return settled && lines_of(support::slurp(out)).size() ==
                              capture_.events.size() + static_cast<std::size_t>(appended);
      },
      60s))
      << support::slurp(err);
  follower->signal(SIGTERM);
  EXPECT_EQ(follower->wait_exit(), 0);
  const auto printed = support::slurp(out);

  const auto whole =
      tail({"--session", session_socket(), "--cursor", "0", "--count",
            std::to_string(capture_.events.size() + static_cast<std::size_t>(appended))});
  ASSERT_EQ(whole.status, 0) << whole.err;
  EXPECT_EQ(printed, whole.out);
}

// The service's certificate is issued by a throwaway authority: trusted
// through SSL_CERT_FILE, the connection opens; with the system's roots
// alone, the handshake fails on the verification.
TEST_F(tail_ws, wss_verifies_the_service_against_the_trusted_roots) {
  const support::test_ca ca;
  const auto identity = ca.issue("DNS:localhost,IP:127.0.0.1");
  support::write_file(dir_.path() / "ca.pem", ca.cert_pem());
  support::write_file(dir_.path() / "cert.pem", identity.cert_pem);
  support::write_file(dir_.path() / "key.pem", identity.key_pem);
  ASSERT_NO_FATAL_FAILURE(start(77, 50,
                                "tls_cert_file = \"" + (dir_.path() / "cert.pem").string() +
                                    "\"\ntls_key_file = \"" + (dir_.path() / "key.pem").string() +
                                    "\"\n"));
  const std::vector<std::string> trusted = {"SSL_CERT_FILE=" + (dir_.path() / "ca.pem").string()};
  for (const auto* host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    const auto run = tail({"--ws", url("wss", host), "--cursor", "0", "--count", "3"}, trusted);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(lines_of(run.out).size(), 3u);
  }
  const auto untrusted = tail({"--ws", url("wss"), "--cursor", "0", "--count", "3"});
  EXPECT_EQ(untrusted.status, 1);
  EXPECT_TRUE(untrusted.err.starts_with("tidemark-tail: TLS handshake with 127.0.0.1:"))
      << untrusted.err;
  EXPECT_NE(untrusted.err.find("certificate verify failed"), std::string::npos) << untrusted.err;
  EXPECT_EQ(untrusted.out, "");
}

}  // namespace
