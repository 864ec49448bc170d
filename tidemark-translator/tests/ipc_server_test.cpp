// Tests of the IPC server over real Unix sockets in a temporary directory:
// fan-out to several subscribers, late subscribers, lag, vanished and
// oversized cases, and the preparation of the listening socket.
#include "ipc_server.hpp"

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "logging.hpp"
#include "metrics.hpp"
#include "support/event_bus_testing.hpp"
#include "tidemark/event_json.hpp"
#include "tidemark/ipc_frame.hpp"

namespace {

namespace asio = boost::asio;
using tidemark::ipc::StreamEvent;
using tidemark::translator::EventBus;
using tidemark::translator::log_capture;
using tidemark::translator::task_result;
using tidemark::translator::testing::publish;
namespace metrics = tidemark::translator::metrics;

// An account event numbered `n`, and the payload a subscriber gets for it.
StreamEvent account_event(std::int64_t n) {
  StreamEvent ev;
  ev.did = "did:plc:subscriber" + std::to_string(n);
  ev.time_us = 1700000000000000 + n;
  ev.kind = tidemark::ipc::EventKind::Account;
  ev.account = tidemark::ipc::EventAccount{
      .seq = n, .did = ev.did, .time = "2024-01-01T00:00:00Z", .active = true, .status = {}};
  return ev;
}

std::string payload_of(const StreamEvent& ev) {
  return *tidemark::ipc::event_to_json(ev);
}

// The frame the publisher puts on the bus for an event.
tidemark::translator::event_frame frame_of(const StreamEvent& ev) {
  return *tidemark::translator::event_frame::of(ev);
}

// A commit whose JSON text exceeds the frame limit.
StreamEvent oversized_event() {
  StreamEvent ev;
  ev.did = "did:plc:big";
  ev.kind = tidemark::ipc::EventKind::Commit;
  ev.commit = tidemark::ipc::EventCommit{
      .rev = "r",
      .operation = tidemark::ipc::CommitOperation::Create,
      .collection = "app.test.blob",
      .rkey = "k",
      .cid = "bafy",
      .record = tidemark::ipc::record_json::from_canonical_text(
          "\"" + std::string(tidemark::ipc::MAX_FRAME_BYTES, 'a') + "\"")};
  return ev;
}

// A blocking client socket; reads give up after a while so a fault fails the
// test instead of hanging it.
struct client {
  int fd = -1;
  explicit client(const std::string& path) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << errno;
  }
  ~client() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  std::string next_payload() {
    std::string payload;
    auto r = tidemark::ipc::read_frame(fd, payload);
    EXPECT_TRUE(r && *r) << (r ? "end of stream" : r.error().message);
    return payload;
  }
};

class IpcServer : public ::testing::Test {
 protected:
  IpcServer() {
    char tmpl[] = "/tmp/tidemark-ipc-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/events.sock";
  }
  ~IpcServer() override {
    io_.stop();
    if (runner_.joinable()) runner_.join();
    std::filesystem::remove_all(dir_);
  }

  void start(std::size_t capacity = 64) { start_at(path_, capacity); }
  void start_at(std::filesystem::path path, std::size_t capacity = 64) {
    auto [tx, first] = EventBus::create(capacity);
    tx_.emplace(std::move(tx));
    result_ = asio::co_spawn(io_, tidemark::translator::run_ipc_server(std::move(path), *tx_),
                             asio::use_future);
    io_.poll();  // prepares the socket and waits in accept
  }

  // Lets the runtime work from this thread until `done` holds.
  void poll_until(const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      ASSERT_LT(std::chrono::steady_clock::now(), give_up);
      if (io_.poll() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  void wait_for_subscribers(std::size_t n) {
    poll_until([&] { return tx_->receiver_count() == n; });
  }
  // From here on the runtime runs on its own thread.
  void run_in_background() {
    runner_ = std::thread([this] { io_.run(); });
  }
  void wait_in_background_for_subscribers(std::size_t n) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (tx_->receiver_count() != n) {
      ASSERT_LT(std::chrono::steady_clock::now(), give_up);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // The task's error, once it has ended.
  std::string end_error() {
    poll_until(
        [&] { return result_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    auto r = result_.get();
    return r ? "ended without error" : r.error().message();
  }

  // Destroyed after the runtime thread has stopped logging.
  log_capture logs_{"trace"};
  std::string dir_;
  std::string path_;
  asio::io_context io_;
  std::optional<EventBus::sender> tx_;
  std::future<task_result> result_;
  std::thread runner_;
};

TEST_F(IpcServer, EverySubscriberGetsEveryLaterEventInOrder) {
  start();
  client a(path_), b(path_);
  wait_for_subscribers(2);
  run_in_background();
  // Whatever a subscriber sends is never read and changes nothing.
  ASSERT_EQ(::write(a.fd, "hello?", 6), 6);
  for (int i = 1; i <= 5; ++i) publish(*tx_, frame_of(account_event(i)));
  client late(path_);
  wait_in_background_for_subscribers(3);
  publish(*tx_, frame_of(account_event(6)));
  for (int i = 1; i <= 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(a.next_payload(), payload_of(account_event(i)));
    EXPECT_EQ(b.next_payload(), payload_of(account_event(i)));
  }
  EXPECT_EQ(late.next_payload(), payload_of(account_event(6)));
  EXPECT_TRUE(
      logs_.contains(" INFO tidemark_translator::ipc_server: IPC socket listening path=" + path_));
  EXPECT_TRUE(logs_.contains(" INFO tidemark_translator::ipc_server: IPC subscriber connected"));
}

// With 4 slots, a subscriber that takes nothing while 10 events are
// published loses 6 (counted and logged), then gets the last 4 in order.
TEST_F(IpcServer, LaggingSubscriberSkipsOverwrittenEventsAndStays) {
  start(4);
  client a(path_);
  wait_for_subscribers(1);
  auto& lagged = metrics::events_dropped_total().with_label("ipc_lag");
  const auto before = lagged.value();
  for (int i = 1; i <= 10; ++i) publish(*tx_, frame_of(account_event(i)));
  run_in_background();
  for (int i = 7; i <= 10; ++i) EXPECT_EQ(a.next_payload(), payload_of(account_event(i)));
  EXPECT_EQ(lagged.value() - before, 6u);
  EXPECT_TRUE(logs_.contains(" WARN tidemark_translator::ipc_server: IPC subscriber lagged lag=6"));
  publish(*tx_, frame_of(account_event(11)));
  EXPECT_EQ(a.next_payload(), payload_of(account_event(11)));
}

// A subscriber that hangs up is released while no event flows, whether it
// sent something first or not. One that only shut down its sending side
// still reads, so it stays; when it closes too, it is released without
// waiting for an event as well.
TEST_F(IpcServer, ClosedSubscribersAreReleasedWithoutWaitingForAnEvent) {
  start();
  client a(path_), gone(path_), chatty(path_), half(path_);
  wait_for_subscribers(4);
  run_in_background();
  gone.close();
  ASSERT_EQ(::write(chatty.fd, "bye", 3), 3);
  chatty.close();
  ASSERT_EQ(::shutdown(half.fd, SHUT_WR), 0);
  wait_in_background_for_subscribers(2);
  const auto lines = logs_.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.ends_with(
                                "DEBUG tidemark_translator::ipc_server: IPC subscriber gone "
                                "err=peer closed the connection");
                          }),
            2);

  publish(*tx_, frame_of(account_event(1)));
  EXPECT_EQ(a.next_payload(), payload_of(account_event(1)));
  EXPECT_EQ(half.next_payload(), payload_of(account_event(1)));
  half.close();
  wait_in_background_for_subscribers(1);
  publish(*tx_, frame_of(account_event(2)));
  EXPECT_EQ(a.next_payload(), payload_of(account_event(2)));
}

// An event whose text is too large for a frame is skipped for each
// subscriber; the connection stays and the stream stays intact.
TEST_F(IpcServer, OversizedEventIsSkippedAndTheConnectionKept) {
  start();
  client a(path_), b(path_);
  wait_for_subscribers(2);
  auto& oversize = metrics::events_dropped_total().with_label("ipc_oversize");
  const auto before = oversize.value();
  run_in_background();
  publish(*tx_, frame_of(account_event(1)));
  publish(*tx_, frame_of(oversized_event()));
  publish(*tx_, frame_of(account_event(2)));
  for (client* c : {&a, &b}) {
    EXPECT_EQ(c->next_payload(), payload_of(account_event(1)));
    EXPECT_EQ(c->next_payload(), payload_of(account_event(2)));
  }
  EXPECT_EQ(oversize.value() - before, 2u);
  const auto len = payload_of(oversized_event()).size();
  EXPECT_TRUE(
      logs_.contains(" WARN tidemark_translator::ipc_server: IPC event too large; skipped len=" +
                     std::to_string(len)));
  EXPECT_EQ(tx_->receiver_count(), 2u);
}

TEST_F(IpcServer, SocketLeftByAnEarlierRunIsReplaced) {
  {
    // A bound socket whose owner is gone leaves its file behind.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path_.copy(addr.sun_path, sizeof addr.sun_path - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  start();
  client a(path_);
  wait_for_subscribers(1);
  struct stat st {};
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
}

// Only a socket is ever removed from the configured path; anything else
// there ends the task and is left exactly as it was.
TEST_F(IpcServer, WhatIsNotASocketIsNeverReplaced) {
  const std::string target = dir_ + "/precious.txt";
  std::ofstream(target) << "keep me";
  struct row {
    const char* what;
    std::function<void(const std::string&)> make;
  };
  const row rows[] = {
      {"regular file", [](const std::string& p) { std::ofstream(p) << "keep me"; }},
      {"directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }},
      {"symbolic link",
       [&](const std::string& p) { ASSERT_EQ(::symlink(target.c_str(), p.c_str()), 0); }},
      {"dangling symbolic link",
       [&](const std::string& p) { ASSERT_EQ(::symlink("/nonexistent", p.c_str()), 0); }},
      {"FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string path = dir_ + "/events-" + std::to_string(&r - rows) + ".sock";
    r.make(path);
    struct stat before {};
    ASSERT_EQ(::lstat(path.c_str(), &before), 0);
    start_at(path);
    EXPECT_EQ(end_error(), "refusing to replace " + path + ": not a socket");
    io_.restart();
    struct stat after {};
    ASSERT_EQ(::lstat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
  }
  std::ifstream in(dir_ + "/events-0.sock");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");
  std::ifstream linked(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(linked), {}), "keep me");
}

TEST_F(IpcServer, LongestAllowedPathListens) {
  // 107 bytes: one short of the socket address's path field.
  const std::string path = dir_ + "/" + std::string(107 - dir_.size() - 1, 's');
  ASSERT_EQ(path.size(), 107u);
  start_at(path);
  client a(path);
  wait_for_subscribers(1);
}

TEST_F(IpcServer, SocketThatCannotBePreparedEndsTheTask) {
  struct row {
    std::string path;
    const char* error;
  };
  const row rows[] = {
      {dir_ + "/" + std::string(108 - dir_.size() - 1, 'l'), "path must be shorter than SUN_LEN"},
      {dir_ + std::string("/a\0b", 4), "file name contained an unexpected NUL byte"},
      {dir_ + "/missing/events.sock", "No such file or directory (os error 2)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.error);
    start_at(r.path);
    EXPECT_EQ(end_error(), r.error);
    io_.restart();
  }
}

}  // namespace
