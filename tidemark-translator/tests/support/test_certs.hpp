// Certificates made at test time with OpenSSL: a throwaway certificate
// authority and server certificates it signs, as PEM text.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace tidemark::translator::testing {

// Builds a chain in memory, one self-signed authority and the server certificates under it, and
// returns it as PEM text. A test_ca makes its key and certificate once; each issue call then
// generates a fresh key and has make_cert sign for it with the authority's key. Owning pointers
// free the OpenSSL objects, and check turns a failed key generation, extension or signature into
// an exception.
struct pem_identity {
  std::string cert_pem;
  std::string key_pem;
};

namespace detail {

using pkey_ptr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using x509_ptr = std::unique_ptr<X509, decltype(&X509_free)>;

inline void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

inline pkey_ptr new_key() {
  pkey_ptr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), &EVP_PKEY_free);
  check(key != nullptr, "key generation");
  return key;
}

// The context carries issuer and subject, because some values, such as "hash", are computed from
// the certificate itself.
inline void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  // X509_add_ext stores a copy, so ext is still freed here; -1 appends it at the end.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

inline std::string to_pem(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  // The pointer refers to the BIO's own buffer, so the text is copied before bio is freed.
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

inline std::string to_pem(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  // With no cipher given, the key is written unencrypted and needs no passphrase.
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// A certificate for `key`, named `common_name`, signed by `issuer_key`
// (self-signed when `issuer` is null).
inline x509_ptr make_cert(EVP_PKEY* key, const std::string& common_name, X509* issuer,
                          EVP_PKEY* issuer_key, bool is_ca, const std::string& sans) {
  x509_ptr cert(X509_new(), &X509_free);
  // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  // Shared by all calls in the process, so successive certificates get 1, 2, 3 and so on.
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  // Starting an hour in the past tolerates small clock differences; the end is one day from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509* issuer_cert = issuer ? issuer : cert.get();
  if (is_ca) {
    add_ext(cert.get(), issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    // The identifier is a hash of the subject's public key, so X509_set_pubkey must already have
    // run.
    add_ext(cert.get(), issuer_cert, NID_subject_key_identifier, "hash");
  } else {
    add_ext(cert.get(), issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), issuer_cert, NID_ext_key_usage, "serverAuth");
    add_ext(cert.get(), issuer_cert, NID_subject_alt_name, sans.c_str());
  }
  // Signing comes last because the signature covers every field and extension set above.
  check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "signing");
  return cert;
}

}  // namespace detail

// A certificate authority that signs server certificates for tests.
class test_ca {
 public:
  explicit test_ca(const std::string& name = "tidemark test CA")
      : key_(detail::new_key()),
        cert_(detail::make_cert(key_.get(), name, nullptr, nullptr, true, "")) {}

  // The CA certificate, to trust through SSL_CERT_FILE.
  std::string cert_pem() const { return detail::to_pem(cert_.get()); }

  // A server certificate and key for the given subject alternative names,
  // e.g. "DNS:localhost,IP:127.0.0.1".
  pem_identity issue(const std::string& sans) const {
    auto key = detail::new_key();
    auto cert =
        detail::make_cert(key.get(), "tidemark test server", cert_.get(), key_.get(), false, sans);
    return {detail::to_pem(cert.get()), detail::to_pem(key.get())};
  }

 private:
  // Must stay declared before cert_: members initialize in declaration order, and cert_ is built
  // from this key.
  detail::pkey_ptr key_;
  detail::x509_ptr cert_;
};

}  // namespace tidemark::translator::testing
