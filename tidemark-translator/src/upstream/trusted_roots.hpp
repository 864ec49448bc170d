// The roots a wss session trusts: the system's, as OpenSSL finds them by
// default, checked up front so a machine without any says so instead of
// failing every handshake with a verification error.
#pragma once

#include <string>

#include <boost/asio/ssl/context.hpp>

#include "tidemark/result.hpp"

namespace tidemark::translator {

// Trusts the system's roots: the distribution's bundle and directory, or the
// file and directories named by SSL_CERT_FILE and SSL_CERT_DIR. Fails with a
// text naming where it looked when none of them holds a certificate.
tidemark::result<void, std::string> load_trusted_roots(boost::asio::ssl::context& context);

}  // namespace tidemark::translator
