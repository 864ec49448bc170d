// tidemark-tail: connects to the service's IPC socket and prints each event as
// one JSON line on standard output (NDJSON), optionally only the commit events
// of some collections, optionally reconnecting when the service goes away.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tidemark/ipc_frame.hpp"

namespace {

volatile std::sig_atomic_t interrupted = 0;

void on_signal(int) { interrupted = 1; }

// Connects to the socket; -1 with errno set on failure.
int connect_socket(const std::string& path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// The commit's collection, found by its key: events are compact JSON whose
// commit object puts "collection" before the record, and a key pattern with
// bare quotes cannot occur inside an escaped string value.
std::string_view collection_of(std::string_view event) {
  constexpr std::string_view key = "\"collection\":\"";
  const auto at = event.find(key);
  if (at == std::string_view::npos) return {};
  const auto start = at + key.size();
  const auto end = event.find('"', start);
  return end == std::string_view::npos ? std::string_view{} : event.substr(start, end - start);
}

bool wanted(std::string_view event, const std::vector<std::string>& collections) {
  if (collections.empty()) return true;
  const auto collection = collection_of(event);
  if (collection.empty()) return false;
  return std::find(collections.begin(), collections.end(), collection) != collections.end();
}

enum class stream_end { closed, count_reached, output_closed, interrupted, failed };

stream_end print_events(int fd, std::uint64_t count, std::uint64_t& printed,
                        const std::vector<std::string>& collections) {
  std::string payload;
  while (!interrupted) {
    auto frame = tidemark::ipc::read_frame(fd, payload);
    if (!frame) {
      if (interrupted) return stream_end::interrupted;
      std::fprintf(stderr, "tidemark-tail: %s\n", frame.error().message.c_str());
      return stream_end::failed;
    }
    if (!*frame) return stream_end::closed;
    if (!wanted(payload, collections)) continue;
    payload.push_back('\n');
    if (std::fwrite(payload.data(), 1, payload.size(), stdout) != payload.size() ||
        std::fflush(stdout) != 0) {
      return stream_end::output_closed;
    }
    if (count != 0 && ++printed >= count) return stream_end::count_reached;
  }
  return stream_end::interrupted;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"tidemark-tail: print the events of a tidemark-translator IPC socket as NDJSON"};
  std::string socket_path = "/run/tidemark/events.sock";
  std::uint64_t count = 0;
  std::vector<std::string> collections;
  bool reconnect = false;
  app.add_option("--socket", socket_path, "IPC socket of the service")->capture_default_str();
  app.add_option("--count", count, "exit after printing this many events (0: no limit)");
  app.add_option("--collection", collections,
                 "print only commit events of this collection (repeatable)");
  app.add_flag("--reconnect", reconnect, "reconnect with backoff when the connection ends");
  CLI11_PARSE(app, argc, argv);

  // SIGINT and SIGTERM end the read at once (no SA_RESTART); a closed output
  // pipe surfaces as a write error instead of a signal.
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  std::uint64_t printed = 0;
  auto backoff = std::chrono::milliseconds(100);
  constexpr auto max_backoff = std::chrono::milliseconds(5000);
  while (!interrupted) {
    const int fd = connect_socket(socket_path);
    if (fd < 0) {
      if (!reconnect) {
        std::fprintf(stderr, "tidemark-tail: connect to %s: %s\n", socket_path.c_str(),
                     std::strerror(errno));
        return 1;
      }
    } else {
      backoff = std::chrono::milliseconds(100);
      const auto end = print_events(fd, count, printed, collections);
      ::close(fd);
      switch (end) {
        case stream_end::count_reached:
        case stream_end::output_closed:
        case stream_end::interrupted:
          return 0;
        case stream_end::failed:
          if (!reconnect) return 1;
          break;
        case stream_end::closed:
          if (!reconnect) return 0;
          break;
      }
    }
    for (auto waited = std::chrono::milliseconds(0); waited < backoff && !interrupted;
         waited += std::chrono::milliseconds(50)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    backoff = std::min(backoff * 2, max_backoff);
  }
  return 0;
}
