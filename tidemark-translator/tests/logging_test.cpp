// Tests of the logger: filter decisions, the exact text and JSON lines, the
// choice of filter and format at set-up, and whole lines under concurrency.
#include "logging.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config.hpp"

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
  std::pair<std::string, std::string> run(const Logging& logging) {
    redirect out(STDOUT_FILENO), err(STDERR_FILENO);
    setup_logging(logging);
    log_info(service, "tidemark-translator starting", {display_field("ipc", "/s")});
    log_debug(upstream, "debug line");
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

TEST_F(SetupLogging, ConcurrentLinesStayWhole) {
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
    out = capture.text();
  }
  std::istringstream in(out);
  std::set<std::pair<int, int>> seen;
  std::string line;
  while (std::getline(in, line)) {
    int t = -1, i = -1;
    const auto fields = line.find("\"thread\":");
    ASSERT_NE(fields, std::string::npos) << line.substr(0, 200);
    ASSERT_EQ(std::sscanf(line.c_str() + fields, "\"thread\":%d,\"i\":%d", &t, &i), 2);
    ASSERT_THAT(line, HasSubstr("\"payload\":\"" + payload + "\"},\"target\""));
    ASSERT_EQ(line.front(), '{');
    ASSERT_EQ(line.back(), '}');
    seen.emplace(t, i);
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(threads * per_thread));
}

}  // namespace
}  // namespace tidemark::translator
