// Loading the trusted roots: a certificate in the named file or in any of
// the named directories is enough; without one the error says where it
// looked. The TLS context holding them is built once and kept.
#include "trusted_roots.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_certs.hpp"

namespace tidemark::translator {
namespace {

namespace asio = boost::asio;
namespace support = tidemark::translator::testing;

using support::scoped_env;

TEST(TrustedRoots, FoundInTheFileOrAnyDirectoryOrSaidToBeMissing) {
  support::temp_dir dir;
  const std::string ca_pem = support::test_ca().cert_pem();
  for (const char* sub : {"empty", "junk", "with-root"}) {
    std::filesystem::create_directory(dir / sub);
  }
  support::write_file(dir / "junk/notes.txt", "not a certificate");
  support::write_file(dir / "with-root/ca.pem", ca_pem);
  support::write_file(dir / "roots.pem", ca_pem);
  support::write_file(dir / "no-roots.pem", "");
  const std::string empty = (dir / "empty").string();
  const std::string junk = (dir / "junk").string();
  const std::string with_root = (dir / "with-root").string();

  struct row {
    const char* name;
    std::string file;
    std::string dirs;
    bool found;
  };
  const row rows[] = {
      {"in the file", (dir / "roots.pem").string(), empty, true},
      {"in the second directory", (dir / "no-roots.pem").string(), junk + ":" + with_root, true},
      {"nowhere", (dir / "no-roots.pem").string(), ":" + empty + ":" + junk + ":", false},
      {"missing file and directory", (dir / "absent.pem").string(), (dir / "absent").string(),
       false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    scoped_env file("SSL_CERT_FILE", r.file);
    scoped_env dirs("SSL_CERT_DIR", r.dirs);
    asio::ssl::context context(asio::ssl::context::tls_client);
    const auto loaded = load_trusted_roots(context);
    ASSERT_EQ(loaded.has_value(), r.found);
    if (!r.found) {
      EXPECT_EQ(loaded.error(), "no trusted root certificates could be loaded (looked in " +
                                    r.file + " and " + r.dirs + ")");
    }
  }
}

// Every connection of a loop gets the one context; a failed build is not
// kept, so roots that appear later are found.
TEST(TlsClientContext, BuiltOnceAndKeptAFailedBuildTriedAgain) {
  support::temp_dir dir;
  std::filesystem::create_directory(dir / "empty");
  const std::string file = (dir / "roots.pem").string();
  support::write_file(file, "");
  scoped_env file_env("SSL_CERT_FILE", file);
  scoped_env dirs_env("SSL_CERT_DIR", (dir / "empty").string());

  tls_client_context tls;
  const auto missing = tls.get();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "no trusted root certificates could be loaded (looked in " + file +
                                 " and " + (dir / "empty").string() + ")");

  support::write_file(file, support::test_ca().cert_pem());
  const auto built = tls.get();
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(SSL_CTX_get_verify_mode((*built)->native_handle()), SSL_VERIFY_PEER);
  EXPECT_EQ(SSL_CTX_get_min_proto_version((*built)->native_handle()), TLS1_2_VERSION);

  // Kept: not built again, not even when the roots are gone.
  support::write_file(file, "");
  const auto again = tls.get();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *built);
}

}  // namespace
}  // namespace tidemark::translator
