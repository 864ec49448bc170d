// Start-up in its fixed order (runtime, TLS library, command line,
// configuration, logging, event bus, tasks, signal handlers), the wait for
// the first task end or signal, and the exit status.
#include "shell.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "config.hpp"
#include "cursor_file.hpp"
#include "event_bus.hpp"
#include "event_log.hpp"
#include "file_io.hpp"
#include "ipc_server.hpp"
#include "logging.hpp"
#include "metrics.hpp"
#include "metrics_endpoint.hpp"
#include "process_metrics.hpp"
#include "redis_sink.hpp"
#include "service_error.hpp"
#include "session_server.hpp"
#include "supervisor.hpp"
#include "upstream_loop.hpp"
#include "websocket_server.hpp"

namespace tidemark::translator {
namespace {

int startup_failure(const service_error& error) {
  write_all(STDERR_FILENO, error.report());
  return 1;
}

// What raising the descriptor limit came to, told once logging exists.
struct descriptor_limit {
  rlim_t soft = 0;
  int err = 0;  // errno when the limit could not be read or raised
};

// Every subscriber and HTTP connection costs a descriptor, and the usual
// soft limit of 1024 is far below what the hard limit allows a service:
// raise the soft limit to the hard one. Done before any thread starts.
descriptor_limit raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return {0, errno};
  if (limit.rlim_cur == limit.rlim_max) return {limit.rlim_cur, 0};
  const rlim_t before = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return {before, errno};
  return {limit.rlim_cur, 0};
}

void log_descriptor_limit(const descriptor_limit& limit) {
  if (limit.err != 0) {
    log_debug(log_target::service, "open file limit not raised",
              {uint_field("limit", limit.soft), display_field("err", os_error_text(limit.err))});
  } else {
    log_debug(log_target::service, "open file limit", {uint_field("limit", limit.soft)});
  }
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
std::vector<named_task> make_tasks(const Config& config, const EventBus::sender& bus,
                                   upstream_links links) {
  std::vector<named_task> tasks;
  // The upstream session and the subscribers share the data path: the
  // session's publish then wakes a subscriber without a system call.
  tasks.push_back({"upstream",
                   [settings = config.translator.upstream, bus, links]() mutable {
                     return run_upstream(std::move(settings), std::move(bus), std::move(links));
                   },
                   true});
  tasks.push_back({"ipc_server",
                   [path = config.translator.ipc.ipc_socket_path, bus]() mutable {
                     return run_ipc_server(std::move(path), std::move(bus));
                   },
                   true});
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

// The Redis sink, when configured: subscribed to the bus before any task
// publishes, so the stream misses nothing, with the watermark that holds the
// cursor file back to what Redis has. At start Redis holds at least what the
// cursor file says: the file never passes the watermark.
std::unique_ptr<redis_sink> start_redis_sink(const Translator& config, EventBus::sender& bus,
                                             std::shared_ptr<delivery_watermark> watermark) {
  redis_sink::settings settings;
  settings.redis = *config.redis;
  // Checked when the configuration was loaded.
  settings.endpoint = *parse_redis_url(config.redis->url);
  if (const char* password = std::getenv(redis_password_env)) settings.password = password;
  settings.reconnect_min_delay_ms = config.upstream.reconnect_min_delay_ms;
  settings.reconnect_max_delay_ms = config.upstream.reconnect_max_delay_ms;
  // Services that share a stream must publish the same events.
  settings.filter_set =
      filter_set_text(config.upstream.wanted_collections, config.upstream.wanted_dids);
  if (const auto read = read_cursor(config.upstream.cursor_path); read && *read) {
    watermark->advance_to(**read);
  }
  return std::make_unique<redis_sink>(std::move(settings), bus.subscribe(), std::move(watermark));
}

// The opt-in parts that run beside the tasks, on threads of their own; the
// shell stops them after the wait.
struct side_parts {
  std::unique_ptr<redis_sink> sink;
  std::unique_ptr<event_log> log;
  std::unique_ptr<session_server> sessions;
  std::unique_ptr<websocket_server> websocket;

  // The session socket and the WebSocket listener first (they read the
  // log), the log last: it commits what it received, while the cursor file
  // never passes what it holds.
  void stop() {
    if (sink) sink->stop();
    if (sessions) sessions->stop();
    if (websocket) websocket->stop();
    if (log) log->stop();
  }
};

// The event log, when configured: opened (and locked) before anything is
// published, and subscribed to the bus before the tasks start, so it misses
// nothing. It starts holding what the cursor file says (or more: the log
// may be ahead of the file after a crash). The upstream then numbers its
// messages after the log's newest and, with no other sink, resumes after
// the newest frame in the log.
std::unique_ptr<event_log> start_event_log(const Translator& config, EventBus::sender& bus,
                                           upstream_links& links) {
  auto log = std::make_unique<event_log>(*config.log);
  auto watermark = std::make_shared<delivery_watermark>();
  if (const auto read = read_cursor(config.upstream.cursor_path); read && *read) {
    watermark->advance_to(**read);
  }
  if (const auto seq = log->last_seq_at_open()) watermark->advance_to(*seq);
  if (const auto newest = log->newest_at_open()) links.time_floor_us = newest->time_us;
  links.log_last_seq = log->last_seq_at_open();
  links.resume_after_handled = !config.redis;
  log->start(bus.subscribe(), watermark);
  links.watermarks.push_back(std::move(watermark));
  return log;
}

// Creates the event bus and the parts beside the tasks, starts the tasks and
// waits until the service is to stop. Fails with a start-up error before any
// task runs, or when the SIGTERM handler cannot be installed.
result<stop_reason, service_error> run_tasks(const Config& config, supervisor& tasks,
                                             side_parts& parts) {
  std::optional<EventBus::sender> bus;
  try {
    bus.emplace(create_event_bus(config.translator.broadcast_buffer,
                                 config.translator.broadcast_buffer_bytes));
  } catch (const service_error& e) {
    return fail(e);
  }
  log_debug(log_target::service, "event bus created",
            {uint_field("capacity", bus->capacity()), uint_field("slots", bus->slot_count()),
             uint_field("byte_budget", config.translator.broadcast_buffer_bytes)});
  upstream_links links;
  try {
    if (config.translator.redis) {
      auto watermark = std::make_shared<delivery_watermark>();
      parts.sink = start_redis_sink(config.translator, *bus, watermark);
      links.watermarks.push_back(std::move(watermark));
    }
    if (config.translator.log) parts.log = start_event_log(config.translator, *bus, links);
    if (!config.translator.sessions.session_socket_path.empty() || config.translator.websocket) {
      links.published = std::make_shared<published_position>();
    }
    if (!config.translator.sessions.session_socket_path.empty()) {
      parts.sessions = std::make_unique<session_server>(config.translator.sessions, *bus,
                                                        parts.log.get(), links.published);
    }
    if (config.translator.websocket) {
      parts.websocket = std::make_unique<websocket_server>(*config.translator.websocket, *bus,
                                                           parts.log.get(), links.published);
    }
  } catch (const service_error& e) {
    return fail(e);
  }
  tasks.start(make_tasks(config, *bus, std::move(links)));
  try {
    tasks.watch_sigterm();
  } catch (const service_error& e) {
    return fail(e);
  }
  // Returning releases the shell's own sender handle.
  return tasks.wait();
}

}  // namespace

EventBus::sender create_event_bus(std::size_t capacity, std::uint64_t byte_budget) {
  const auto failed = [](std::string cause) {
    return service_error(std::move(cause)).context("create the event bus");
  };
  try {
    return EventBus::create(capacity, byte_budget).first;
  } catch (const std::invalid_argument& e) {
    throw failed(e.what());
  } catch (const bus_allocation_error& e) {
    throw failed(e.what());
  } catch (const std::bad_alloc&) {
    throw failed("cannot allocate the event bus: out of memory");
  }
}

int run_service(int argc, char** argv) {
  // A reader that goes away (standard output, a subscriber) must show up as
  // a failed write, never as a process killed by SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  const descriptor_limit descriptors = raise_descriptor_limit();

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
      write_all(STDOUT_FILENO, outcome.out);
      write_all(STDERR_FILENO, outcome.err);
      return outcome.exit_status;
    }
    config = load_config(outcome.args->config);
  } catch (const service_error& e) {
    return startup_failure(e);
  }

  setup_logging(config.logging);
  log_info(log_target::service, "tidemark-translator starting",
           {display_field("upstream", config.translator.upstream.upstream_url),
            display_field("ipc", config.translator.ipc.ipc_socket_path.native())});
  log_descriptor_limit(descriptors);
  if (config.translator.metrics.extended) {
    metrics::enable_extended();
    metrics::default_registry().add(metrics::collect_process_metrics, "process");
  }
  log_debug(log_target::service, "runtime started", {uint_field("workers", rt->thread_count())});

  supervisor tasks(*rt);
  side_parts parts;
  const auto reason = run_tasks(config, tasks, parts);
  if (!reason) {
    parts.stop();
    return startup_failure(reason.error());
  }
  // A Redis call under way is cut short: stopping never waits for Redis.
  parts.stop();
  config = Config{};

  ignore_further_stop_signals();
  rt->stop();
  return exit_status(*reason);
}

}  // namespace tidemark::translator
