// A page in headless Chromium as a WebSocket client of the real service,
// with a real event log and the replay upstream: the browser's own
// WebSocket, with the permessage-deflate it offers, gets exactly the events
// of the capture that its cursor and filters in the URL select, replayed and
// live, and a text message it sends replaces the filters.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/headless_browser.hpp"
#include "support/service_harness.hpp"
#include "support/session_client.hpp"
#include "support/session_service.hpp"
#include "support/temp_dir.hpp"

namespace tidemark::translator {
namespace {

namespace support = tidemark::translator::testing;
using namespace std::chrono_literals;
using support::session_transcript;

// Chromium starts in a few seconds on an idle machine; the sanitized service
// beside it and other tests on the same cores can make that much longer.
constexpr auto page_limit = 180s;

// What the page reported (see tests/support/ws_page.html).
struct page_run {
  std::optional<std::string> extensions;  // set once the connection opened
  session_transcript transcript;
  std::size_t text_bytes = 0;  // of every message, as received
  std::string end;             // "count" or "closed"; empty while the page runs
  int close_code = 0;
};

page_run read_page(const std::vector<support::console_line>& lines) {
  page_run run;
  for (const auto& line : lines) {
    if (line.tag == "O") {
      run.extensions = line.text;
    } else if (line.tag == "M") {
      run.text_bytes += line.text.size();
      run.transcript.add(support::to_session_message(line.text));
    } else if (line.tag == "E") {
      const auto value = boost::json::parse(line.text).as_object();
      run.end = std::string(value.at("end").as_string());
      if (const auto* code = value.if_contains("code")) {
        run.close_code = static_cast<int>(code->as_int64());
      }
    }
  }
  return run;
}

// A reference of the session filters, written apart from the service's.
struct reference_filter {
  std::vector<std::string> collections;  // exact, or "prefix.*"
  std::vector<std::string> kinds;

  bool passes(const support::expected_event& e) const {
    if (!kinds.empty() && std::find(kinds.begin(), kinds.end(), e.kind) == kinds.end()) {
      return false;
    }
    if (collections.empty() || e.kind != "commit") return true;
    return std::any_of(collections.begin(), collections.end(), [&](const std::string& c) {
      return c.ends_with(".*") ? e.collection.starts_with(c.substr(0, c.size() - 1))
                               : e.collection == c;
    });
  }

  // The filter as URL parameters, each after `&`.
  std::string query() const {
    std::string out;
    for (const auto& c : collections) out += "&collection=" + support::percent_encode(c);
    for (const auto& k : kinds) out += "&kind=" + k;
    return out;
  }
};

constexpr const char* sent_bytes = "tidemark_translator_websocket_sent_bytes_total";
constexpr const char* clients = "tidemark_translator_websocket_clients";

class browser_clients : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!support::chromium_installed()) {
      GTEST_SKIP() << support::chromium_path << " is absent; scripts/setup installs chromium";
    }
  }

  void start(std::uint64_t seed, std::size_t frames) {
    capture_ = support::write_capture(service_.capture_path(), seed, frames);
    service_.write_config("[translator.websocket]\nbind = \"127.0.0.1:" + std::to_string(ws_port_) +
                          "\"\n");
    service_process_.emplace(service_.setup.command(), service_.setup.log_path());
    ASSERT_TRUE(support::eventually([&] {
      return !service_process_->running() ||
             service_process_->log().find("WebSocket listener listening") != std::string::npos;
    })) << service_process_->log();
    ASSERT_TRUE(service_process_->running()) << service_process_->log();
  }

  // Opens the page on the service's URL with `query` (its parameters, each
  // after `&`) and `fragment` (more of the page's parameters, each after
  // `&`), in a browser of its own.
  support::headless_browser& open_page(const std::string& query, const std::string& fragment) {
    const auto dir = service_.setup.dir / ("browser-" + std::to_string(browsers_.size() + 1));
    std::filesystem::create_directories(dir);
    const std::string ws_url = "ws://127.0.0.1:" + std::to_string(ws_port_) + "/subscribe" +
                               (query.empty() ? "" : "?" + query.substr(1));
    return *browsers_.emplace_back(std::make_unique<support::headless_browser>(
        dir, "file://" TIDEMARK_WS_PAGE "#url=" + support::percent_encode(ws_url) + fragment));
  }

  // Runs the page until it has `events` events and closed; a page that does
  // not get there in time fails the test with what it and the browser said.
  page_run run_page(const std::string& query, std::size_t events) {
    auto& browser = open_page(query, "&events=" + std::to_string(events));
    if (!browser.wait_for("E", page_limit)) {
      const auto run = read_page(browser.console());
      ADD_FAILURE() << "the page did not end within " << page_limit.count()
                    << " s: " << (run.extensions ? "opened" : "never opened") << ", "
                    << run.transcript.events.size() << " of " << events << " events; "
                    << (browser.running() ? "chromium still runs" : "chromium exited")
                    << "\nchromium's log:\n"
                    << browser.own_log() << "\nthe service's log:\n"
                    << service_process_->log();
      return run;
    }
    auto run = read_page(browser.console());
    browser.stop();
    return run;
  }

  // The capture's events that `filter` passes, from its frame `first_frame` on.
  std::vector<support::expected_event> selected(const reference_filter& filter,
                                                std::size_t first_frame = 0) const {
    std::vector<support::expected_event> out;
    for (const auto& e : capture_.events)
      if (e.frame >= first_frame && filter.passes(e)) out.push_back(e);
    return out;
  }

  support::temp_dir dir_;
  support::session_service service_{dir_.path()};
  unsigned short ws_port_ = support::free_tcp_port();
  support::capture_stream capture_;
  std::optional<support::child_process> service_process_;
  std::vector<std::unique_ptr<support::headless_browser>> browsers_;
};

// Likes from the start of the log, while the stream still runs; then, from
// the time_us of a like half-way, the graph's collections and posts. The
// first connection also proves the compression: the service wrote fewer
// bytes than the browser read.
TEST_F(browser_clients, a_cursor_and_filters_in_the_url_select_exactly_the_captured_events) {
  ASSERT_NO_FATAL_FAILURE(start(71, 1200));
  // Paced, so that the first page may hand over from the log to live.
  auto replay = service_.start_replay({"--rate", "300"});

  const reference_filter likes{{"app.bsky.feed.like"}, {"commit"}};
  const auto wanted = selected(likes);
  ASSERT_GT(wanted.size(), 20u);
  const double sent_before = service_.metric(sent_bytes);
  const auto first = run_page("&cursor=0" + likes.query(), wanted.size());
  ASSERT_EQ(first.end, "count");
  ASSERT_TRUE(first.extensions.has_value());
  EXPECT_TRUE(first.extensions->starts_with("permessage-deflate")) << *first.extensions;
  EXPECT_EQ(support::texts_of(first.transcript.events), support::texts_of(wanted));
  for (const auto& n : first.transcript.notices) {
    const bool leading_retention = n.kind == "gap" && n.reason == "retention" && n.from == 0;
    EXPECT_TRUE(n.kind == "live" || leading_retention) << n.text;
  }
  // Every write to it is counted once the service has let the connection go.
  ASSERT_TRUE(support::eventually([&] { return service_.metric(clients) == 0; }))
      << service_.setup.metrics();
  const double wire = service_.metric(sent_bytes) - sent_before;
  EXPECT_GT(wire, 0);
  EXPECT_LT(wire, static_cast<double>(first.text_bytes))
      << "uncompressed, the service writes at least the bytes of the messages";

  const std::size_t at = wanted.size() / 2;
  const std::int64_t cursor = first.transcript.events[at].time_us;
  // time_us grows from one upstream message to the next: the cursor selects
  // the events of that like's message and of every later one.
  const reference_filter graph_and_posts{{"app.bsky.graph.*", "app.bsky.feed.post"}, {}};
  const auto rest = selected(graph_and_posts, wanted[at].frame);
  ASSERT_FALSE(rest.empty());
  const auto second =
      run_page("&cursor=" + std::to_string(cursor) + graph_and_posts.query(), rest.size());
  ASSERT_EQ(second.end, "count");
  EXPECT_EQ(support::texts_of(second.transcript.events), support::texts_of(rest));
  for (const auto& n : second.transcript.notices) EXPECT_EQ(n.kind, "live") << n.text;
  EXPECT_EQ(service_process_->stop(SIGTERM), 0) << service_process_->log();
}

// A page open before the stream: live only, likes, until it has 20 and
// sends posts as its new filters, compressed as the browser compresses its
// own messages. What it gets must be the likes up to some point of the
// stream and the posts after it.
TEST_F(browser_clients, a_live_page_gets_the_stream_and_its_message_replaces_the_filters) {
  ASSERT_NO_FATAL_FAILURE(start(73, 800));
  const reference_filter likes{{"app.bsky.feed.like"}, {"commit"}};
  const reference_filter posts{{"app.bsky.feed.post"}, {"commit"}};
  const std::string new_filters = R"({"collections":["app.bsky.feed.post"],"kinds":["commit"]})";
  auto& browser =
      open_page(likes.query(), "&after=20&send=" + support::percent_encode(new_filters));
  const auto live_came = [&] {
    return read_page(browser.console()).transcript.live_after.has_value();
  };
  ASSERT_TRUE(support::eventually([&] { return live_came() || !browser.running(); }, page_limit) &&
              live_came())
      << "no `live` notice reached the page\nchromium's log:\n"
      << browser.own_log() << "\nthe service's log:\n"
      << service_process_->log();
  // Paced, so that the new filters take over while most of the stream is to come.
  auto replay = service_.start_replay({"--rate", "300"});

  // The stream's last post closes every possible cut.
  const auto all_posts = support::texts_of(selected(posts));
  ASSERT_FALSE(all_posts.empty());
  const auto last_message = [&] {
    const auto& lines = browser.console();
    for (auto line = lines.rbegin(); line != lines.rend(); ++line)
      if (line->tag == "M") return support::without_time(line->text);
    return std::string();
  };
  ASSERT_TRUE(support::eventually([&] { return last_message() == all_posts.back(); }, page_limit))
      << "the page did not get the stream's last post: "
      << read_page(browser.console()).transcript.events.size() << " events\nchromium's log:\n"
      << browser.own_log() << "\nthe service's log:\n"
      << service_process_->log();
  const auto run = read_page(browser.console());
  browser.stop();

  ASSERT_TRUE(run.extensions.has_value());
  EXPECT_TRUE(run.extensions->starts_with("permessage-deflate")) << *run.extensions;
  EXPECT_EQ(run.end, "");
  ASSERT_EQ(run.transcript.notices.size(), 1u) << "only the `live` notice was due";
  EXPECT_EQ(run.transcript.live_after, std::optional<std::size_t>(0));
  const auto got = support::texts_of(run.transcript.events);
  bool matched = false;
  for (std::size_t cut = 0; cut <= capture_.events.size() && !matched; ++cut) {
    std::vector<std::string> reference;
    for (std::size_t i = 0; i < capture_.events.size(); ++i) {
      const auto& e = capture_.events[i];
      if (i < cut ? likes.passes(e) : posts.passes(e)) reference.push_back(e.text);
    }
    matched = reference == got;
  }
  EXPECT_TRUE(matched) << "no cut of the stream gives what the page got: " << got.size()
                       << " events";
  EXPECT_GE(std::count_if(got.begin(), got.end(),
                          [](const std::string& t) {
                            return t.find("\"app.bsky.feed.like\"") != std::string::npos;
                          }),
            20);
  EXPECT_EQ(service_process_->stop(SIGTERM), 0) << service_process_->log();
}

}  // namespace
}  // namespace tidemark::translator
