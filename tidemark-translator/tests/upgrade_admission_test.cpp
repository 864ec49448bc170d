// The upgrade checks and their order: capacity, path, token, upgrade, query.
#include "upgrade_admission.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tidemark::translator {
namespace {

// Several refused rows break a later check as well, so the status tells which check came first.
// With the query `kind=x` a request without a token gets 401, one with a good token but no upgrade
// gets 426, and one with both right gets 400.
TEST(UpgradeAdmission, RefusalsInTheOrderTheClientIsToldOfThem) {
  const auto tokens = *access_tokens::of_text("good-token\n");
  struct row {
    const char* name;
    upgrade_request request;
    bool over_capacity;
    unsigned status;  // 0: admitted
    std::string reason;
  };
  // The scheme counts as well as the token: `Basic good-token` below carries the right token and
  // is still refused with 401.
  const std::string_view good = "Bearer good-token";
  const std::string_view bad = "Bearer bad-token";
  const row rows[] = {
      {"admitted", {"/subscribe?kind=commit", good, true}, false, 0, ""},
      {"admitted without a query", {"/subscribe", good, true}, false, 0, ""},
      {"full, whatever else is wrong",
       {"/other?kind=x", std::nullopt, false},
       true,
       503,
       "too many WebSocket connections"},
      {"another path",
       {"/subscribe/x", std::nullopt, true},
       false,
       404,
       "no WebSocket endpoint at this path"},
      {"a path differing in case",
       {"/Subscribe", good, true},
       false,
       404,
       "no WebSocket endpoint at this path"},
      {"no token",
       {"/subscribe?kind=x", std::nullopt, true},
       false,
       401,
       "a valid access token is required"},
      {"a wrong token", {"/subscribe", bad, true}, false, 401, "a valid access token is required"},
      {"another scheme",
       {"/subscribe", "Basic good-token", true},
       false,
       401,
       "a valid access token is required"},
      {"no upgrade",
       {"/subscribe?kind=x", good, false},
       false,
       426,
       "expected a WebSocket upgrade request"},
      {"a bad query",
       {"/subscribe?kind=x", good, true},
       false,
       400,
       R"(`kind` entry "x": expected "commit", "identity" or "account")"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The endpoint path is compared without the query: `/subscribe?kind=commit` matches
    // `/subscribe`, while `/subscribe/x` does not.
    auto admitted = admit_upgrade(r.request, "/subscribe", &tokens, r.over_capacity);
    // An admitted result holds no error, so the row has to end here, before the lines that read
    // one.
    if (r.status == 0) {
      EXPECT_TRUE(admitted) << admitted.error().reason;
      continue;
    }
    ASSERT_FALSE(admitted);
    EXPECT_EQ(admitted.error().status, r.status);
    EXPECT_EQ(admitted.error().reason, r.reason);
  }
  // Without tokens none is asked for, and one given is not looked at.
  EXPECT_TRUE(admit_upgrade({"/subscribe", std::nullopt, true}, "/subscribe", nullptr, false));
  // The same bad token got 401 above; the null token list is what lets it through here.
  EXPECT_TRUE(admit_upgrade({"/subscribe", bad, true}, "/subscribe", nullptr, false));
  // The request comes from the query.
  auto request = admit_upgrade({"/s?cursor=5&did=did:plc:a", good, true}, "/s", &tokens, false);
  // Asserted, not expected, because the lines below dereference the result.
  ASSERT_TRUE(request);
  EXPECT_EQ(request->cursor, 5);
  // The value is split from its name at `=`, so the colons inside the DID stay part of it.
  EXPECT_EQ(request->dids, std::vector<std::string>{"did:plc:a"});
}

}  // namespace
}  // namespace tidemark::translator
