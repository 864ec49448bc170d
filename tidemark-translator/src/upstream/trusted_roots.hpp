// The roots a wss session trusts: the system's, as OpenSSL finds them by
// default, checked up front so a machine without any says so instead of
// failing every handshake with a verification error; and the TLS context
// that holds them, built once for all the connections of an upstream loop.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/ssl/context.hpp>

#include "tidemark/result.hpp"

namespace tidemark::translator {

// Trusts the system's roots: the distribution's bundle and directory, or the
// file and directories named by SSL_CERT_FILE and SSL_CERT_DIR. Fails with a
// text naming where it looked when none of them holds a certificate.
tidemark::result<void, std::string> load_trusted_roots(boost::asio::ssl::context& context);

// The TLS context of wss connections: TLS 1.2 at least, the peer verified
// against the system's roots. Built at the first connection that asks for it
// and kept for every later one, since loading the roots reads and parses the
// system's bundle. A build that fails (no roots) is tried again at the next
// ask, so roots installed meanwhile are found.
class tls_client_context {
 public:
  // The context, or why it could not be built (load_trusted_roots' text).
  tidemark::result<boost::asio::ssl::context*, std::string> get();

 private:
  std::unique_ptr<boost::asio::ssl::context> context_;
};

}  // namespace tidemark::translator
