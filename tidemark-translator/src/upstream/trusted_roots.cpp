// Loading and checking the system's trusted roots for wss sessions, and the
// TLS context built with them.
#include "trusted_roots.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

namespace tidemark::translator {

namespace {

// Whether the store holds at least one certificate.
bool store_has_certificate(X509_STORE* store) {
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509) return true;
  }
  return false;
}

// Whether the file holds a PEM certificate (its first).
bool file_has_certificate(const std::filesystem::path& file) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(file.c_str(), "r"), &BIO_free);
  if (!bio) return false;
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
  return cert != nullptr;
}

// Whether any file in the colon-separated directories holds a PEM
// certificate. Directories are looked up lazily by OpenSSL, so this is the
// only way to know in advance that they can provide a root.
bool directories_have_certificate(const std::string& dirs) {
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::filesystem::path dir = dirs.substr(start, end - start);
    start = end + 1;
    if (dir.empty()) continue;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), last; !ec && it != last;
         it.increment(ec)) {
      if (it->is_regular_file(ec) && file_has_certificate(it->path())) return true;
    }
  }
  return false;
}

}  // namespace

tidemark::result<void, std::string> load_trusted_roots(boost::asio::ssl::context& context) {
  SSL_CTX* native = context.native_handle();
  SSL_CTX_set_default_verify_paths(native);
  // A missing bundle leaves errors behind that would be blamed on the handshake.
  ERR_clear_error();
  if (store_has_certificate(SSL_CTX_get_cert_store(native))) return {};

  const char* file_env = std::getenv(X509_get_default_cert_file_env());
  const char* dir_env = std::getenv(X509_get_default_cert_dir_env());
  const std::string file = file_env ? file_env : X509_get_default_cert_file();
  const std::string dirs = dir_env ? dir_env : X509_get_default_cert_dir();
  if (directories_have_certificate(dirs)) return {};
  return fail("no trusted root certificates could be loaded (looked in " + file + " and " + dirs +
              ")");
}

tidemark::result<boost::asio::ssl::context*, std::string> tls_client_context::get() {
  if (context_) return context_.get();
  auto context = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
  context->set_verify_mode(boost::asio::ssl::verify_peer);
  auto roots = load_trusted_roots(*context);
  if (!roots) return fail(std::move(roots).error());
  context_ = std::move(context);
  return context_.get();
}

}  // namespace tidemark::translator
