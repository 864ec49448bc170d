// Runs the built tidemark-translator executable as a child process: command
// line outcomes, start-up errors, the stop on SIGINT and SIGTERM, and the stop
// when a task ends with an error.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/service_harness.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace support = tidemark::translator::testing;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// Splits at newlines and drops them, so the checks below can use ends_with on a line; a final
// newline adds no empty line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Each test gets its own directory, which holds the configuration and the child's two output
// files. A test writes the configuration, starts the child, waits for it and then reads the files.
class ServiceTest : public ::testing::Test {
 protected:
  // A configuration whose upstream refuses connections, so the service runs
  // until it is stopped.
  std::string write_config(const std::string& logging = "") {
    // The extra text is passed on as the logging part of the configuration; left empty, the log
    // has the plain text format that most checks here expect.
    setup_.write_config(setup_.config_text("ws://127.0.0.1:1/", "", logging));
    return setup_.config_path().string();
  }
  std::string socket_path() const { return setup_.socket_path().string(); }

  // Runs the service with `args`, standard output and error in files of
  // their own.
  support::child_process start(const std::vector<std::string>& args,
                               std::vector<std::string> env = {}) const {
    // The program's own path comes first, as argv[0], and the test's arguments follow it.
    std::vector<std::string> argv = {(support::bin_dir() / "tidemark-translator").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return support::child_process(std::move(argv), dir_ / "err", std::move(env), dir_ / "out");
  }
  // Reads the file as it is at the moment of the call, so the output is complete only once the
  // child has exited.
  std::string out() const { return support::slurp(dir_ / "out"); }
  std::string err() const { return support::slurp(dir_ / "err"); }

  // Must stay declared before setup_, which is built from its path; members are initialised in the
  // order of their declaration.
  support::temp_dir dir_;
  support::service_setup setup_{dir_.path()};
};

TEST_F(ServiceTest, CommandLineOutcomes) {
  // This file is never created, which is what the "missing file" rows need.
  const std::string missing = (dir_ / "absent.toml").string();
  const std::string bad = (dir_ / "bad.toml").string();
  std::ofstream(bad) << "[translator]\ncursor_flush_secs = 5.0\n";
  struct row {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    ::testing::Matcher<const std::string&> out;
    ::testing::Matcher<const std::string&> err;
  };
  // Status 0 stands for help and version, 2 for a wrong command line, with the usage text on
  // standard error, and 1 for a configuration that cannot be loaded. The help row also names a
  // missing file in the environment, so it fails if the configuration is loaded before the option
  // is handled.
  const row rows[] = {
      {"help",
       {"--help"},
       {"TIDEMARK_CONFIG=" + missing},
       0,
       HasSubstr("Usage: tidemark-translator"),
       IsEmpty()},
      {"version", {"--version"}, {}, 0, "tidemark-translator 0.1.0\n", IsEmpty()},
      {"short version", {"-V"}, {}, 0, "tidemark-translator 0.1.0\n", IsEmpty()},
      {"no configuration path", {}, {}, 2, IsEmpty(), HasSubstr("Usage: tidemark-translator")},
      {"unknown option",
       {"--config", missing, "--verbose"},
       {},
       2,
       IsEmpty(),
       HasSubstr("Usage: tidemark-translator")},
      {"missing file",
       {"--config", missing},
       {},
       1,
       IsEmpty(),
       StartsWith("Error: load config from " + missing +
                  "\n\nCaused by:\n    No such file or directory (os error 2)\n")},
      {"option wins over the variable",
       {"--config", missing},
       {"TIDEMARK_CONFIG=" + bad},
       1,
       IsEmpty(),
       StartsWith("Error: load config from " + missing + "\n")},
      {"file from the variable",
       {},
       {"TIDEMARK_CONFIG=" + bad},
       1,
       IsEmpty(),
       StartsWith("Error: load config from " + bad +
                  "\n\nCaused by:\n    TOML parse error at line 2, column 21\n")},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto service = start(r.args, r.env);
    // The exit has to come before the output is read. It also keeps the rows apart, as each child
    // uses the same two files.
    EXPECT_EQ(service.wait_exit(), r.status);
    EXPECT_THAT(out(), r.out);
    EXPECT_THAT(err(), r.err);
  }
}

TEST_F(ServiceTest, SigtermStopsWithOneLine) {
  auto service = start({"--config", write_config()});
  // A signal sent before the service watches for it would have its default effect and kill the
  // process, so the test waits first.
  ASSERT_TRUE(service.wait_watching_stop_signals()) << out() << err();
  EXPECT_EQ(service.stop(SIGTERM), 0) << err();

  const auto lines = lines_of(out());
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.front(), HasSubstr(" INFO tidemark_translator: tidemark-translator starting "
                                       "upstream=ws://127.0.0.1:1/ ipc=" +
                                       socket_path()));
  // Counts the lines instead of searching for one, so that a shutdown logged twice fails as well.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.ends_with(
                                " INFO tidemark_translator: SIGTERM received, "
                                "shutting down");
                          }),
            1);
  // A requested stop must not be logged as a task that ended.
  EXPECT_THAT(out(), Not(HasSubstr("tidemark_translator: task ")));
  EXPECT_THAT(out(), Not(HasSubstr("SIGINT")));
}

TEST_F(ServiceTest, SigintStopsWithOneLine) {
  // Configuration from the environment and JSON lines this time.
  auto service = start({}, {"TIDEMARK_CONFIG=" + write_config("[logging]\nformat = \"json\"\n")});
  // The wait matters for SIGINT just as for SIGTERM, since its default action also ends the
  // process.
  ASSERT_TRUE(service.wait_watching_stop_signals()) << out() << err();
  EXPECT_EQ(service.stop(SIGINT), 0) << err();

  const auto lines = lines_of(out());
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.front(),
              HasSubstr("\"fields\":{\"message\":\"tidemark-translator starting\",\"upstream\":"
                        "\"ws://127.0.0.1:1/\",\"ipc\":\"" +
                        socket_path() + "\"},\"target\":\"tidemark_translator\"}"));
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.find("{\"message\":\"SIGINT received, shutting down\"}") !=
                                   std::string::npos;
                          }),
            1);
  // In JSON the task messages begin inside the message field, hence another text to look for than
  // in the SIGTERM test.
  EXPECT_THAT(out(), Not(HasSubstr("\"message\":\"task ")));
}

// Holds a loopback port open itself and gives it to the service as the metrics port, so that the
// metrics task fails while the configuration is valid.
TEST_F(ServiceTest, MetricsPortInUseStopsTheService) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is still 0, so the kernel picks a free one; no fixed number can clash with
  // another program.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  // Reads back the port the kernel chose, overwriting addr.
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  // Has to be set before write_config() runs below, as the configuration is written from setup_.
  setup_.metrics_port = ntohs(addr.sin_port);

  auto service = start({"--config", write_config()});
  // The listener stays open until the service has exited; closing it sooner could free the port
  // before the service tries to bind it.
  const auto status = service.wait_exit();
  ::close(listener);
  EXPECT_EQ(status, 1) << err();
  EXPECT_THAT(out(), HasSubstr("ERROR tidemark_translator: task exited with error "
                               "task=\"metrics\" err="));
}

}  // namespace
