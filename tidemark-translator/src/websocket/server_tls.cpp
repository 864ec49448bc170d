// Loading the listener's TLS identity with OpenSSL, its errors as text.
#include "server_tls.hpp"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <cerrno>
#include <fstream>

#include "tidemark/os_error.hpp"

namespace tidemark::translator {

namespace {

// The oldest error OpenSSL queued on this thread, the queue then emptied.
std::string openssl_error_text(std::string_view fallback) {
  const unsigned long code = ERR_peek_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// OpenSSL names an unreadable file in its own terms: say it as the system does.
result<void, std::string> readable(const std::filesystem::path& path) {
  std::ifstream probe(path);
  if (!probe) return fail(os_error_text(errno != 0 ? errno : EACCES));
  if (std::filesystem::is_directory(path)) return fail(os_error_text(EISDIR));
  return {};
}

}  // namespace

result<ssl_ctx_ptr, tls_identity_error> load_server_tls(const std::filesystem::path& cert_file,
                                                        const std::filesystem::path& key_file) {
  ERR_clear_error();
  ssl_ctx_ptr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return fail(tls_identity_error{false, openssl_error_text("no TLS context")});
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);

  errno = 0;
  if (auto ok = readable(cert_file); !ok) return fail(tls_identity_error{false, ok.error()});
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), cert_file.c_str()) != 1) {
    return fail(tls_identity_error{
        false, "not a PEM certificate: " + openssl_error_text("unreadable certificate")});
  }
  errno = 0;
  if (auto ok = readable(key_file); !ok) return fail(tls_identity_error{true, ok.error()});
  const auto mismatch = [] {
    ERR_clear_error();
    return tls_identity_error{true, "the key does not match the certificate in `tls_cert_file`"};
  };
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    // OpenSSL compares the key with the certificate as it takes it.
    const unsigned long code = ERR_peek_error();
    if (ERR_GET_LIB(code) == ERR_LIB_X509 && ERR_GET_REASON(code) == X509_R_KEY_VALUES_MISMATCH) {
      return fail(mismatch());
    }
    return fail(tls_identity_error{
        true, "not a PEM private key: " + openssl_error_text("unreadable private key")});
  }
  if (SSL_CTX_check_private_key(ctx.get()) != 1) return fail(mismatch());
  return ctx;
}

}  // namespace tidemark::translator
