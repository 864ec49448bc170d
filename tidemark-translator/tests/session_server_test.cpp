// The session server over a real Unix socket, with a real bus and a history
// held in memory: refused requests and their notices, the request time
// limit, the subscriber cap, replay then live with the filter changed
// mid-stream, a refused later request, and hang-ups.
#include "session_server.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "logging.hpp"
#include "metrics.hpp"
#include "service_error.hpp"
#include "support/memory_history.hpp"
#include "support/service_harness.hpp"
#include "support/session_events.hpp"
#include "support/temp_dir.hpp"
#include "tidemark/ipc_frame.hpp"
#include "tidemark/little_endian.hpp"

namespace tidemark::translator {
namespace {

namespace json = boost::json;
using testing::eventually;

constexpr std::int64_t t0 = 1'700'000'000'000'000;
std::int64_t time_of(int i) { return t0 + 10 * static_cast<std::int64_t>(i); }

// A blocking client; reads give up after a while so a fault fails the test
// instead of hanging it.
struct client {
  int fd = -1;
  explicit client(const std::filesystem::path& path) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval timeout{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.native().copy(addr.sun_path, sizeof addr.sun_path - 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << errno;
  }
  ~client() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  void send(std::string_view request) {
    EXPECT_FALSE(ipc::write_frame(fd, request).has_value());
  }
  // The next frame's JSON, or "" at the end of the stream.
  json::object next() {
    std::string payload;
    auto r = ipc::read_frame(fd, payload);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    if (!r || !*r) return {};
    return json::parse(payload).as_object();
  }
  bool at_end() {
    std::string payload;
    auto r = ipc::read_frame(fd, payload);
    return r && !*r;
  }
};

std::string error_of(const json::object& notice) {
  if (!notice.contains("kind") || notice.at("kind") != "error") return "not an error notice";
  return std::string(notice.at("message").as_string());
}

class SessionServer : public ::testing::Test {
 protected:
  SessionServer() {
    auto [sender, first] = EventBus::create(1 << 12);
    tx_.emplace(std::move(sender));
  }
  ~SessionServer() override {
    if (server_) server_->stop();
  }

  void start(bool with_log = true, std::size_t max_subscribers = 16,
             std::chrono::milliseconds time_limit = std::chrono::seconds(10)) {
    session_server_settings settings;
    settings.session_socket_path = path_;
    settings.session_max_subscribers = max_subscribers;
    settings.request_time_limit = time_limit;
    server_.emplace(settings, *tx_, with_log ? &history_ : nullptr, published_);
  }

  // Message i: a commit (index 0) and an account event (index 1) of
  // "did:plc:<index>", held by the log at once.
  void publish(int i) {
    std::vector<event_frame> frames;
    frames.push_back(testing::frame_at(testing::commit_event("did:plc:0", "app.x.y", time_of(i)), 0));
    frames.push_back(testing::frame_at(testing::account_event("did:plc:1", time_of(i)), 1));
    for (const auto& f : frames) history_.add(f.position(), std::string(f.wire()));
    published_->about_to_publish(frames.front().position(), frames.back().position());
    tx_->publish_all(frames);
    history_.settle_through(*published_->newest());
  }

  testing::temp_dir dir_;
  std::filesystem::path path_ = dir_ / "session.sock";
  std::optional<EventBus::sender> tx_;
  std::shared_ptr<published_position> published_ = std::make_shared<published_position>();
  testing::memory_history history_;
  std::optional<session_server> server_;
};

TEST_F(SessionServer, RefusedRequestsGetAnErrorNoticeAndTheConnectionCloses) {
  start(false);
  struct row {
    std::string request;
    std::string error;
  };
  const row rows[] = {
      {R"({"foo":1})", "unknown key `foo`"},
      {"not json", "request is not valid JSON: syntax error"},
      {R"({"collections":["a.*b"]})",
       R"(`collections` entry "a.*b": "*" may only end an entry, right after a "." (as in "app.bsky.graph.*"))"},
      {R"({"cursor":0})", "no event log configured"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.request);
    client c(path_);
    c.send(r.request);
    EXPECT_EQ(error_of(c.next()), r.error);
    EXPECT_TRUE(c.at_end());
  }
  // A request frame above the limit is refused from its header alone.
  client big(path_);
  const auto header = ipc::encode_frame_header(ipc::MAX_FRAME_BYTES + 1);
  ASSERT_EQ(::write(big.fd, header.data(), header.size()), 4);
  EXPECT_EQ(error_of(big.next()), "request frame of 4194305 bytes exceeds the limit of 4194304");
  EXPECT_TRUE(big.at_end());
}

TEST_F(SessionServer, NoRequestInTimeIsRefused) {
  start(true, 16, std::chrono::milliseconds(200));
  client c(path_);
  EXPECT_EQ(error_of(c.next()), "no request within 200 ms");
  EXPECT_TRUE(c.at_end());
}

TEST_F(SessionServer, SubscribersBeyondTheCapAreRefused) {
  start(false, 2);
  client a(path_), b(path_);
  a.send("{}");
  b.send("{}");
  EXPECT_EQ(a.next().at("kind"), "live");
  EXPECT_EQ(b.next().at("kind"), "live");
  client c(path_);
  EXPECT_EQ(error_of(c.next()), "too many session subscribers");
  EXPECT_TRUE(c.at_end());
  // A subscriber that leaves makes room; its hang-up is noticed while it waits.
  a.close();
  ASSERT_TRUE(eventually([] { return metrics::session_socket().subscribers.value() == 1; }));
  client d(path_);
  d.send("{}");
  EXPECT_EQ(d.next().at("kind"), "live");
}

TEST_F(SessionServer, ReplayThenLiveWithTheFilterChangedMidStream) {
  for (int i = 0; i < 5; ++i) publish(i);
  start();
  log_capture capture;
  client c(path_);
  c.send(R"({"cursor":)" + std::to_string(time_of(2)) + R"(,"kinds":["commit"]})");
  std::vector<std::int64_t> commits;
  for (;;) {
    const auto frame = c.next();
    ASSERT_FALSE(frame.empty());
    if (frame.at("kind") == "live") break;
    ASSERT_EQ(frame.at("kind"), "commit");
    commits.push_back(frame.at("time_us").as_int64());
  }
  EXPECT_EQ(commits, (std::vector<std::int64_t>{time_of(2), time_of(3), time_of(4)}));

  // Live, then a new filter: from some message on, accounts only. Every
  // message is seen whole under one filter or the other, in order.
  c.send(R"({"kinds":["account"]})");
  int i = 5;
  bool switched = false;
  while (!switched) {
    ASSERT_LT(i, 5000) << "the new filter never took effect";
    publish(i);
    auto first = c.next();
    ASSERT_EQ(first.at("time_us").as_int64(), time_of(i));
    switched = first.at("kind") == "account";
    ++i;
  }
  for (int k = 0; k < 5; ++k, ++i) {
    publish(i);
    auto frame = c.next();
    EXPECT_EQ(frame.at("kind"), "account");
    EXPECT_EQ(frame.at("time_us").as_int64(), time_of(i));
  }
  // A cursor in a later request is refused.
  c.send(R"({"cursor":5})");
  EXPECT_EQ(error_of(c.next()), "`cursor` can only be given in the first request");
  EXPECT_TRUE(c.at_end());
  ASSERT_TRUE(eventually([&] {
    return capture.contains("session subscriber connected");
  }));
}

TEST_F(SessionServer, StopClosesEveryConnection) {
  start(false);
  client c(path_);
  c.send("{}");
  EXPECT_EQ(c.next().at("kind"), "live");
  server_->stop();
  EXPECT_TRUE(c.at_end());
  EXPECT_EQ(metrics::session_socket().subscribers.value(), 0);
  server_->stop();
}

TEST(SessionServerSocket, AnythingButASocketAtThePathIsRefused) {
  testing::temp_dir dir;
  std::ofstream(dir / "file") << "keep me";
  auto [tx, rx] = EventBus::create(8);
  session_server_settings settings;
  settings.session_socket_path = dir / "file";
  try {
    session_server server(settings, tx, nullptr, std::make_shared<published_position>());
    FAIL() << "a regular file was replaced";
  } catch (const service_error& e) {
    EXPECT_EQ(std::string(e.what()), "refusing to replace " + (dir / "file").string() + ": not a socket");
  }
  settings.session_socket_path.clear();
  try {
    session_server server(settings, tx, nullptr, std::make_shared<published_position>());
    FAIL() << "an empty path was taken";
  } catch (const service_error& e) {
    EXPECT_EQ(std::string(e.what()), "session socket path is empty");
  }
}

}  // namespace
}  // namespace tidemark::translator
