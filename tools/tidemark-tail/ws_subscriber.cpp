// The WebSocket subscriber over Beast's client, with blocking calls: one
// thread reads one connection. The TCP bytes go through a read-ahead layer
// of 256 KiB, since Beast reads its frames in pieces of about 1.5 KiB and
// would otherwise make several system calls for every event; the layer also
// counts the bytes that came over the wire.
#include "ws_subscriber.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "trusted_roots.hpp"
#include "upstream_url.hpp"

namespace tidemark::tail {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Reads from `Next` in large pieces and hands them out in the small ones
// asked for; writes pass through. A blocking stream only, as used here.
template <class Next>
class read_ahead {
 public:
  using executor_type = typename Next::executor_type;
  using lowest_layer_type = typename Next::lowest_layer_type;

  static constexpr std::size_t capacity = 256 * 1024;

  template <class Arg>
  explicit read_ahead(Arg&& arg) : next_(std::forward<Arg>(arg)), buffer_(capacity) {}

  executor_type get_executor() { return next_.get_executor(); }
  Next& next_layer() { return next_; }
  lowest_layer_type& lowest_layer() { return next_.lowest_layer(); }
  std::uint64_t bytes_read() const noexcept { return bytes_read_; }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, error_code& ec) {
    ec = {};
    if (asio::buffer_size(buffers) == 0) return 0;
    if (begin_ == end_) {
      begin_ = end_ = 0;
      const std::size_t n = next_.read_some(asio::buffer(buffer_), ec);
      if (ec) return 0;
      end_ = n;
      bytes_read_ += n;
    }
    const std::size_t n =
        asio::buffer_copy(buffers, asio::buffer(buffer_.data() + begin_, end_ - begin_));
    begin_ += n;
    return n;
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, error_code& ec) {
    return next_.write_some(buffers, ec);
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    return next_.write_some(buffers);
  }

 private:
  Next next_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::uint64_t bytes_read_ = 0;
};

// The WebSocket close of a plain connection ends the TCP connection below
// the read-ahead layer.
template <class Next>
void teardown(beast::role_type role, read_ahead<Next>& stream, error_code& ec) {
  using beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}
template <class Next, class Handler>
void async_teardown(beast::role_type role, read_ahead<Next>& stream, Handler&& handler) {
  using beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

using plain_stream = read_ahead<tcp::socket>;
using tls_stream = asio::ssl::stream<read_ahead<tcp::socket>>;

// The layer that counts the bytes read from TCP.
const plain_stream& counted_layer(const plain_stream& s) {
  return s;
}
const read_ahead<tcp::socket>& counted_layer(const tls_stream& s) {
  return s.next_layer();
}

// The first line of an answer's body, without its line end.
std::string first_line(const std::string& body) {
  std::string line = body.substr(0, body.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string tls_error_text(const error_code& ec, SSL* ssl) {
  std::string text = ec.message();
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    text += ": ";
    text += X509_verify_cert_error_string(verify);
  }
  return text;
}

// Server name indication, and the name (or address) the certificate must carry.
bool name_the_host(SSL* ssl, const translator::ws_endpoint& endpoint) {
  if (!endpoint.host_is_address) SSL_set_tlsext_host_name(ssl, endpoint.host.c_str());
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return (endpoint.host_is_address
              ? X509_VERIFY_PARAM_set1_ip_asc(param, endpoint.host.c_str())
              : X509_VERIFY_PARAM_set1_host(param, endpoint.host.c_str(), 0)) == 1;
}

// The TLS context of every wss connection of the process, built at the first.
result<asio::ssl::context*, std::string> client_context() {
  static std::mutex mutex;
  static translator::tls_client_context context;
  std::lock_guard lock(mutex);
  return context.get();
}

template <class Stream>
class connection final : public ws_subscriber {
 public:
  template <class... Args>
  explicit connection(std::unique_ptr<asio::io_context> io, Args&&... args)
      : io_(std::move(io)), ws_(*io_, std::forward<Args>(args)...) {}

  websocket::stream<Stream>& ws() { return ws_; }
  void opened(bool deflate) { upgraded(beast::get_lowest_layer(ws_).native_handle(), deflate); }

  ws_read_result read() override {
    if (stopping()) return {ws_read_status::stopped, {}};
    buffer_.clear();
    error_code ec;
    ws_.read(buffer_, ec);
    if (!ec) {
      const auto data = buffer_.cdata();
      return {ws_read_status::message,
              std::string_view(static_cast<const char*>(data.data()), data.size())};
    }
    if (stopping() || ec == asio::error::interrupted) return {ws_read_status::stopped, {}};
    if (ec == websocket::error::closed) {
      const auto& reason = ws_.reason();
      text_ = "close code " + std::to_string(reason.code);
      if (!reason.reason.empty()) text_ += ": " + std::string(reason.reason.c_str());
      return {ws_read_status::closed, text_};
    }
    text_ = ec.message();
    return {ws_read_status::failed, text_};
  }

  std::uint64_t bytes_received() const noexcept override {
    return counted_layer(ws_.next_layer()).bytes_read();
  }

 private:
  std::unique_ptr<asio::io_context> io_;
  websocket::stream<Stream> ws_;
  beast::flat_buffer buffer_;
  std::string text_;
};

}  // namespace

void ws_subscriber::stop() noexcept {
  stopping_.store(true, std::memory_order_release);
  // Wakes a read blocked in the kernel; the descriptor stays open until the
  // connection is destroyed, so it cannot be another's by then.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

result<std::unique_ptr<ws_subscriber>, ws_open_error> ws_subscriber::open(
    const ws_connect_options& options) {
  auto parsed = translator::parse_ws_url(options.url);
  if (!parsed) return fail(ws_open_error{std::move(parsed).error(), {}, {}});
  const translator::ws_endpoint endpoint = std::move(*parsed);
  const std::string where = endpoint.host + ":" + std::to_string(endpoint.port);

  // Opens a connection of either kind once its stream is built.
  auto finish = [&](auto conn) -> result<std::unique_ptr<ws_subscriber>, ws_open_error> {
    auto& ws = conn->ws();
    error_code ec;
    tcp::resolver resolver(ws.get_executor());
    const auto addresses = resolver.resolve(endpoint.host, std::to_string(endpoint.port), ec);
    if (ec) return fail(ws_open_error{"resolve " + endpoint.host + ": " + ec.message(), {}, {}});
    auto& socket = beast::get_lowest_layer(ws);
    asio::connect(socket, addresses, ec);
    if (ec) return fail(ws_open_error{"connect to " + where + ": " + ec.message(), {}, {}});
    socket.set_option(tcp::no_delay(true), ec);

    if constexpr (std::is_same_v<std::decay_t<decltype(ws.next_layer())>, tls_stream>) {
      SSL* ssl = ws.next_layer().native_handle();
      if (!name_the_host(ssl, endpoint)) {
        return fail(
            ws_open_error{"cannot verify TLS certificates for host " + endpoint.host, {}, {}});
      }
      ws.next_layer().handshake(asio::ssl::stream_base::client, ec);
      if (ec) {
        return fail(
            ws_open_error{"TLS handshake with " + where + ": " + tls_error_text(ec, ssl), {}, {}});
      }
    }

    websocket::permessage_deflate deflate;
    deflate.client_enable = options.deflate;
    ws.set_option(deflate);
    ws.set_option(
        websocket::stream_base::decorator([token = options.token](websocket::request_type& req) {
          req.set(http::field::user_agent, "tidemark-tail");
          if (!token.empty()) req.set(http::field::authorization, "Bearer " + token);
        }));
    websocket::response_type res;
    ws.handshake(res, endpoint.host_header, endpoint.target, ec);
    if (ec) {
      if (ec == websocket::error::upgrade_declined) {
        return fail(ws_open_error{
            "the service refused the upgrade: HTTP " + std::to_string(res.result_int()),
            res.result_int(), first_line(res.body())});
      }
      return fail(ws_open_error{"WebSocket upgrade with " + where + ": " + ec.message(), {}, {}});
    }
    const auto extensions = res[http::field::sec_websocket_extensions];
    conn->opened(
        std::string_view(extensions.data(), extensions.size()).find("permessage-deflate") !=
        std::string_view::npos);
    return std::unique_ptr<ws_subscriber>(std::move(conn));
  };

  auto io = std::make_unique<asio::io_context>(1);
  if (!endpoint.tls) return finish(std::make_unique<connection<plain_stream>>(std::move(io)));
  auto context = client_context();
  if (!context) return fail(ws_open_error{std::move(context).error(), {}, {}});
  return finish(std::make_unique<connection<tls_stream>>(std::move(io), **context));
}

}  // namespace tidemark::tail
