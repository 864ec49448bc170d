// The WebSocket listener's TLS identity: a certificate chain and its private
// key from PEM files, checked to belong together, in an OpenSSL context that
// serves TLS 1.2 and later.
#pragma once

#include <openssl/ssl.h>

#include <filesystem>
#include <memory>
#include <string>

#include "tidemark/result.hpp"

namespace tidemark::translator {

struct ssl_ctx_free {
  void operator()(SSL_CTX* ctx) const noexcept { SSL_CTX_free(ctx); }
};
using ssl_ctx_ptr = std::unique_ptr<SSL_CTX, ssl_ctx_free>;

// Why an identity cannot be used, and which of the two files is at fault.
struct tls_identity_error {
  bool key_file = false;  // false: the certificate file
  std::string reason;
};

// Loads the identity: the certificate chain of `cert_file`, then the key of
// `key_file`, which must match the certificate.
result<ssl_ctx_ptr, tls_identity_error> load_server_tls(const std::filesystem::path& cert_file,
                                                        const std::filesystem::path& key_file);

}  // namespace tidemark::translator
