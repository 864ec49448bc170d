// A scripted WebSocket upstream for tests, on 127.0.0.1, plain or over TLS.
// It speaks RFC 6455 frames by hand so that tests see exactly what the client
// sends (the upgrade request, then every byte after the upgrade) and can send
// anything, broken frames included, then end a connection cleanly, with a
// close frame, or with a reset.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "test_certs.hpp"

namespace tidemark::translator::testing {

// The client's upgrade request as received.
struct handshake_request {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in order

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n == name) return v;
    }
    return std::nullopt;
  }
};

// One frame from the client, unmasked.
struct ws_frame {
  std::uint8_t opcode = 0;
  bool fin = false;
  bool masked = false;
  std::string payload;
};

namespace ws_opcode {
inline constexpr std::uint8_t continuation = 0x0, text = 0x1, binary = 0x2, close = 0x8, ping = 0x9,
                              pong = 0xA;
}

// Server frames that break the WebSocket protocol, each with the client's
// error text. A client answers each with a close frame unless kept from it.
struct protocol_violation {
  const char* name;
  std::string bytes;  // raw, sent as they are
  const char* error;
};

inline std::vector<protocol_violation> protocol_violations() {
  using namespace std::string_literals;
  return {
      {"text with invalid UTF-8", "\x81\x02\xC3\x28"s,
       "The WebSocket frame payload was not valid utf8"},
      {"masked server frame", "\x82\x81\x01\x02\x03\x04\x05"s, "The WebSocket frame was masked"},
      {"illegal opcode", "\x83\x00"s, "The WebSocket frame contained an illegal opcode"},
      {"control frame over 125 bytes", "\x89\x7E\x00\x7E"s + std::string(126, 'p'),
       "The WebSocket control frame size was invalid"},
      {"stray continuation", "\x80\x01x"s, "The WebSocket continuation frame was unexpected"},
      {"fragmented ping", "\x09\x01x"s, "The WebSocket control frame was fragmented"},
      {"reserved bit without an extension", "\xC2\x01x"s,
       "The WebSocket frame contained illegal reserved bits"},
      {"new message inside a fragmented one",
       "\x02\x01"
       "a\x02\x01"
       "b"s,
       "The WebSocket data frame was unexpected"},
      {"length not in its shortest form",
       "\x82\x7E\x00\x03"
       "abc"s,
       "The WebSocket frame size was not canonical"},
      {"close frame with a 1-byte payload", "\x88\x01\x03"s,
       "The WebSocket close frame payload size was invalid"},
  };
}

// Checks bytes a client sent: empty when they are nothing but whole, masked,
// final pong frames (or nothing at all), else what the first other thing is.
inline std::string non_pong_report(std::string_view bytes) {
  for (std::size_t at = 0, index = 0; at < bytes.size(); ++index) {
    const std::size_t start = at;
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    if (bytes.size() - at < 2) return "a partial frame header at byte " + std::to_string(start);
    const unsigned opcode = byte(at) & 0x0F;
    const bool fin = (byte(at) & 0x80) != 0;
    const bool masked = (byte(at + 1) & 0x80) != 0;
    std::uint64_t len = byte(at + 1) & 0x7F;
    at += 2;
    const std::size_t extended = len == 126 ? 2 : len == 127 ? 8 : 0;
    if (bytes.size() - at < extended + (masked ? 4 : 0)) {
      return "a partial frame header at byte " + std::to_string(start);
    }
    if (extended > 0) len = 0;
    for (std::size_t i = 0; i < extended; ++i) len = (len << 8) | byte(at++);
    if (masked) at += 4;
    if (bytes.size() - at < len) return "a partial frame at byte " + std::to_string(start);
    at += static_cast<std::size_t>(len);
    if (opcode != ws_opcode::pong || !fin || !masked) {
      return "frame " + std::to_string(index) + " has opcode " + std::to_string(opcode) +
             (fin ? "" : ", not final") + (masked ? "" : ", unmasked") + " (" +
             std::to_string(len) + " payload bytes)";
    }
  }
  return "";
}

// The server side of one accepted connection. Blocking calls, used from the
// upstream's own thread inside a connection script.
class upstream_conn {
 public:
  upstream_conn(int fd, SSL_CTX* tls) : fd_(fd) {
    if (tls) {
      ssl_ = SSL_new(tls);
      SSL_set_fd(ssl_, fd_);
    }
  }
  ~upstream_conn() { end(); }
  upstream_conn(const upstream_conn&) = delete;
  upstream_conn& operator=(const upstream_conn&) = delete;

  bool tls_accept() { return !ssl_ || SSL_accept(ssl_) == 1; }

  // From now on every byte read from the client is kept (the upstream calls
  // this once the upgrade response is out).
  void start_recording() { recording_ = true; }

  // Every byte the client sent since the upgrade that was read so far.
  const std::string& client_bytes() const { return client_bytes_; }

  // Reads (and keeps) whatever the client still sends until it ends the
  // connection; gives up after `limit` without a byte. False on time-out.
  bool read_until_end(std::chrono::seconds limit = std::chrono::seconds(30)) {
    timeval tv{static_cast<time_t>(limit.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    for (;;) {
      errno = 0;
      if (read_some(buf, sizeof buf) == 0) return errno != EAGAIN && errno != EWOULDBLOCK;
    }
  }

  // Reads the upgrade request up to its blank line.
  std::optional<handshake_request> read_request() {
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      char buf[1024];
      const std::size_t n = read_some(buf, sizeof buf);
      if (n == 0) return std::nullopt;
      head.append(buf, n);
    }
    const auto end = head.find("\r\n\r\n");
    pending_ = head.substr(end + 4);
    head.resize(end);
    handshake_request request;
    std::size_t pos = head.find("\r\n");
    const std::string line = head.substr(0, pos);
    const auto sp1 = line.find(' ');
    const auto sp2 = line.find(' ', sp1 + 1);
    request.method = line.substr(0, sp1);
    request.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    while (pos != std::string::npos && pos < head.size()) {
      const auto next = head.find("\r\n", pos + 2);
      const std::string field =
          head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      pos = next;
      const auto colon = field.find(':');
      if (colon == std::string::npos) continue;
      std::string name = field.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      std::string value = field.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      request.headers.emplace_back(std::move(name), std::move(value));
    }
    return request;
  }

  // The 101 answer to a request, with the accept key derived from its key;
  // `extra_headers` are whole "Name: value\r\n" lines added at the end.
  static std::string switching_protocols(const handshake_request& request,
                                         std::string_view extra_headers = {}) {
    const std::string key =
        request.header("sec-websocket-key").value_or("") + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    EVP_Digest(key.data(), key.size(), digest, &digest_len, EVP_sha1(), nullptr);
    unsigned char accept[64];
    const int n = EVP_EncodeBlock(accept, digest, static_cast<int>(digest_len));
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " +
           std::string(reinterpret_cast<const char*>(accept), static_cast<std::size_t>(n)) +
           "\r\n" + std::string(extra_headers) + "\r\n";
  }

  bool write_all(std::string_view data) {
    while (!data.empty()) {
      long n;
      if (ssl_) {
        n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
      } else {
        n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      }
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // An unmasked server frame.
  bool send_frame(std::uint8_t opcode, std::string_view payload, bool fin = true) {
    std::string frame;
    frame += static_cast<char>((fin ? 0x80 : 0) | opcode);
    if (payload.size() < 126) {
      frame += static_cast<char>(payload.size());
    } else if (payload.size() <= 0xFFFF) {
      frame += static_cast<char>(126);
      frame += static_cast<char>(payload.size() >> 8);
      frame += static_cast<char>(payload.size() & 0xFF);
    } else {
      frame += static_cast<char>(127);
      for (int shift = 56; shift >= 0; shift -= 8) {
        frame += static_cast<char>((payload.size() >> shift) & 0xFF);
      }
    }
    frame += payload;
    return write_all(frame);
  }
  bool send_binary(const std::vector<std::byte>& payload) {
    return send_frame(ws_opcode::binary,
                      {reinterpret_cast<const char*>(payload.data()), payload.size()});
  }
  bool send_text(std::string_view text) { return send_frame(ws_opcode::text, text); }
  bool send_ping(std::string_view payload) { return send_frame(ws_opcode::ping, payload); }
  bool send_close(std::uint16_t code, std::string_view reason) {
    std::string payload;
    payload += static_cast<char>(code >> 8);
    payload += static_cast<char>(code & 0xFF);
    payload += reason;
    return send_frame(ws_opcode::close, payload);
  }
  bool send_close_empty() { return send_frame(ws_opcode::close, ""); }

  // The next frame from the client, or none once the connection has ended.
  std::optional<ws_frame> read_frame() {
    std::string head;
    if (!read_exact(head, 2)) return std::nullopt;
    ws_frame frame;
    const auto b0 = static_cast<unsigned char>(head[0]);
    const auto b1 = static_cast<unsigned char>(head[1]);
    frame.fin = (b0 & 0x80) != 0;
    frame.opcode = b0 & 0x0F;
    frame.masked = (b1 & 0x80) != 0;
    std::uint64_t len = b1 & 0x7F;
    if (len >= 126) {
      std::string ext;
      if (!read_exact(ext, len == 126 ? 2 : 8)) return std::nullopt;
      len = 0;
      for (char c : ext) len = (len << 8) | static_cast<unsigned char>(c);
    }
    std::string mask;
    if (frame.masked && !read_exact(mask, 4)) return std::nullopt;
    if (!read_exact(frame.payload, len)) return std::nullopt;
    for (std::size_t i = 0; frame.masked && i < frame.payload.size(); ++i) {
      frame.payload[i] = static_cast<char>(frame.payload[i] ^ mask[i % 4]);
    }
    return frame;
  }

  // Ends the connection with a reset: no close frame, no TLS close_notify.
  void reset() {
    if (fd_ < 0) return;
    linger lg{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    release();
  }

  // Ends the sending side in order (TLS close_notify, then FIN) but keeps
  // reading: the client sees the end of the stream, and what it still sends
  // can be read until it closes.
  void end_sending() {
    if (fd_ < 0) return;
    if (ssl_) SSL_shutdown(ssl_);
    ::shutdown(fd_, SHUT_WR);
  }

  // Ends the connection in order (TLS close_notify, then FIN): the client
  // sees the end of the stream.
  void end() {
    if (fd_ < 0) return;
    if (ssl_) SSL_shutdown(ssl_);
    ::shutdown(fd_, SHUT_WR);
    release();
  }

 private:
  std::size_t read_some(char* buf, std::size_t size) {
    if (!pending_.empty()) {
      const std::size_t n = std::min(size, pending_.size());
      pending_.copy(buf, n);
      pending_.erase(0, n);
      if (recording_) client_bytes_.append(buf, n);
      return n;
    }
    long n;
    if (fd_ < 0) return 0;
    if (ssl_) {
      n = SSL_read(ssl_, buf, static_cast<int>(size));
    } else {
      do {
        n = ::recv(fd_, buf, size, 0);
      } while (n < 0 && errno == EINTR);
    }
    if (n <= 0) return 0;
    if (recording_) client_bytes_.append(buf, static_cast<std::size_t>(n));
    return static_cast<std::size_t>(n);
  }

  bool read_exact(std::string& out, std::size_t size) {
    out.clear();
    while (out.size() < size) {
      char buf[4096];
      const std::size_t n = read_some(buf, std::min(sizeof buf, size - out.size()));
      if (n == 0) return false;
      out.append(buf, n);
    }
    return true;
  }

  void release() {
    if (ssl_) SSL_free(ssl_);
    ssl_ = nullptr;
    ::close(fd_);
    fd_ = -1;
  }

  int fd_;
  SSL* ssl_ = nullptr;
  std::string pending_;
  bool recording_ = false;
  std::string client_bytes_;
};

// The upstream: listens on 127.0.0.1 and serves accepted connections one at
// a time, each with the next script given to `expect`. A connection with no
// script left is closed at once.
class test_upstream {
 public:
  using script = std::function<void(upstream_conn&)>;
  using responder = std::function<std::string(const handshake_request&)>;

  explicit test_upstream(std::optional<pem_identity> tls = std::nullopt) {
    // A client that goes away must not kill the test with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    if (tls) {
      tls_ = SSL_CTX_new(TLS_server_method());
      std::unique_ptr<BIO, decltype(&BIO_free)> cert_bio(
          BIO_new_mem_buf(tls->cert_pem.data(), static_cast<int>(tls->cert_pem.size())), &BIO_free);
      std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(
          BIO_new_mem_buf(tls->key_pem.data(), static_cast<int>(tls->key_pem.size())), &BIO_free);
      X509* cert = PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr);
      EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr);
      if (!cert || !key || SSL_CTX_use_certificate(tls_, cert) != 1 ||
          SSL_CTX_use_PrivateKey(tls_, key) != 1) {
        throw std::runtime_error("test upstream: bad TLS identity");
      }
      X509_free(cert);
      EVP_PKEY_free(key);
    }
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("test upstream: cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~test_upstream() {
    {
      std::lock_guard lock(release_mutex_);
      closing_ = true;
    }
    release_cv_.notify_all();
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
    if (tls_) SSL_CTX_free(tls_);
  }

  std::uint16_t port() const { return port_; }

  // "ws://127.0.0.1:<port><path>" (or wss, or another host name).
  std::string url(std::string_view path = "/xrpc/sub", std::string_view host = "127.0.0.1") const {
    return std::string(tls_ ? "wss://" : "ws://") + std::string(host) + ":" +
           std::to_string(port_) + std::string(path);
  }

  // Queues the script for the next connection. `upgrade_response`, when
  // given, is sent instead of the 101 and the script does not run.
  void expect(script s, std::string upgrade_response = {}) {
    std::lock_guard lock(mutex_);
    if (upgrade_response.empty()) {
      scripts_.push_back({std::move(s), {}});
    } else {
      scripts_.push_back({{}, [r = std::move(upgrade_response)](const auto&) { return r; }});
    }
  }

  // Queues a connection answered by `respond` (made from the request, so it
  // can carry the right accept key), then run by `s` if given.
  void expect_upgrade(responder respond, script s = {}) {
    std::lock_guard lock(mutex_);
    scripts_.push_back({std::move(s), std::move(respond)});
  }

  // Waits until every queued script has finished; false on time-out.
  bool wait_done(std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return done_cv_.wait_for(lock, limit, [&] { return scripts_.empty() && !running_; });
  }

  // Lets the scripts waiting in wait_released go on; a test calls it once its
  // subscribers are in, so that they see every frame the scripts send.
  void release() {
    {
      std::lock_guard lock(release_mutex_);
      released_ = true;
    }
    release_cv_.notify_all();
  }
  // For a script: waits up to `limit` for release(); false on time-out or
  // when the upstream goes away first (the test has ended).
  bool wait_released(std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(release_mutex_);
    release_cv_.wait_for(lock, limit, [&] { return released_ || closing_; });
    return released_;
  }

  std::size_t connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
  }
  std::size_t tls_failures() const {
    std::lock_guard lock(mutex_);
    return tls_failures_;
  }
  std::vector<handshake_request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Per upgraded connection whose script has finished: every byte the client
  // sent after the upgrade response that the script read.
  std::vector<std::string> client_bytes() const {
    std::lock_guard lock(mutex_);
    return client_bytes_;
  }

 private:
  std::mutex release_mutex_;
  std::condition_variable release_cv_;
  bool released_ = false;
  bool closing_ = false;
  struct pending_script {
    script run;
    responder respond;  // empty: a plain 101
  };

  void serve() {
    for (;;) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // the listening socket was shut down
      }
      std::optional<pending_script> next;
      {
        std::lock_guard lock(mutex_);
        ++connections_;
        if (!scripts_.empty()) {
          next = std::move(scripts_.front());
          scripts_.pop_front();
          running_ = true;
        }
      }
      serve_one(fd, next);
      {
        std::lock_guard lock(mutex_);
        running_ = false;
      }
      done_cv_.notify_all();
    }
  }

  void serve_one(int fd, std::optional<pending_script>& next) {
    upstream_conn conn(fd, tls_);
    if (!next) return;
    if (!conn.tls_accept()) {
      ERR_clear_error();
      std::lock_guard lock(mutex_);
      ++tls_failures_;
      return;
    }
    auto request = conn.read_request();
    if (!request) return;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(*request);
    }
    conn.start_recording();
    const std::string response =
        next->respond ? next->respond(*request) : upstream_conn::switching_protocols(*request);
    if (conn.write_all(response) && next->run) next->run(conn);
    std::lock_guard lock(mutex_);
    client_bytes_.push_back(conn.client_bytes());
  }

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  SSL_CTX* tls_ = nullptr;
  std::thread thread_;

  mutable std::mutex mutex_;
  std::condition_variable done_cv_;
  std::deque<pending_script> scripts_;
  bool running_ = false;
  std::size_t connections_ = 0;
  std::size_t tls_failures_ = 0;
  std::vector<handshake_request> requests_;
  std::vector<std::string> client_bytes_;
};

// The opcodes of the frames a client sent, in order ("ping ", "pong ",
// "other "); "?" for bytes that do not end in a whole frame.
inline std::string opcodes_of(std::string_view bytes) {
  std::string out;
  for (std::size_t at = 0; at < bytes.size();) {
    if (bytes.size() - at < 2) return out + "?";
    const auto opcode = static_cast<unsigned char>(bytes[at]) & 0x0F;
    const auto b1 = static_cast<unsigned char>(bytes[at + 1]);
    const std::size_t len = b1 & 0x7F;
    const std::size_t header = 2 + ((b1 & 0x80) ? 4 : 0);
    if (len >= 126) return out + "?";  // no long frame is expected from the client
    if (bytes.size() - at < header + len) return out + "?";
    at += header + len;
    out += opcode == ws_opcode::ping ? "ping " : opcode == ws_opcode::pong ? "pong " : "other ";
  }
  return out;
}

// A TCP listener that never accepts: connections complete in the kernel and
// nothing is ever answered.
class mute_listener {
 public:
  mute_listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("mute listener: cannot listen on loopback");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~mute_listener() { ::close(fd_); }
  mute_listener(const mute_listener&) = delete;
  mute_listener& operator=(const mute_listener&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace tidemark::translator::testing
