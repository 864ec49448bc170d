// Headless Chromium for tests: opens one page with a profile of its own and
// collects what the page logs to its console. The browser runs in a process
// group of its own (it starts a dozen helper processes), which is killed
// whole when the object goes, and its profile is removed then. The test
// process becomes a child subreaper, so that the helpers, orphaned as the
// group dies, are its own to reap rather than left to init.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "service_harness.hpp"

extern char** environ;

namespace tidemark::translator::testing {

// Debian's chromium launcher, which execs the browser in its place.
inline constexpr const char* chromium_path = "/usr/bin/chromium";

inline bool chromium_installed() {
  return ::access(chromium_path, X_OK) == 0;
}

// Decodes %XX escapes (encodeURIComponent's output) back into bytes; a
// malformed escape is kept as it is.
inline std::string percent_decode(std::string_view text) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The escape of `text` for a URL's fragment or query (all but unreserved
// characters), as encodeURIComponent would write it.
inline std::string percent_encode(std::string_view text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(c);
    } else {
      out += {'%', digits[u >> 4], digits[u & 15]};
    }
  }
  return out;
}

// One line a page logged: the tag and the decoded text after it.
struct console_line {
  std::string tag;
  std::string text;
};

class headless_browser {
 public:
  // A browser that runs the page and nothing else: no sandbox (tests may run
  // as root), no GPU, no fetches of its own, no crash reports; console
  // messages go to the log, one line each.
  static constexpr const char* flags[] = {
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-extensions",
      "--disable-dev-shm-usage",
      "--disable-breakpad",
      "--enable-logging=stderr",
      "--v=0",
  };

  // Opens `url` with a fresh profile in `dir`/profile; the browser's output
  // goes to `dir`/chromium.log. Throws when the browser cannot be started.
  // Its home is `dir`/home. Both go when the browser is stopped.
  headless_browser(const harness_fs::path& dir, const std::string& url)
      : profile_(dir / "profile"), home_(dir / "home"), log_(dir / "chromium.log") {
    harness_fs::create_directories(profile_);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    std::vector<std::string> argv = {chromium_path};
    for (const char* flag : flags) argv.emplace_back(flag);
    argv.push_back("--user-data-dir=" + profile_.string());
    argv.push_back(url);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The browser keeps settings and crash reports in its home: its own,
    // never the user's.
    harness_fs::create_directories(home_);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      if (entry.starts_with("HOME=") || entry.starts_with("XDG_")) continue;
      env_text.emplace_back(entry);
    }
    env_text.push_back("HOME=" + home_.string());
    env_text.push_back("XDG_CONFIG_HOME=" + (home_ / ".config").string());
    env_text.push_back("XDG_CACHE_HOME=" + (home_ / ".cache").string());
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Group 0: a new group whose id is the browser's pid.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    const int rc = ::posix_spawn(&pid_, args[0], &actions, &attributes, args.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      throw std::runtime_error(std::string("cannot start ") + chromium_path + ": " +
                               std::strerror(rc));
    }
  }
  headless_browser(const headless_browser&) = delete;
  headless_browser& operator=(const headless_browser&) = delete;
  ~headless_browser() { stop(); }

  pid_t pid() const { return pid_; }
  std::string log() const { return slurp(log_); }

  // The browser's own lines of its log, without what the page logged: what
  // to show when a page does not get where it should.
  std::string own_log() const {
    std::istringstream in(log());
    std::string out;
    for (std::string line; std::getline(in, line);)
      if (line.find("\"tidemark-page ") == std::string::npos) out += line + '\n';
    return out;
  }

  // True while the browser's main process has not exited.
  bool running() {
    if (pid_ <= 0 || exited_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) exited_ = true;
    return !exited_;
  }

  // What the page logged with `tidemark-page TAG TEXT`, in order, as far as
  // the log holds whole lines; each call reads only what was added since.
  const std::vector<console_line>& console() {
    static constexpr std::string_view marker = "\"tidemark-page ";
    std::ifstream in(log_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(read_));
    const std::string added{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto whole = added.rfind('\n');
    if (whole == std::string::npos) return lines_;
    read_ += whole + 1;
    const std::string_view text = std::string_view(added).substr(0, whole + 1);
    for (auto at = text.find(marker); at != std::string_view::npos;
         at = text.find(marker, at + 1)) {
      const auto tag_at = at + marker.size();
      const auto space = text.find(' ', tag_at);
      // The encoded text has no quote: the next one closes the message.
      const auto close = text.find('"', tag_at);
      if (space == std::string_view::npos || close == std::string_view::npos || space > close) {
        continue;
      }
      lines_.push_back({std::string(text.substr(tag_at, space - tag_at)),
                        percent_decode(text.substr(space + 1, close - space - 1))});
    }
    return lines_;
  }

  // Waits up to `limit` until the page logged a line with `tag`; false
  // when the browser exited or the time passed first.
  bool wait_for(std::string_view tag, std::chrono::milliseconds limit) {
    const auto logged = [&] {
      for (const auto& line : console())
        if (line.tag == tag) return true;
      return false;
    };
    return eventually([&] { return logged() || !running(); }, limit) && logged();
  }

  // Kills the browser's process group and reaps all of it: the browser,
  // and its helpers as they are handed to this process. Then removes the
  // profile.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    if (!exited_) {
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
      exited_ = true;
    }
    eventually(
        [&] {
          for (;;) {
            const pid_t reaped = ::waitpid(-pid_, nullptr, WNOHANG);
            if (reaped > 0) continue;
            return reaped < 0 && errno == ECHILD;
          }
        },
        std::chrono::seconds(10));
    std::error_code ec;
    harness_fs::remove_all(profile_, ec);
    harness_fs::remove_all(home_, ec);
    pid_ = -1;
  }

 private:
  harness_fs::path profile_;
  harness_fs::path home_;
  harness_fs::path log_;
  std::size_t read_ = 0;  // bytes of the log parsed into lines_
  std::vector<console_line> lines_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

}  // namespace tidemark::translator::testing
