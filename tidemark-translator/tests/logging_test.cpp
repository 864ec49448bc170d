// Tests of the logger: filter decisions, the exact text and JSON lines, the
// choice of filter and format at set-up, the bounded queue to standard output
// (drops and their notice, flush), and whole, ordered lines under concurrency.
#include "logging.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tidemark::translator {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr auto trace = log_level::trace;
constexpr auto debug = log_level::debug;
constexpr auto info = log_level::info;
constexpr auto warn = log_level::warn;
constexpr auto error = log_level::error;
constexpr std::string_view service = log_target::service;
constexpr std::string_view upstream = log_target::upstream;
constexpr std::string_view ipc = log_target::ipc_server;

TEST(LogFilter, Decisions) {
  struct row {
    const char* filter;
    log_level level;
    std::string_view target;
    bool enabled;
  };
  const row rows[] = {
      {"info", info, service, true},
      {"info", error, "some_library::io", true},
      {"info", debug, upstream, false},
      {"INFO", info, service, true},  // level names in any case
      {"info,tidemark_translator::upstream=debug", debug, upstream, true},
      {"info,tidemark_translator::upstream=debug", trace, upstream, false},
      {"info,tidemark_translator::upstream=debug", debug, service, false},
      {"info,tidemark_translator::upstream=debug", debug, ipc, false},
      // The most specific directive decides, whatever the order.
      {"tidemark_translator::upstream=trace,tidemark_translator=warn", trace, upstream, true},
      {"tidemark_translator::upstream=trace,tidemark_translator=warn", info, ipc, false},
      {"debug,tidemark_translator=error", warn, service, false},
      {"debug,tidemark_translator=error", debug, "other", true},
      // A target directive covers targets below it in the path, and only those.
      {"tidemark_translator=warn", warn, upstream, true},
      {"tidemark_translator=warn", error, "other", false},
      {"tidemark=debug", info, service, false},
      {"tidemark_translator::up=trace", error, upstream, false},
      // A target alone enables every level for it.
      {"tidemark_translator", trace, ipc, true},
      {"tidemark_translator", error, "other", false},
      {"warn,tidemark_translator=off", error, service, false},
      {"warn,tidemark_translator=off", error, "other", true},
      {"off", error, service, false},
      // The last directive for the same target wins.
      {"debug,info", debug, service, false},
      {"info,debug", debug, service, true},
      // Span-qualified directives apply only inside spans, which never happen.
      {"info,tidemark_translator[session]=trace", debug, service, false},
      // Without any directive, errors still get through.
      {"", error, service, true},
      {"", warn, service, false},
      {" , ", error, service, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(::testing::Message()
                 << r.filter << " " << static_cast<int>(r.level) << " " << r.target);
    std::vector<std::string> complaints;
    const log_filter filter = log_filter::parse_lossy(r.filter, complaints);
    EXPECT_TRUE(complaints.empty());
    EXPECT_EQ(filter.enabled(r.level, r.target), r.enabled);
  }
}

TEST(LogFilter, InvalidPiecesAreReportedAndDropped) {
  std::vector<std::string> complaints;
  const log_filter filter =
      log_filter::parse_lossy("info,tidemark_translator=loud,=debug,two words,x[y", complaints);
  EXPECT_THAT(
      complaints,
      ElementsAre("ignoring `tidemark_translator=loud`: `loud` is not a level (expected trace, "
                  "debug, info, warn, error or off)",
                  "ignoring `=debug`: missing target before `=`",
                  "ignoring `two words`: `two words` is not a target (a module path such as "
                  "tidemark_translator)",
                  "ignoring `x[y`: unclosed `[`"));
  EXPECT_TRUE(filter.enabled(info, service));
  EXPECT_FALSE(filter.enabled(debug, service));
  EXPECT_FALSE(filter.enabled(trace, service));
}

TEST(LogFilter, StrictParseRejectsAnyInvalidPiece) {
  EXPECT_TRUE(log_filter::parse_strict("warn,tidemark_translator=debug"));
  EXPECT_FALSE(log_filter::parse_strict("warn,tidemark_translator=loud"));
  EXPECT_FALSE(log_filter::parse_strict(""));
  EXPECT_FALSE(log_filter::parse_strict(","));
}

TEST(ChooseLogFilter, EnvironmentWinsOnlyWhenValid) {
  struct row {
    const char* env;
    const char* level;
    bool info_enabled;  // for the service's own target
    std::size_t complaints;
  };
  const row rows[] = {
      {"warn", "info", false, 0},
      {"warn", "info,x=loud", false, 0},  // level is not read at all
      {"debug,=bad", "warn", false, 0},   // invalid variable ignored silently
      {"", "info", true, 0},              // empty variable ignored
      {nullptr, "warn", false, 0},
      {"info\xff", "warn", false, 0},  // not UTF-8
      {nullptr, "info,tidemark_translator=loud", true, 1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(::testing::Message() << (r.env ? r.env : "(unset)") << " / " << r.level);
    std::vector<std::string> complaints;
    const log_filter filter = choose_log_filter(r.env, r.level, complaints);
    EXPECT_EQ(filter.enabled(info, service), r.info_enabled);
    EXPECT_EQ(complaints.size(), r.complaints);
  }
}

constexpr std::int64_t noon_us = 1738324800'123456;  // 2025-01-31T12:00:00.123456Z

TEST(FormatLogLine, TextLines) {
  const log_format plain{};
  EXPECT_EQ(format_log_line(plain, noon_us, info, service, "tidemark-translator starting",
                            {display_field("upstream", "wss://relay.example/subscribe"),
                             display_field("ipc", "/run/tidemark.sock")}),
            "2025-01-31T12:00:00.123456Z  INFO tidemark_translator: tidemark-translator starting "
            "upstream=wss://relay.example/subscribe ipc=/run/tidemark.sock\n");
  EXPECT_EQ(format_log_line(plain, noon_us, error, service, "task exited with error",
                            {text_field("task", "metrics"), display_field("err", "bind failed")}),
            "2025-01-31T12:00:00.123456Z ERROR tidemark_translator: task exited with error "
            "task=\"metrics\" err=bind failed\n");
  EXPECT_EQ(format_log_line(plain, 0, warn, upstream, "m",
                            {int_field("i", -42), uint_field("u", 18446744073709551615u),
                             bool_field("b", true), float_field("f", 1.5)}),
            "1970-01-01T00:00:00.000000Z  WARN tidemark_translator::upstream: m i=-42 "
            "u=18446744073709551615 b=true f=1.5\n");
  // Text lines keep a field named `message` as it is.
  EXPECT_EQ(format_log_line(plain, 0, warn, upstream, "m",
                            {text_field("error", "E"), text_field("message", "bye")}),
            "1970-01-01T00:00:00.000000Z  WARN tidemark_translator::upstream: m error=\"E\" "
            "message=\"bye\"\n");
  EXPECT_EQ(format_log_line(plain, std::nullopt, debug, ipc, "m", {}),
            "<unknown time> DEBUG tidemark_translator::ipc_server: m\n");
  EXPECT_EQ(format_log_line(plain, -1, trace, service, "m", {}),
            "1969-12-31T23:59:59.999999Z TRACE tidemark_translator: m\n");
}

TEST(FormatLogLine, OutsideTextNeverBreaksTheLine) {
  const log_format plain{};
  EXPECT_EQ(
      format_log_line(plain, noon_us, info, service, "m",
                      {text_field("t", "a\"b\\c\nd\te\x1b\x7f"),
                       display_field("d", "x\r\ny\"z\\\xc2\x85"), text_field("bad", "ok\xff\xc3")}),
      "2025-01-31T12:00:00.123456Z  INFO tidemark_translator: m "
      "t=\"a\\\"b\\\\c\\nd\\te\\u{1b}\\u{7f}\" d=x\\r\\ny\"z\\\\u{85} "
      "bad=\"ok\xEF\xBF\xBD\xEF\xBF\xBD\"\n");
  // Text that is valid UTF-8 and printable stays as it is.
  EXPECT_EQ(format_log_line(plain, noon_us, info, service, "m", {text_field("t", "caf\xc3\xa9")}),
            "2025-01-31T12:00:00.123456Z  INFO tidemark_translator: m t=\"caf\xc3\xa9\"\n");
}

// Characters that reorder text on screen (bidirectional embeddings,
// overrides, isolates) or start a new line there (line and paragraph
// separators) are escaped in every form; their neighbours are not.
TEST(FormatLogLine, TextThatMovesOrBreaksTheLineIsEscaped) {
  struct row {
    const char* name;
    std::string raw;
    std::string text;  // as a quoted field in a text line
    std::string json;
  };
  const row rows[] = {
      {"left-to-right embedding", "\u202A", "\\u{202a}", "\\u202a"},
      {"right-to-left override", "\u202E", "\\u{202e}", "\\u202e"},
      {"left-to-right isolate", "\u2066", "\\u{2066}", "\\u2066"},
      {"first strong isolate", "\u2068", "\\u{2068}", "\\u2068"},
      {"pop directional isolate", "\u2069", "\\u{2069}", "\\u2069"},
      {"line separator", "\u2028", "\\u{2028}", "\\u2028"},
      {"paragraph separator", "\u2029", "\\u{2029}", "\\u2029"},
      // Just outside the ranges: printed as they are.
      {"zero width joiner", "\u200D", "\u200D", "\u200D"},
      {"narrow no-break space", "\u202F", "\u202F", "\u202F"},
      {"invisible separator", "\u2063", "\u2063", "\u2063"},
      {"inhibit symmetric swapping", "\u206A", "\u206A", "\u206A"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string value = "a" + r.raw + "b";
    EXPECT_EQ(format_log_line({}, 0, warn, upstream, "m", {text_field("t", value)}),
              "1970-01-01T00:00:00.000000Z  WARN tidemark_translator::upstream: m t=\"a" + r.text +
                  "b\"\n");
    EXPECT_EQ(format_log_line({}, 0, warn, upstream, "m" + r.raw, {display_field("d", value)}),
              "1970-01-01T00:00:00.000000Z  WARN tidemark_translator::upstream: m" + r.text +
                  " d=a" + r.text + "b\n");
    EXPECT_EQ(format_log_line({.json = true}, 0, warn, upstream, "m", {text_field("t", value)}),
              "{\"timestamp\":\"1970-01-01T00:00:00.000000Z\",\"level\":\"WARN\",\"fields\":{"
              "\"message\":\"m\",\"t\":\"a" +
                  r.json + "b\"},\"target\":\"tidemark_translator::upstream\"}\n");
  }
}

TEST(FormatLogLine, ColouredText) {
  EXPECT_EQ(format_log_line({.json = false, .color = true}, noon_us, warn, service, "m",
                            {text_field("task", "x")}),
            "\x1b[2m2025-01-31T12:00:00.123456Z\x1b[0m \x1b[33m WARN\x1b[0m "
            "\x1b[2mtidemark_translator:\x1b[0m m task=\"x\"\n");
}

TEST(FormatLogLine, JsonLines) {
  const log_format json{.json = true};
  EXPECT_EQ(format_log_line(json, noon_us, info, service, "tidemark-translator starting",
                            {display_field("upstream", "wss://relay.example/subscribe"),
                             display_field("ipc", "/run/tidemark.sock")}),
            "{\"timestamp\":\"2025-01-31T12:00:00.123456Z\",\"level\":\"INFO\",\"fields\":{"
            "\"message\":\"tidemark-translator starting\",\"upstream\":\"wss://"
            "relay.example/subscribe\",\"ipc\":\"/run/tidemark.sock\"},\"target\":"
            "\"tidemark_translator\"}\n");
  EXPECT_EQ(format_log_line(json, noon_us, error, upstream, "m",
                            {int_field("i", -1), uint_field("u", 2), bool_field("b", false),
                             float_field("f", 0.25), float_field("nan", std::nan("")),
                             text_field("t", "q\"\\\n\x01\xff")}),
            "{\"timestamp\":\"2025-01-31T12:00:00.123456Z\",\"level\":\"ERROR\",\"fields\":{"
            "\"message\":\"m\",\"i\":-1,\"u\":2,\"b\":false,\"f\":0.25,\"nan\":\"nan\","
            "\"t\":\"q\\\"\\\\\\n\\u0001\xEF\xBF\xBD\"},\"target\":"
            "\"tidemark_translator::upstream\"}\n");
  // The upstream error frame carries a field named `message`: in JSON it gets
  // a key of its own so readers that keep one value per key see both.
  EXPECT_EQ(format_log_line(json, noon_us, warn, upstream, "upstream #error frame",
                            {text_field("error", "ConsumerTooSlow"), text_field("message", "bye")}),
            "{\"timestamp\":\"2025-01-31T12:00:00.123456Z\",\"level\":\"WARN\",\"fields\":{"
            "\"message\":\"upstream #error frame\",\"error\":\"ConsumerTooSlow\","
            "\"error_message\":\"bye\"},\"target\":\"tidemark_translator::upstream\"}\n");
  // Colour never applies to JSON.
  EXPECT_EQ(format_log_line({.json = true, .color = true}, noon_us, info, service, "m", {}),
            format_log_line(json, noon_us, info, service, "m", {}));
}

TEST(LogCapture, CapturesWhatPassesItsFilter) {
  {
    log_capture capture("info");
    EXPECT_TRUE(log_enabled(info, service));
    EXPECT_FALSE(log_enabled(debug, upstream));
    log_info(service, "kept", {text_field("task", "metrics")});
    log_debug(upstream, "dropped");
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr("  INFO tidemark_translator: kept task=\"metrics\""));
    EXPECT_TRUE(capture.contains("kept"));
    EXPECT_FALSE(capture.contains("dropped"));
  }
  log_capture json("warn", true);
  log_warn(upstream, "w");
  EXPECT_THAT(json.lines(), ElementsAre(HasSubstr("\"fields\":{\"message\":\"w\"}")));
}

TEST(RepeatLimiter, PassesTheFirstLinesOfEachTextPerWindowAndCountsTheRest) {
  using namespace std::chrono_literals;
  using held_back = repeat_limiter::held_back;
  const auto t0 = repeat_limiter::clock::time_point{} + 1h;
  repeat_limiter limiter(3, 1s);
  auto admitted = [&](std::string_view message, auto at, int times) {
    int passed = 0;
    for (int i = 0; i < times; ++i) passed += limiter.admit(upstream, message, at) ? 1 : 0;
    return passed;
  };
  auto counts = [](const std::vector<held_back>& ended) {
    std::vector<std::pair<std::string, std::uint64_t>> out;
    for (const auto& e : ended) {
      EXPECT_EQ(e.target, upstream);
      out.emplace_back(e.message, e.count);
    }
    return out;
  };
  using counted = std::vector<std::pair<std::string, std::uint64_t>>;

  EXPECT_EQ(limiter.next_end(), std::nullopt);
  EXPECT_EQ(admitted("a", t0, 5), 3);
  EXPECT_EQ(admitted("b", t0 + 200ms, 2), 2);  // each text has a window of its own
  EXPECT_EQ(admitted("a", t0 + 999ms, 1), 0);
  EXPECT_EQ(limiter.next_end(), t0 + 1s);
  EXPECT_TRUE(limiter.take_ended(t0 + 999ms).empty());  // not over yet
  EXPECT_EQ(counts(limiter.take_ended(t0 + 1s)), (counted{{"a", 3}}));
  EXPECT_TRUE(limiter.take_ended(t0 + 5s).empty());  // reported once
  EXPECT_EQ(limiter.next_end(), std::nullopt);       // "b" held nothing back

  // The next window of a text starts with its next line.
  EXPECT_EQ(admitted("a", t0 + 10s, 4), 3);
  EXPECT_EQ(admitted("b", t0 + 10500ms, 4), 3);
  EXPECT_EQ(limiter.next_end(), t0 + 11s);
  // A line that comes after its text's window ended, before anyone took the
  // count, opens a new window and leaves the old count due at once.
  EXPECT_TRUE(limiter.admit(upstream, "a", t0 + 12s));
  EXPECT_LE(limiter.next_end(), std::optional(t0));
  EXPECT_EQ(counts(limiter.take_ended(t0 + 12s)), (counted{{"a", 1}, {"b", 1}}));
}

// Through the installed logger: the lines beyond the limit are held back,
// and the summary comes once the second is over without any further line to
// carry it. It passes no filter, as the lines it stands for passed theirs.
TEST(LogEventLimited, HoldsBackRepeatsAndSaysHowManyOnceTheSecondIsOver) {
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "text");
    log_capture capture("error", json);
    for (int i = 0; i < 25; ++i) log_event_limited(error, upstream, "flood", {int_field("i", i)});
    for (int i = 0; i < 3; ++i) log_event_limited(error, upstream, "other");
    log_event_limited(warn, upstream, "filtered out");  // neither written nor counted

    const std::string summary =
        json ? "\"level\":\"WARN\",\"fields\":{\"message\":\"log lines suppressed\","
               "\"repeated\":\"flood\",\"suppressed\":15},\"target\":"
               "\"tidemark_translator::upstream\"}"
             : " WARN tidemark_translator::upstream: log lines suppressed repeated=\"flood\" "
               "suppressed=15";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!capture.contains(summary) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 14u) << ::testing::PrintToString(lines);
    for (int i = 0; i < 10; ++i) {
      EXPECT_THAT(lines[i], HasSubstr(json ? "\"message\":\"flood\",\"i\":" + std::to_string(i)
                                           : " ERROR tidemark_translator::upstream: flood i=" +
                                                 std::to_string(i)));
    }
    for (int i = 10; i < 13; ++i) EXPECT_THAT(lines[i], HasSubstr("other"));
    EXPECT_TRUE(lines[13].ends_with(summary)) << lines[13];
  }
}

// A pipe for a log_writer to write into, with a thread that reads everything
// once started, until the write end is closed.
class log_pipe {
 public:
  log_pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_fd_ = fds[0];
    write_fd_ = fds[1];
  }
  ~log_pipe() {
    close_write_end();
    if (reader_.joinable()) reader_.join();
    ::close(read_fd_);
  }
  int write_fd() const { return write_fd_; }

  // Fills the pipe so that the next write blocks, as a reader that stopped
  // reading would; the descriptor is left non-blocking. Returns the bytes it
  // took.
  std::size_t stall() {
    ::fcntl(write_fd_, F_SETPIPE_SZ, 4096);
    ::fcntl(write_fd_, F_SETFL, O_NONBLOCK);
    std::size_t filled = 0;
    while (::write(write_fd_, "f", 1) == 1) ++filled;
    return filled;
  }

  void start_reading() {
    reader_ = std::thread([this] {
      char buffer[65536];
      for (ssize_t n; (n = ::read(read_fd_, buffer, sizeof buffer)) != 0;) {
        if (n > 0) text_.append(buffer, static_cast<std::size_t>(n));
        if (n < 0 && errno != EINTR) break;
      }
    });
  }

  // Everything read, once the writer is done with the pipe.
  std::string finish() {
    close_write_end();
    if (reader_.joinable()) reader_.join();
    return text_;
  }

 private:
  void close_write_end() {
    if (write_fd_ >= 0) ::close(write_fd_);
    write_fd_ = -1;
  }
  int read_fd_ = -1, write_fd_ = -1;
  std::thread reader_;
  std::string text_;
};

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return lines;
}

TEST(LogWriter, FullQueueDropsLinesAndSaysHowManyOnceDrained) {
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "text");
    log_pipe pipe;
    const std::size_t filler = pipe.stall();
    std::vector<std::string> written;
    std::uint64_t dropped = 0;
    {
      log_writer writer(pipe.write_fd(), {.json = json}, {.max_lines = 4, .max_bytes = 1 << 20});
      for (int i = 0; i < 20; ++i) {
        std::string line = "line " + std::to_string(i);
        if (writer.push(line + "\n")) {
          written.push_back(line);
        } else {
          ++dropped;
        }
      }
      // Queued lines cannot hold up whoever waits for them past the grace.
      EXPECT_FALSE(writer.flush(std::chrono::milliseconds(50)));
      ASSERT_GT(dropped, 0u);

      pipe.start_reading();
      ASSERT_TRUE(writer.flush(std::chrono::seconds(30)));
      writer.push("after\n");
      ASSERT_TRUE(writer.flush(std::chrono::seconds(30)));
    }
    const std::string out = pipe.finish();
    ASSERT_GE(out.size(), filler);
    ASSERT_EQ(out.find_first_not_of('f'), filler);

    // The writer thread may take the queue before or after some of the drops,
    // so the drops can be reported in more than one notice. Each notice comes
    // right after the lines taken with it; together they count every drop.
    const std::string notice_prefix = json
                                          ? "\"level\":\"WARN\",\"fields\":{\"message\":"
                                            "\"log lines dropped\",\"dropped\":"
                                          : " WARN tidemark_translator: log lines dropped dropped=";
    const std::string notice_suffix = json ? "},\"target\":\"tidemark_translator\"}" : "";
    std::vector<std::string> kept;
    std::uint64_t reported = 0;
    std::size_t notices = 0;
    const auto lines = split_lines(std::string_view(out).substr(filler));
    for (const std::string& line : lines) {
      const auto at = line.find(notice_prefix);
      if (at == std::string::npos) {
        kept.push_back(line);
        continue;
      }
      ++notices;
      ASSERT_TRUE(line.ends_with(notice_suffix)) << line;
      const std::string count =
          line.substr(at + notice_prefix.size(),
                      line.size() - at - notice_prefix.size() - notice_suffix.size());
      reported += std::stoull(count);
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "after");
    EXPECT_GE(notices, 1u);
    EXPECT_EQ(reported, dropped);
    written.push_back("after");
    EXPECT_EQ(kept, written);
  }
}

TEST(LogWriter, ConcurrentWritersKeepLinesWholeInOrderAndAccounted) {
  constexpr int threads = 4, per_thread = 500;
  const std::string payload(300, 'x');
  log_pipe pipe;
  pipe.start_reading();
  std::vector<int> accepted(threads);
  {
    // A queue small enough that writers outrun the reader and lines drop.
    log_writer writer(pipe.write_fd(), {}, {.max_lines = 16, .max_bytes = 8192});
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        for (int i = 0; i < per_thread; ++i) {
          if (writer.push(fmt::format("t={} i={} {}\n", t, i, payload))) ++accepted[t];
        }
      });
    }
    for (auto& w : workers) w.join();
    ASSERT_TRUE(writer.flush(std::chrono::seconds(30)));
  }
  std::vector<int> seen(threads), last(threads, -1);
  std::uint64_t reported_dropped = 0;
  for (const std::string& line : split_lines(pipe.finish())) {
    if (const auto at = line.find("log lines dropped dropped="); at != std::string::npos) {
      reported_dropped += std::stoull(line.substr(at + 26));
      continue;
    }
    int t = -1, i = -1, end = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "t=%d i=%d %n", &t, &i, &end), 2) << line;
    ASSERT_TRUE(t >= 0 && t < threads) << line;
    ASSERT_EQ(line.substr(static_cast<std::size_t>(end)), payload) << line;
    ASSERT_GT(i, last[t]) << "thread " << t << " out of order";
    last[t] = i;
    ++seen[t];
  }
  int dropped = 0;
  for (int t = 0; t < threads; ++t) {
    EXPECT_EQ(seen[t], accepted[t]) << "thread " << t;
    dropped += per_thread - accepted[t];
  }
  // Every line is either written or counted in a notice.
  EXPECT_EQ(reported_dropped, static_cast<std::uint64_t>(dropped));
}

// Points a standard stream at a temporary file for the life of the object.
class redirect {
 public:
  explicit redirect(int fd) : fd_(fd) {
    char name[] = "/tmp/logging_test.XXXXXX";
    const int tmp = ::mkstemp(name);
    path_ = name;
    std::fflush(nullptr);
    saved_ = ::dup(fd_);
    ::dup2(tmp, fd_);
    ::close(tmp);
  }
  ~redirect() {
    restore();
    ::unlink(path_.c_str());
  }
  std::string text() {
    restore();
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(nullptr);
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }
  int fd_;
  int saved_ = -1;
  std::string path_;
};

class SetupLogging : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("TIDEMARK_LOG");
    ::unsetenv("NO_COLOR");
  }
  void TearDown() override {
    ::unsetenv("TIDEMARK_LOG");
    ::unsetenv("NO_COLOR");
  }

  // What set-up with `logging` writes to standard output and standard error
  // when one INFO and one DEBUG line are logged.
  std::pair<std::string, std::string> run(const logging_settings& logging) {
    redirect out(STDOUT_FILENO), err(STDERR_FILENO);
    setup_logging(logging);
    log_info(service, "tidemark-translator starting", {display_field("ipc", "/s")});
    log_debug(upstream, "debug line");
    EXPECT_TRUE(flush_log_output(std::chrono::seconds(30)));
    return {out.text(), err.text()};
  }
};

TEST_F(SetupLogging, FormatAndColourChoice) {
  struct row {
    const char* format;
    const char* no_color;
    bool json;
    bool escapes;
  };
  const row rows[] = {
      {"pretty", nullptr, false, true}, {"pretty", "1", false, false}, {"pretty", "", false, true},
      {"json", nullptr, true, false},   {"Json", "1", false, false},   {"text", "1", false, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(::testing::Message()
                 << r.format << " NO_COLOR=" << (r.no_color ? r.no_color : "-"));
    if (r.no_color) {
      ::setenv("NO_COLOR", r.no_color, 1);
    } else {
      ::unsetenv("NO_COLOR");
    }
    const auto [out, err] = run({.level = "info", .format = r.format});
    EXPECT_EQ(err, "");
    ASSERT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_EQ(out.front() == '{', r.json) << out;
    EXPECT_EQ(out.find('\x1b') != std::string::npos, r.escapes) << out;
    EXPECT_THAT(out, HasSubstr("tidemark-translator starting"));
  }
}

TEST_F(SetupLogging, FilterFromLevelOrEnvironment) {
  auto [out, err] = run({.level = "info,tidemark_translator::upstream=debug", .format = "json"});
  EXPECT_THAT(out, HasSubstr("debug line"));
  EXPECT_THAT(out, HasSubstr("tidemark-translator starting"));

  ::setenv("TIDEMARK_LOG", "warn", 1);
  std::tie(out, err) = run({.level = "debug", .format = "json"});
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");

  ::setenv("TIDEMARK_LOG", "warn,tidemark_translator=loud", 1);
  std::tie(out, err) = run({.level = "info,tidemark_translator=loud", .format = "json"});
  EXPECT_THAT(out, HasSubstr("tidemark-translator starting"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("debug line")));
  // Only the configured level is reported, once; the variable is ignored silently.
  EXPECT_EQ(err,
            "ignoring `tidemark_translator=loud`: `loud` is not a level (expected trace, debug, "
            "info, warn, error or off)\n");
}

TEST_F(SetupLogging, ConcurrentLinesStayWholeAndInOrder) {
  constexpr int threads = 8, per_thread = 200;
  // Long enough that a careless writer would split or interleave lines.
  const std::string payload(3000, 'x');
  std::string out;
  {
    redirect capture(STDOUT_FILENO);
    setup_logging({.level = "info", .format = "json"});
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        for (int i = 0; i < per_thread; ++i) {
          log_info(service, "line",
                   {int_field("thread", t), int_field("i", i), display_field("payload", payload)});
        }
      });
    }
    for (auto& w : workers) w.join();
    ASSERT_TRUE(flush_log_output(std::chrono::seconds(30)));
    out = capture.text();
  }
  std::istringstream in(out);
  std::set<std::pair<int, int>> seen;
  std::vector<int> last(threads, -1);
  std::uint64_t dropped = 0;
  std::string line;
  while (std::getline(in, line)) {
    ASSERT_EQ(line.front(), '{');
    ASSERT_EQ(line.back(), '}');
    // Producers may outrun the file now and then; what they lose is counted.
    if (const auto at = line.find("\"message\":\"log lines dropped\",\"dropped\":");
        at != std::string::npos) {
      dropped += std::stoull(line.substr(at + 40));
      continue;
    }
    int t = -1, i = -1;
    const auto fields = line.find("\"thread\":");
    ASSERT_NE(fields, std::string::npos) << line.substr(0, 200);
    ASSERT_EQ(std::sscanf(line.c_str() + fields, "\"thread\":%d,\"i\":%d", &t, &i), 2);
    ASSERT_THAT(line, HasSubstr("\"payload\":\"" + payload + "\"},\"target\""));
    ASSERT_TRUE(t >= 0 && t < threads);
    ASSERT_GT(i, last[t]) << "thread " << t << " out of order";
    last[t] = i;
    seen.emplace(t, i);
  }
  EXPECT_EQ(seen.size() + dropped, static_cast<std::size_t>(threads * per_thread));
}

}  // namespace
}  // namespace tidemark::translator
