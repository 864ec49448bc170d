// The result type's two forms: a value or an error, and success or an error.
#include <gtest/gtest.h>

#include <string>

#include "tidemark/result.hpp"

namespace {

using tidemark::fail;
using tidemark::result;

result<void, std::string> check_positive(int n) {
  if (n <= 0) return fail("not positive: " + std::to_string(n));
  return {};
}

result<std::string, std::string> same_types(bool ok) {
  if (!ok) return fail(std::string("the error half"));
  return std::string("the value half");
}

TEST(Result, VoidFormIsSuccessOrAnError) {
  const auto ok = check_positive(1);
  EXPECT_TRUE(ok.has_value());
  EXPECT_TRUE(static_cast<bool>(ok));

  auto bad = check_positive(-2);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "not positive: -2");
  EXPECT_EQ(std::move(bad).error(), "not positive: -2");
}

TEST(Result, FailSelectsTheErrorHalfEvenWhenBothHalvesHaveOneType) {
  const auto value = same_types(true);
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, "the value half");
  EXPECT_EQ(value->size(), 14u);

  const auto error = same_types(false);
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error(), "the error half");
}

}  // namespace
