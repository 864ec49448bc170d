// Sending a batch of frames on a non-blocking Unix socket in as few system
// calls as the socket takes: the IPC subscribers' and the session
// subscribers' one way of writing.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "service_error.hpp"
#include "tidemark/os_error.hpp"
#include "tidemark/result.hpp"

namespace tidemark::translator {

// Sends every byte of `pieces` (the bytes of each given by `bytes_of`), as
// many pieces per system call as `MaxPieces`, waiting for writability when
// the socket's buffer is full. MSG_NOSIGNAL turns a vanished peer into EPIPE
// instead of a signal. Fails with the error text.
template <std::size_t MaxPieces, typename Piece, typename BytesOf>
boost::asio::awaitable<result<void, std::string>> send_gathered(
    boost::asio::local::stream_protocol::socket& sock, std::span<const Piece> pieces,
    BytesOf bytes_of) {
  std::array<iovec, MaxPieces> iov;
  std::size_t first = 0;   // the first piece not wholly sent
  std::size_t offset = 0;  // the bytes of it already sent
  while (first < pieces.size()) {
    std::size_t count = 0;
    for (std::size_t i = first; i < pieces.size() && count < iov.size(); ++i) {
      std::string_view bytes = bytes_of(pieces[i]);
      if (i == first) bytes.remove_prefix(offset);
      iov[count++] = {const_cast<char*>(bytes.data()), bytes.size()};
    }
    msghdr message{};
    message.msg_iov = iov.data();
    message.msg_iovlen = count;
    const ssize_t n = ::sendmsg(sock.native_handle(), &message, MSG_NOSIGNAL);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        auto [ec] = co_await sock.async_wait(boost::asio::local::stream_protocol::socket::wait_write,
                                             boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec) co_return fail(error_code_text(ec));
        continue;
      }
      co_return fail(os_error_text(err));
    }
    if (n == 0) co_return fail(std::string("failed to write whole buffer"));
    for (auto left = static_cast<std::size_t>(n); left > 0;) {
      const std::size_t rest = bytes_of(pieces[first]).size() - offset;
      if (left < rest) {
        offset += left;
        break;
      }
      left -= rest;
      ++first;
      offset = 0;
    }
  }
  co_return result<void, std::string>{};
}

}  // namespace tidemark::translator
