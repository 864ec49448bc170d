// Runs the built tidemark-translator executable as a child process: command
// line outcomes, start-up errors, the stop on SIGINT and SIGTERM, and the stop
// when a task ends with an error.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// The service is built into the same folder as this test.
fs::path service_binary() {
  return fs::read_symlink("/proc/self/exe").parent_path() / "tidemark-translator";
}

std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// One run of the service with its standard output and error collected.
class service_process {
 public:
  // `env` entries are added to this process's environment, from which the
  // service's own variables are removed first; NO_COLOR=1 keeps lines plain.
  service_process(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);

    const std::string binary = service_binary().string();
    std::vector<std::string> argv_text{binary};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      if (entry.starts_with("TIDEMARK_") || entry.starts_with("NO_COLOR=")) continue;
      env_text.emplace_back(entry);
    }
    env_text.emplace_back("NO_COLOR=1");
    env_text.insert(env_text.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    const int rc =
        ::posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
    if (rc != 0) throw std::runtime_error("posix_spawn: " + std::string(std::strerror(rc)));
    // Drain both pipes while the service runs, so it never blocks on a full pipe.
    out_reader_ = std::thread([this] { out_ = read_all(out_fd_); });
    err_reader_ = std::thread([this] { err_ = read_all(err_fd_); });
  }

  ~service_process() {
    if (!exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
    ::close(out_fd_);
    ::close(err_fd_);
  }

  // Waits until the kernel shows handlers for both SIGINT and SIGTERM: from
  // then on the service is waiting for its first stop event.
  bool wait_until_watching_signals() {
    const unsigned long long wanted = (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1));
    for (;;) {
      if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
        exited_ = true;
        return false;
      }
      std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
      for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigCgt:", 0) == 0 &&
            (std::stoull(line.substr(7), nullptr, 16) & wanted) == wanted) {
          return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  void signal(int sig) { ::kill(pid_, sig); }

  // Waits for the process to end and returns its wait status.
  int finish() {
    if (!exited_) {
      ::waitpid(pid_, &status_, 0);
      exited_ = true;
    }
    out_reader_.join();
    err_reader_.join();
    return status_;
  }

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  bool exited_ = false;
  int status_ = 0;
  std::thread out_reader_, err_reader_;
  std::string out_, err_;
};

// Exit status when the process exited normally; otherwise -(signal) or -999.
int exit_code(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return -WTERMSIG(wait_status);
  return -999;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "service_test.XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A configuration whose upstream refuses connections, so the service runs
  // until it is stopped; the metrics endpoint binds `bind`.
  std::string write_config(const std::string& bind = "127.0.0.1:0",
                           const std::string& logging = "") {
    const fs::path path = dir_ / "tidemark.toml";
    std::ofstream(path) << logging << "[translator]\n"
                        << "upstream_url = \"ws://127.0.0.1:1/\"\n"
                        << "cursor_path = \"" << (dir_ / "cursor").string() << "\"\n"
                        << "ipc_socket_path = \"" << socket_path() << "\"\n"
                        << "[translator.metrics]\n"
                        << "bind = \"" << bind << "\"\n";
    return path.string();
  }
  std::string socket_path() const { return (dir_ / "sock").string(); }

  fs::path dir_;
};

TEST_F(ServiceTest, CommandLineOutcomes) {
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
    service_process service(r.args, r.env);
    EXPECT_EQ(exit_code(service.finish()), r.status);
    EXPECT_THAT(service.out(), r.out);
    EXPECT_THAT(service.err(), r.err);
  }
}

TEST_F(ServiceTest, SigtermStopsWithOneLine) {
  service_process service({"--config", write_config()});
  ASSERT_TRUE(service.wait_until_watching_signals()) << service.out() << service.err();
  service.signal(SIGTERM);
  EXPECT_EQ(exit_code(service.finish()), 0) << service.err();

  const auto lines = lines_of(service.out());
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.front(), HasSubstr(" INFO tidemark_translator: tidemark-translator starting "
                                       "upstream=ws://127.0.0.1:1/ ipc=" +
                                       socket_path()));
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.ends_with(
                                " INFO tidemark_translator: SIGTERM received, "
                                "shutting down");
                          }),
            1);
  EXPECT_THAT(service.out(), Not(HasSubstr("tidemark_translator: task ")));
  EXPECT_THAT(service.out(), Not(HasSubstr("SIGINT")));
}

TEST_F(ServiceTest, SigintStopsWithOneLine) {
  // Configuration from the environment and JSON lines this time.
  service_process service(
      {}, {"TIDEMARK_CONFIG=" + write_config("127.0.0.1:0", "[logging]\nformat = \"json\"\n")});
  ASSERT_TRUE(service.wait_until_watching_signals()) << service.out() << service.err();
  service.signal(SIGINT);
  EXPECT_EQ(exit_code(service.finish()), 0) << service.err();

  const auto lines = lines_of(service.out());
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
  EXPECT_THAT(service.out(), Not(HasSubstr("\"message\":\"task ")));
}

TEST_F(ServiceTest, MetricsPortInUseStopsTheService) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string bind = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  service_process service({"--config", write_config(bind)});
  const int status = service.finish();
  ::close(listener);
  EXPECT_EQ(exit_code(status), 1) << service.err();
  EXPECT_THAT(service.out(), HasSubstr("ERROR tidemark_translator: task exited with error "
                                       "task=\"metrics\" err="));
}

}  // namespace
