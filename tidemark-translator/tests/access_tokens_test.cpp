// Access tokens: the file's lines, the check of a presented token, and the
// bearer token read from an Authorization header.
#include "access_tokens.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/temp_dir.hpp"

namespace tidemark::translator {
namespace {

// Checks how access tokens are read from text or a file, which presented tokens are accepted, and
// how a token is taken out of an Authorization header.
TEST(AccessTokens, OneTokenPerLineBlankLinesAndSpacesAroundIgnored) {
  // Five lines leave three tokens: the empty line and the one holding a lone carriage return drop
  // out, "beta" loses the blanks around it, and the space inside "gamma delta" stays.
  auto tokens = access_tokens::of_text("alpha\n\n  beta \t\r\n\r\ngamma delta");
  ASSERT_TRUE(tokens) << tokens.error();
  EXPECT_EQ(tokens->size(), 3u);
  struct row {
    std::string token;
    bool accepted;
  };
  // Matching is exact: a prefix, a longer word, another case and the empty string are refused, and
  // a presented token is not trimmed as the file's lines are.
  const row rows[] = {
      {"alpha", true},  {"beta", true}, {"gamma delta", true}, {"alph", false},  {"alphaa", false},
      {"Alpha", false}, {"", false},    {" beta", false},      {"gamma", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE("\"" + r.token + "\"");
    EXPECT_EQ(tokens->accepts(r.token), r.accepted);
  }
}

TEST(AccessTokens, AFileWithoutATokenOrThatCannotBeReadIsRefused) {
  EXPECT_EQ(access_tokens::of_text("").error(), "the file holds no token");
  EXPECT_EQ(access_tokens::of_text(" \n\t\r\n").error(), "the file holds no token");

  testing::temp_dir dir;
  std::ofstream(dir / "tokens") << "s3cret\n";
  auto loaded = access_tokens::load(dir / "tokens");
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_TRUE(loaded->accepts("s3cret"));
  EXPECT_EQ(access_tokens::load(dir / "missing").error(), "No such file or directory (os error 2)");
  EXPECT_EQ(access_tokens::load(dir.path()).error(), "Is a directory (os error 21)");
}

TEST(AccessTokens, BearerTokenOfAnAuthorizationHeader) {
  struct row {
    std::string header;
    std::optional<std::string> token;
  };
  // The scheme matches in any case and the spaces after it are skipped, but one must be there:
  // "Bearerabc" yields nothing.
  const row rows[] = {
      {"Bearer abc", "abc"},
      {"bearer abc", "abc"},
      {"BEARER   abc def", "abc def"},
      {"Bearer", std::nullopt},
      {"Bearer ", std::nullopt},
      {"Bearerabc", std::nullopt},
      {"Basic YWxhZGRpbjpvcGVuc2VzYW1l", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.header);
    const auto token = bearer_token(r.header);
    EXPECT_EQ(token ? std::optional<std::string>(*token) : std::nullopt, r.token);
  }
}

}  // namespace
}  // namespace tidemark::translator
