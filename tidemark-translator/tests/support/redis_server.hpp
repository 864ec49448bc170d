// A real redis-server for a test: on a Unix socket in a folder of the test's
// own, on TCP (127.0.0.1) only when asked for, as replication needs,
// persistence off unless asked for, stopped by process id. It can be killed
// and started again on the same socket, and offers a blocking client to look
// at what it holds.
#pragma once

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <hiredis/hiredis.h>

#include "redis_connection.hpp"
#include "redis_url.hpp"
#include "service_harness.hpp"

namespace tidemark::translator::testing {

// One stream entry as XRANGE gives it: its ID and its `event` field.
struct stream_entry {
  std::string id;
  std::string event;
};

class redis_server {
 public:
  struct options {
    std::string password{};            // --requirepass when not empty
    bool append_only = false;          // an fsync-always append-only file, to survive SIGKILL
    std::vector<std::string> extra{};  // further server arguments
    bool tcp = false;                  // also listen on a free port of 127.0.0.1
  };

  explicit redis_server(harness_fs::path dir) : redis_server(std::move(dir), options{}) {}
  redis_server(harness_fs::path dir, options opts) : dir_(std::move(dir)), opts_(std::move(opts)) {
    harness_fs::create_directories(dir_);
  }

  harness_fs::path socket_path() const { return dir_ / "redis.sock"; }
  std::string url() const { return "unix://" + socket_path().string(); }
  // The TCP port with `options::tcp`, chosen at the first start and kept.
  std::uint16_t port() const { return port_; }
  std::string tcp_url() const { return "redis://127.0.0.1:" + std::to_string(port_); }

  // Starts the server and waits until it answers. False when it does not.
  bool start() {
    if (opts_.tcp && port_ == 0) port_ = free_tcp_port();
    std::vector<std::string> argv = {"/usr/bin/redis-server",
                                     "--port",
                                     std::to_string(port_),
                                     "--bind",
                                     "127.0.0.1",
                                     "--unixsocket",
                                     socket_path().string(),
                                     "--unixsocketperm",
                                     "700",
                                     "--save",
                                     "",
                                     "--dir",
                                     dir_.string(),
                                     "--appendonly",
                                     opts_.append_only ? "yes" : "no"};
    if (opts_.append_only) argv.insert(argv.end(), {"--appendfsync", "always"});
    if (!opts_.password.empty()) argv.insert(argv.end(), {"--requirepass", opts_.password});
    argv.insert(argv.end(), opts_.extra.begin(), opts_.extra.end());
    process_ = std::make_unique<child_process>(std::move(argv), dir_ / "redis.log");
    // Ready once a command is served: while Redis loads its append-only
    // file it takes connections but answers commands with LOADING.
    return eventually(
        [&] {
          auto conn = connect();
          if (!conn) return false;
          auto reply = conn->command({"PING"});
          return reply && reply->type == REDIS_REPLY_STATUS;
        },
        std::chrono::seconds(20));
  }

  // Ends the server at once, as a crash would.
  void kill() {
    if (process_) process_->kill();
    process_.reset();
  }

  std::string log() const { return slurp(dir_ / "redis.log"); }

  // The password this object's clients send, after a test changed the
  // server's; empty: none.
  void set_client_password(std::string password) { opts_.password = std::move(password); }

  // One command on a fresh connection; false when it failed or Redis
  // answered with an error. `wait`: as long as the command takes, for one
  // that blocks the server (DEBUG RELOAD).
  bool run(const std::vector<std::string_view>& args, bool wait = false) const {
    auto conn = connect(wait ? redis_connection::timeouts{.command = std::chrono::milliseconds(0)}
                             : redis_connection::timeouts{});
    if (!conn) return false;
    auto reply = conn->command(args);
    return reply && reply->type != REDIS_REPLY_ERROR;
  }

  // A field of INFO as text, such as "role" or "master_link_status"; none
  // when the server does not answer or has no such field.
  std::optional<std::string> info_text(const std::string& name) const {
    auto conn = connect();
    if (!conn) return std::nullopt;
    auto reply = conn->command({"INFO"});
    if (!reply || reply->type != REDIS_REPLY_STRING) return std::nullopt;
    const std::string text(reply->str, reply->len);
    const auto at = text.find("\r\n" + name + ":");
    if (at == std::string::npos) return std::nullopt;
    const auto from = at + name.size() + 3;
    return text.substr(from, text.find("\r\n", from) - from);
  }

  // A numeric field of INFO, such as "total_connections_received".
  std::optional<long long> info_field(const std::string& name) const {
    const auto text = info_text(name);
    if (!text) return std::nullopt;
    return std::stoll(*text);
  }

  // A client connection, or none while the server does not answer.
  std::optional<redis_connection> connect(redis_connection::timeouts limits = {}) const {
    redis_endpoint endpoint;
    endpoint.kind = redis_endpoint::transport::unix_socket;
    endpoint.path = socket_path().string();
    auto opened = redis_connection::open(endpoint, opts_.password, limits);
    if (!opened) return std::nullopt;
    return std::move(*opened);
  }

  // XLEN of `stream`; none when the server does not answer.
  std::optional<long long> length(const std::string& stream) const {
    auto conn = connect();
    if (!conn) return std::nullopt;
    auto reply = conn->command({"XLEN", stream});
    if (!reply || reply->type != REDIS_REPLY_INTEGER) return std::nullopt;
    return reply->integer;
  }

  // Every entry of `stream`, oldest first.
  std::vector<stream_entry> entries(const std::string& stream) const {
    std::vector<stream_entry> out;
    auto conn = connect();
    if (!conn) return out;
    auto reply = conn->command({"XRANGE", stream, "-", "+"});
    if (!reply || reply->type != REDIS_REPLY_ARRAY) return out;
    for (std::size_t i = 0; i < reply->elements; ++i) {
      const redisReply* entry = reply->element[i];
      stream_entry e{std::string(entry->element[0]->str, entry->element[0]->len), {}};
      const redisReply* fields = entry->element[1];
      for (std::size_t f = 0; f + 1 < fields->elements; f += 2) {
        if (std::string_view(fields->element[f]->str, fields->element[f]->len) == "event") {
          e.event.assign(fields->element[f + 1]->str, fields->element[f + 1]->len);
        }
      }
      out.push_back(std::move(e));
    }
    return out;
  }

 private:
  harness_fs::path dir_;
  options opts_;
  std::uint16_t port_ = 0;
  std::unique_ptr<child_process> process_;
};

}  // namespace tidemark::translator::testing
