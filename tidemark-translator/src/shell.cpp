// Start-up in its fixed order (runtime, TLS library, command line,
// configuration, logging, event bus, tasks, signal handlers), the wait for
// the first task end or signal, and the exit status.
#include "shell.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "config.hpp"
#include "event_bus.hpp"
#include "ipc_server.hpp"
#include "logging.hpp"
#include "metrics_endpoint.hpp"
#include "service_error.hpp"
#include "supervisor.hpp"
#include "upstream_loop.hpp"

namespace tidemark::translator {
namespace {

void write_fd(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

int startup_failure(const service_error& error) {
  write_fd(STDERR_FILENO, error.report());
  return 1;
}

// One-time initialisation of the TLS library, done before any thread could
// make a TLS connection.
void init_tls() {
  if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) ==
      1) {
    return;
  }
  char text[256] = "unknown error";
  if (const unsigned long code = ERR_get_error(); code != 0) {
    ERR_error_string_n(code, text, sizeof text);
  }
  throw service_error("installing the TLS crypto provider failed", {text});
}

// The three long-running tasks, each with its own copies of what it needs;
// both sender handles are taken here, before any task starts.
std::vector<named_task> make_tasks(const Config& config, const EventBus::sender& bus) {
  std::vector<named_task> tasks;
  tasks.push_back({"upstream", [translator = config.translator, bus]() mutable {
                     return run_upstream(std::move(translator), std::move(bus));
                   }});
  tasks.push_back({"ipc_server", [path = config.translator.ipc_socket_path, bus]() mutable {
                     return run_ipc_server(std::move(path), std::move(bus));
                   }});
  tasks.push_back({"metrics", [bind = config.translator.metrics.bind]() mutable {
                     return run_metrics_endpoint(std::move(bind));
                   }});
  return tasks;
}

// Once the service is stopping, a further SIGINT or SIGTERM must not end the
// process with the signal's status: keep both pending on this thread (the
// workers block them already) until the process exits.
void ignore_further_stop_signals() {
  sigset_t set;
  ::sigemptyset(&set);
  ::sigaddset(&set, SIGINT);
  ::sigaddset(&set, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace

int run_service(int argc, char** argv) {
  // A reader that goes away (standard output, a subscriber) must show up as
  // a failed write, never as a process killed by SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);

  std::optional<runtime> rt;
  try {
    rt.emplace();
  } catch (const std::exception& e) {
    return startup_failure(service_error("building the runtime failed", {e.what()}));
  }

  Config config;
  try {
    init_tls();
    args_outcome outcome = parse_args(argc, argv);
    if (!outcome.args) {
      write_fd(STDOUT_FILENO, outcome.out);
      write_fd(STDERR_FILENO, outcome.err);
      return outcome.exit_status;
    }
    config = load_config(outcome.args->config);
  } catch (const service_error& e) {
    return startup_failure(e);
  }

  setup_logging(config.logging);
  log_info(log_target::service, "tidemark-translator starting",
           {display_field("upstream", config.translator.upstream_url),
            display_field("ipc", config.translator.ipc_socket_path.native())});

  supervisor tasks(*rt);
  {
    std::optional<EventBus::sender> bus;
    try {
      // The first receiver is dropped at once: subscribers make their own.
      bus.emplace(EventBus::create(config.translator.broadcast_buffer).first);
    } catch (const std::invalid_argument& e) {
      return startup_failure(service_error(e.what()).context("create the event bus"));
    }
    tasks.start(make_tasks(config, *bus));
    try {
      tasks.watch_sigterm();
    } catch (const service_error& e) {
      return startup_failure(e);
    }
    tasks.wait();
    // Leaving this scope releases the shell's own sender handle.
  }
  config = Config{};

  ignore_further_stop_signals();
  rt->stop();
  return 0;
}

}  // namespace tidemark::translator
