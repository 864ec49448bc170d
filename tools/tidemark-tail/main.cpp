// tidemark-tail: connects to the service's IPC socket, or to its session
// socket or its WebSocket listener (where the service filters and replays
// from a cursor), or follows the Redis stream the service writes, and prints
// each event as one JSON line on standard output (NDJSON), optionally only
// the events of some accounts, kinds or collections, optionally with a rate
// line on standard error every second, optionally reconnecting when the
// service or Redis goes away. The session protocol's notices go to standard
// error, one line each.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <variant>
#include <vector>

#include <hiredis/hiredis.h>

#include "ndjson_line.hpp"
#include "redis_connection.hpp"
#include "redis_url.hpp"
#include "session_request.hpp"
#include "tidemark/ipc_frame.hpp"
#include "ws_subscriber.hpp"

namespace {

volatile std::sig_atomic_t interrupted = 0;

void on_signal(int) {
  interrupted = 1;
}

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

// The text of the JSON string that starts at `text[at]` (just after its
// opening quote), as written (escapes kept), and the index after its closing
// quote; none when it does not end.
std::optional<std::pair<std::string_view, std::size_t>> string_at(std::string_view text,
                                                                  std::size_t at) {
  for (std::size_t i = at; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return std::pair(text.substr(at, i - at), i + 1);
    }
  }
  return std::nullopt;
}

// The value of the string member `key` of the event, found by its key: events
// are compact JSON, and a key pattern with bare quotes cannot occur inside an
// escaped string value. `did` and `kind` stand before any record, so their
// first occurrence is theirs; the commit object puts `collection` before the
// record too.
std::string_view member_of(std::string_view event, std::string_view key_pattern) {
  const auto at = event.find(key_pattern);
  if (at == std::string_view::npos) return {};
  const auto value = string_at(event, at + key_pattern.size());
  return value ? value->first : std::string_view{};
}

// Which events are printed. Each given kind of filter must let the event
// through; an empty one lets everything through.
struct event_filter {
  std::unordered_set<std::string> dids;
  std::unordered_set<std::string> kinds;
  std::unordered_set<std::string> collections;  // exact names
  std::vector<std::string> prefixes;            // from entries ending in ".*"

  bool wanted(std::string_view event) const {
    if (!dids.empty() && !dids.contains(std::string(member_of(event, "\"did\":\"")))) return false;
    if (!kinds.empty() && !kinds.contains(std::string(member_of(event, "\"kind\":\"")))) {
      return false;
    }
    if (collections.empty() && prefixes.empty()) return true;
    // Only commit events have a collection.
    const auto collection = member_of(event, "\"collection\":\"");
    if (collection.empty()) return false;
    if (collections.contains(std::string(collection))) return true;
    return std::any_of(prefixes.begin(), prefixes.end(),
                       [&](const std::string& p) { return collection.starts_with(p); });
  }
};

// What is wrong with a --collection entry, or nothing. An entry names a
// collection exactly, or ends in ".*" to match every collection beginning
// with the text before the "*"; a "*" anywhere else, or an empty entry,
// would silently match nothing.
std::string collection_entry_error(const std::string& entry) {
  if (entry.empty()) return "an empty collection matches nothing";
  const auto star = entry.find('*');
  if (star == std::string::npos || (star == entry.size() - 1 && entry.ends_with(".*"))) return {};
  return "a \"*\" may only end an entry, after a \".\" (as in app.bsky.graph.*)";
}

void add_collection(event_filter& filter, const std::string& entry) {
  if (entry.ends_with(".*")) {
    filter.prefixes.push_back(entry.substr(0, entry.size() - 1));
  } else {
    filter.collections.insert(entry);
  }
}

// Events read and printed so far, shared with the thread that reports rates.
struct tail_counts {
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::uint64_t> printed{0};
};

// Writes one line on standard error every second, with the rates since the
// last line and the totals, until stopped. Runs on a thread of its own that
// never takes the stop signals, so they keep interrupting the main thread's
// blocking read.
class stats_reporter {
 public:
  explicit stats_reporter(const tail_counts& counts) : counts_(counts) {
    sigset_t stop_signals, previous;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &stop_signals, &previous);
    thread_ = std::thread([this] { run(); });
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
  ~stats_reporter() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  stats_reporter(const stats_reporter&) = delete;
  stats_reporter& operator=(const stats_reporter&) = delete;

 private:
  void run() {
    using clock = std::chrono::steady_clock;
    auto last_time = clock::now();
    std::uint64_t last_received = 0, last_printed = 0;
    std::unique_lock lock(mutex_);
    while (!wake_.wait_until(lock, last_time + std::chrono::seconds(1),
                             [this] { return stopping_; })) {
      const auto now = clock::now();
      const double seconds = std::chrono::duration<double>(now - last_time).count();
      const std::uint64_t received = counts_.received.load(std::memory_order_relaxed);
      const std::uint64_t printed = counts_.printed.load(std::memory_order_relaxed);
      std::fprintf(stderr,
                   "tidemark-tail: %.0f events/s received, %.0f/s printed; %llu received, %llu "
                   "printed in total\n",
                   static_cast<double>(received - last_received) / seconds,
                   static_cast<double>(printed - last_printed) / seconds,
                   static_cast<unsigned long long>(received),
                   static_cast<unsigned long long>(printed));
      last_time = now;
      last_received = received;
      last_printed = printed;
    }
  }

  const tail_counts& counts_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

// `refused`: the session socket sent an error notice.
enum class stream_end { closed, count_reached, output_closed, interrupted, failed, refused };

// Waits until `fd` has something to read, or has hung up or failed (the read
// that follows reports it). The wait for the next frame happens here rather
// than in read_frame, which goes back to its read when a signal interrupts
// it: on a quiet stream SIGINT or SIGTERM would not end the tool. The poll
// wakes now and then, as a signal landing just before it would not cut it
// short. False once interrupted.
bool wait_readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  while (!interrupted) {
    const int ready = ::poll(&p, 1, 250);
    if (ready > 0 || (ready < 0 && errno != EINTR)) return true;
  }
  return false;
}

stream_end print_events(int fd, std::uint64_t count, tail_counts& counts,
                        const event_filter& filter) {
  std::string payload;
  while (wait_readable(fd)) {
    auto frame = tidemark::ipc::read_frame(fd, payload);
    if (!frame) {
      if (interrupted) return stream_end::interrupted;
      std::fprintf(stderr, "tidemark-tail: %s\n", frame.error().message.c_str());
      return stream_end::failed;
    }
    if (!*frame) return stream_end::closed;
    counts.received.fetch_add(1, std::memory_order_relaxed);
    if (!filter.wanted(payload)) continue;
    payload.push_back('\n');
    if (std::fwrite(payload.data(), 1, payload.size(), stdout) != payload.size() ||
        std::fflush(stdout) != 0) {
      return stream_end::output_closed;
    }
    const auto printed = counts.printed.fetch_add(1, std::memory_order_relaxed) + 1;
    if (count != 0 && printed >= count) return stream_end::count_reached;
  }
  return stream_end::interrupted;
}

// Prints one event, if the filter wants it. False when the output is gone.
bool print_event(std::string_view event, tail_counts& counts, const event_filter& filter,
                 std::string& line) {
  counts.received.fetch_add(1, std::memory_order_relaxed);
  if (!filter.wanted(event)) return true;
  line.assign(event);
  line.push_back('\n');
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) {
    return false;
  }
  counts.printed.fetch_add(1, std::memory_order_relaxed);
  return true;
}

namespace redis = tidemark::translator;

// Following a Redis stream: where to read from, and how a read ended.
struct redis_follow {
  std::string stream;
  std::string last_id;  // the last entry printed, or where to start
};

// Blocking reads wait this long at most, so that a signal is noticed.
constexpr const char* redis_block_ms = "1000";
constexpr const char* redis_read_count = "512";

// Resolves "$" to the stream's newest entry now ("0-0" for an empty or
// missing stream): every later read then asks for entries after a fixed ID,
// so nothing added between two reads is missed. Empty on failure.
std::string newest_id(redis::redis_connection& conn, const std::string& stream,
                      std::string& error) {
  auto reply = conn.command({"XREVRANGE", stream, "+", "-", "COUNT", "1"});
  if (!reply) {
    error = conn.error();
    return {};
  }
  if (redis::is_error_reply(*reply)) {
    error = std::string(redis::reply_text(*reply));
    return {};
  }
  if (reply->type != REDIS_REPLY_ARRAY || reply->elements == 0) return "0-0";
  const redisReply* id = reply->element[0]->element[0];
  return std::string(id->str, id->len);
}

// Reads the stream after `follow.last_id` until interrupted, the count is
// reached, the output closes or the connection fails (then `error` says why).
stream_end print_stream(redis::redis_connection& conn, redis_follow& follow, std::uint64_t count,
                        tail_counts& counts, const event_filter& filter, std::string& error) {
  std::string line;
  while (!interrupted) {
    auto reply = conn.command({"XREAD", "COUNT", redis_read_count, "BLOCK", redis_block_ms,
                               "STREAMS", follow.stream, follow.last_id});
    if (!reply) {
      if (interrupted) return stream_end::interrupted;
      error = conn.error();
      return stream_end::failed;
    }
    if (redis::is_error_reply(*reply)) {
      error = std::string(redis::reply_text(*reply));
      return stream_end::failed;
    }
    // Nil: nothing new within the block time.
    if (reply->type != REDIS_REPLY_ARRAY || reply->elements == 0) continue;
    const redisReply* entries = reply->element[0]->element[1];
    for (std::size_t i = 0; i < entries->elements; ++i) {
      const redisReply* entry = entries->element[i];
      follow.last_id.assign(entry->element[0]->str, entry->element[0]->len);
      const redisReply* fields = entry->element[1];
      for (std::size_t f = 0; f + 1 < fields->elements; f += 2) {
        if (std::string_view(fields->element[f]->str, fields->element[f]->len) != "event") continue;
        const std::string_view event(fields->element[f + 1]->str, fields->element[f + 1]->len);
        // Reported, not printed: standard output stays NDJSON.
        if (const auto bad = tidemark::tail::ndjson_line_error(event); !bad.empty()) {
          std::fprintf(stderr, "tidemark-tail: entry %s is not a JSON line (%s), skipped\n",
                       follow.last_id.c_str(), bad.c_str());
          continue;
        }
        if (!print_event(event, counts, filter, line)) return stream_end::output_closed;
        if (count != 0 && counts.printed.load(std::memory_order_relaxed) >= count) {
          return stream_end::count_reached;
        }
      }
    }
  }
  return stream_end::interrupted;
}

// Sleeps for the backoff in short steps, so that a signal ends it, then
// doubles it.
void pause_for(std::chrono::milliseconds& backoff) {
  constexpr auto max_backoff = std::chrono::milliseconds(5000);
  for (auto waited = std::chrono::milliseconds(0); waited < backoff && !interrupted;
       waited += std::chrono::milliseconds(50)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  backoff = std::min(backoff * 2, max_backoff);
}

// The entry ID to read after for a --from value: a bare firehose cursor C
// stands for the last entry any frame C can have, so reading resumes with
// the first event of the frame after it; an entry ID and "$" stand as given.
std::string read_after(const std::string& from) {
  if (!from.empty() && from.find_first_not_of("0123456789") == std::string::npos) {
    return from + "-18446744073709551615";
  }
  return from;
}

int follow_redis(const std::string& url, redis_follow follow, std::uint64_t count, bool reconnect,
                 tail_counts& counts, const event_filter& filter) {
  follow.last_id = read_after(follow.last_id);
  const auto parsed = redis::parse_redis_url(url);
  if (!parsed) {
    std::fprintf(stderr, "tidemark-tail: --redis: %s\n", parsed.error().c_str());
    return 2;
  }
  const auto& endpoint = *parsed;
  const char* password_env = std::getenv(redis::redis_password_env);
  const std::string password = password_env != nullptr ? password_env : "";
  auto backoff = std::chrono::milliseconds(100);
  while (!interrupted) {
    std::string error;
    auto opened = redis::redis_connection::open(endpoint, password, {});
    if (opened) {
      auto* conn = &*opened;
      backoff = std::chrono::milliseconds(100);
      if (follow.last_id == "$") follow.last_id = newest_id(*conn, follow.stream, error);
      const auto end = follow.last_id.empty()
                           ? stream_end::failed
                           : print_stream(*conn, follow, count, counts, filter, error);
      if (follow.last_id.empty()) follow.last_id = "$";
      if (end != stream_end::failed) return 0;
    } else {
      error = opened.error();
    }
    if (interrupted) return 0;
    std::fprintf(stderr, "tidemark-tail: Redis at %s: %s\n", url.c_str(), error.c_str());
    if (!reconnect) return 1;
    pause_for(backoff);
  }
  return 0;
}

// The `time_us` of an event: the first number under that key, which is the
// event's own, as it stands before the kind and any record.
std::optional<std::int64_t> time_us_of(std::string_view event) {
  constexpr std::string_view key = "\"time_us\":";
  const auto at = event.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  const char* first = event.data() + at + key.size();
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(first, event.data() + event.size(), value);
  if (ec != std::errc{}) return std::nullopt;
  return value;
}

bool is_event_kind(std::string_view kind) {
  return kind == "commit" || kind == "identity" || kind == "account";
}

// A subscription on the session socket, across reconnects. A reconnect asks
// again from the `time_us` of the last event printed, which the service
// answers with that event's whole message again (it resumes at least once),
// so the events of that message printed already are skipped: the same
// filters give them back first, in the same order.
class session_follow {
 public:
  explicit session_follow(tidemark::tail::session_request request) : request_(std::move(request)) {}

  // The request of the next connection. Without a first cursor the
  // subscription is live only, and so is every reconnect.
  tidemark::tail::session_request next_request() {
    auto request = request_;
    skip_ = 0;
    if (request_.cursor && last_time_us_) {
      request.cursor = *last_time_us_;
      skip_ = printed_at_last_;
    }
    return request;
  }

  // Whether an event at `time_us` is to be printed; counts it if so.
  bool take(std::optional<std::int64_t> time_us) {
    if (skip_ > 0 && time_us == last_time_us_) {
      --skip_;
      return false;
    }
    skip_ = 0;
    if (time_us != last_time_us_) {
      last_time_us_ = time_us;
      printed_at_last_ = 0;
    }
    ++printed_at_last_;
    return true;
  }

 private:
  tidemark::tail::session_request request_;
  std::optional<std::int64_t> last_time_us_;
  std::uint64_t printed_at_last_ = 0;  // events printed with last_time_us_
  std::uint64_t skip_ = 0;             // of those, still to come again
};

// Prints one message of the session protocol: an event on standard output,
// a notice (a message of any other kind) on standard error. How the stream
// ends, or nothing when it goes on.
std::optional<stream_end> print_session_message(std::string& payload, session_follow& follow,
                                                std::uint64_t count, tail_counts& counts) {
  // Judged before the line feed is added, which may move the payload.
  const auto kind = member_of(payload, "\"kind\":\"");
  if (!is_event_kind(kind)) {
    const bool error = kind == "error";
    payload.push_back('\n');
    std::fwrite(payload.data(), 1, payload.size(), stderr);
    if (error) return stream_end::refused;
    return std::nullopt;
  }
  counts.received.fetch_add(1, std::memory_order_relaxed);
  if (!follow.take(time_us_of(payload))) return std::nullopt;
  payload.push_back('\n');
  if (std::fwrite(payload.data(), 1, payload.size(), stdout) != payload.size() ||
      std::fflush(stdout) != 0) {
    return stream_end::output_closed;
  }
  const auto printed = counts.printed.fetch_add(1, std::memory_order_relaxed) + 1;
  if (count != 0 && printed >= count) return stream_end::count_reached;
  return std::nullopt;
}

// Sends the request, then prints the events on standard output and the
// notices (frames of any other kind) on standard error.
stream_end print_session(int fd, session_follow& follow, std::uint64_t count, tail_counts& counts) {
  // The service may answer a connection it refuses (too many subscribers)
  // with an error notice and close it before reading the request, which then
  // fails to send: the notice says more than the send error, so read first.
  std::optional<std::string> send_error;
  if (const auto sent = tidemark::ipc::write_frame(
          fd, tidemark::tail::session_request_json(follow.next_request()))) {
    send_error = sent->message;
  }
  std::string payload;
  while (wait_readable(fd)) {
    auto frame = tidemark::ipc::read_frame(fd, payload);
    if (!frame) {
      if (interrupted) return stream_end::interrupted;
      std::fprintf(
          stderr, "tidemark-tail: %s\n",
          (send_error ? "send the request: " + *send_error : frame.error().message).c_str());
      return stream_end::failed;
    }
    if (!*frame) {
      if (!send_error) return stream_end::closed;
      std::fprintf(stderr, "tidemark-tail: send the request: %s\n", send_error->c_str());
      return stream_end::failed;
    }
    if (const auto end = print_session_message(payload, follow, count, counts)) return *end;
  }
  return stream_end::interrupted;
}

// Stops a WebSocket connection once a stop signal has come: a signal that
// lands just before the read blocks would not cut it short. Polls on a
// thread of its own that never takes the stop signals, so they keep
// interrupting the reading thread.
class stop_on_signal {
 public:
  explicit stop_on_signal(tidemark::tail::ws_subscriber& ws) {
    sigset_t stop_signals, previous;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &stop_signals, &previous);
    thread_ = std::thread([this, &ws] {
      std::unique_lock lock(mutex_);
      while (!done_) {
        if (interrupted) {
          ws.stop();
          return;
        }
        wake_.wait_for(lock, std::chrono::milliseconds(50));
      }
    });
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
  ~stop_on_signal() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  stop_on_signal(const stop_on_signal&) = delete;
  stop_on_signal& operator=(const stop_on_signal&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread thread_;
};

// Prints the messages of an open WebSocket connection as print_session does.
stream_end print_ws(tidemark::tail::ws_subscriber& ws, session_follow& follow, std::uint64_t count,
                    tail_counts& counts) {
  using tidemark::tail::ws_read_status;
  stop_on_signal stopper(ws);
  std::string payload;
  for (;;) {
    const auto message = ws.read();
    switch (message.status) {
      case ws_read_status::message:
        payload.assign(message.text);
        if (const auto end = print_session_message(payload, follow, count, counts)) return *end;
        break;
      case ws_read_status::closed:
        return stream_end::closed;
      case ws_read_status::stopped:
        return stream_end::interrupted;
      case ws_read_status::failed:
        std::fprintf(stderr, "tidemark-tail: connection lost: %s\n",
                     std::string(message.text).c_str());
        return stream_end::failed;
    }
  }
}

// Follows the service's WebSocket listener, the request in the URL's query;
// with `reconnect`, connects again with backoff whenever the connection fails
// or ends, resuming as on the session socket. A refused upgrade ends it. The
// exit status.
int follow_ws(const std::string& base_url, const std::string& token, session_follow& follow,
              bool reconnect, std::uint64_t count, tail_counts& counts) {
  auto backoff = std::chrono::milliseconds(100);
  while (!interrupted) {
    const auto url = tidemark::tail::session_request_url(base_url, follow.next_request());
    if (!url) {
      std::fprintf(stderr, "tidemark-tail: --ws %s: %s\n", base_url.c_str(), url.error().c_str());
      return 2;
    }
    auto opened = tidemark::tail::ws_subscriber::open({*url, token, true});
    if (!opened) {
      if (interrupted) return 0;
      const auto& error = opened.error();
      std::fprintf(stderr, "tidemark-tail: %s%s%s\n", error.message.c_str(),
                   error.status ? ": " : "", error.body.c_str());
      if (error.status || !reconnect) return 1;
    } else {
      backoff = std::chrono::milliseconds(100);
      switch (print_ws(**opened, follow, count, counts)) {
        case stream_end::count_reached:
        case stream_end::output_closed:
        case stream_end::interrupted:
          return 0;
        case stream_end::refused:
          return 1;
        case stream_end::failed:
          if (!reconnect) return 1;
          break;
        case stream_end::closed:
          if (!reconnect) return 0;
          break;
      }
    }
    pause_for(backoff);
  }
  return 0;
}

// The access token in `path`: its first line, without the line end. Empty,
// with `error` set, when the file cannot be read or holds no token.
std::string read_token(const std::string& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  std::string token;
  if (!in || !std::getline(in, token)) {
    error = in ? "it is empty" : std::strerror(errno);
    return {};
  }
  if (!token.empty() && token.back() == '\r') token.pop_back();
  if (token.empty()) error = "its first line is empty";
  return token;
}

// SIGINT and SIGTERM end the read at once (no SA_RESTART); a closed output
// pipe surfaces as a write error instead of a signal.
void install_signal_handlers() {
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}

// Connects to one of the service's sockets and hands the connection to
// `print` (a stream_end(int fd)); with `reconnect`, connects again with
// backoff whenever the connection fails or ends. The exit status.
template <typename Print>
int follow_socket(const std::string& socket_path, bool reconnect, Print print) {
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
      const auto end = print(fd);
      ::close(fd);
      switch (end) {
        case stream_end::count_reached:
        case stream_end::output_closed:
        case stream_end::interrupted:
          return 0;
        case stream_end::refused:
          return 1;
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

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "tidemark-tail: print the events of tidemark-translator (its IPC socket, session socket, "
      "WebSocket listener or Redis stream) as NDJSON"};
  std::string socket_path = "/run/tidemark/events.sock";
  std::uint64_t count = 0;
  std::vector<std::string> collections;
  std::vector<std::string> dids;
  std::vector<std::string> kinds;
  bool reconnect = false;
  bool stats = false;
  auto* socket_option =
      app.add_option("--socket", socket_path, "IPC socket of the service")->capture_default_str();
  app.add_option("--count", count, "exit after printing this many events (0: no limit)");
  app.add_option("--collection", collections,
                 "print only commit events of this collection; an entry ending in \".*\" "
                 "matches every collection beginning with the text before the \"*\" "
                 "(repeatable; with --session the service filters, and lets identity and "
                 "account events through)")
      ->check(CLI::Validator(collection_entry_error, "COLLECTION", "collection"));
  app.add_option("--did", dids, "print only events of this account (repeatable)");
  app.add_option("--kind", kinds, "print only events of this kind (repeatable)")
      ->check(CLI::IsMember({"commit", "identity", "account"}));
  app.add_flag("--stats", stats,
               "write the rate of events received and printed on standard error every second");
  app.add_flag("--reconnect", reconnect, "reconnect with backoff when the connection ends");
  std::string redis_url;
  redis_follow follow{"tidemark:events", "$"};
  auto* redis_option = app.add_option("--redis", redis_url,
                                      "follow the service's Redis stream instead of the socket: "
                                      "redis://host[:port][/db] or unix:///path/to/redis.sock "
                                      "(password from TIDEMARK_REDIS_PASSWORD)");
  redis_option->excludes(socket_option);
  std::string session_path;
  tidemark::tail::session_request request;
  auto* session_option =
      app.add_option("--session", session_path,
                     "connect to the service's session socket instead: the service filters "
                     "the events, replays them from --cursor, and sends notices, which are "
                     "printed on standard error (an error notice ends with status 1)");
  session_option->excludes(socket_option)->excludes(redis_option);
  std::string ws_url;
  auto* ws_option =
      app.add_option("--ws", ws_url,
                     "connect to the service's WebSocket listener instead "
                     "(ws://host:port/subscribe or wss://...): as --session, with the request "
                     "in the URL's query and permessage-deflate offered; a refused upgrade is "
                     "printed with its HTTP status and ends with status 1");
  ws_option->excludes(socket_option)->excludes(redis_option)->excludes(session_option);
  std::string token_file;
  app.add_option("--token-file", token_file,
                 "with --ws: send the access token on this file's first line as "
                 "\"Authorization: Bearer\"")
      ->needs(ws_option);
  std::int64_t cursor = 0;
  auto* cursor_option =
      app.add_option("--cursor", cursor,
                     "with --session or --ws: every event from this time_us on, replayed from "
                     "the service's event log, then live; with --reconnect, a reconnect resumes "
                     "after the last event printed");
  app.add_option("--stream", follow.stream, "Redis stream key")
      ->capture_default_str()
      ->needs(redis_option);
  app.add_option("--from", follow.last_id,
                 "print the entries after this entry ID; a bare firehose cursor (a number) "
                 "resumes with the frame after it, so 0 prints the whole stream; \"$\" only new "
                 "entries")
      ->capture_default_str()
      ->needs(redis_option);
  CLI11_PARSE(app, argc, argv);
  if (cursor_option->count() > 0 && session_path.empty() && ws_url.empty()) {
    return app.exit(CLI::RequiresError("--cursor", "--session or --ws"));
  }
  std::string token;
  if (!token_file.empty()) {
    std::string error;
    token = read_token(token_file, error);
    if (!error.empty()) {
      std::fprintf(stderr, "tidemark-tail: --token-file %s: %s\n", token_file.c_str(),
                   error.c_str());
      return 2;
    }
  }

  event_filter filter;
  if (!session_path.empty() || !ws_url.empty()) {
    if (cursor_option->count() > 0) request.cursor = cursor;
    request.collections = collections;
    request.dids = dids;
    request.kinds = kinds;
  } else {
    filter.dids.insert(dids.begin(), dids.end());
    filter.kinds.insert(kinds.begin(), kinds.end());
    for (const auto& entry : collections) add_collection(filter, entry);
  }

  install_signal_handlers();

  tail_counts counts;
  std::optional<stats_reporter> reporter;
  if (stats) reporter.emplace(counts);
  if (!redis_url.empty()) return follow_redis(redis_url, follow, count, reconnect, counts, filter);
  if (!ws_url.empty()) {
    session_follow session(std::move(request));
    return follow_ws(ws_url, token, session, reconnect, count, counts);
  }
  if (!session_path.empty()) {
    session_follow session(std::move(request));
    return follow_socket(session_path, reconnect,
                         [&](int fd) { return print_session(fd, session, count, counts); });
  }
  return follow_socket(socket_path, reconnect,
                       [&](int fd) { return print_events(fd, count, counts, filter); });
}
