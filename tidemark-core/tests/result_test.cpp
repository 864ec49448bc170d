// The result type's two forms: a value or an error, and success or an error.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>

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

// Every accessor of the half that is not held throws, in every build, instead of reading the
// other half's bytes: an error read as a string would otherwise hand out garbage.
TEST(Result, ReadingTheHalfNotHeldThrows) {
  auto error = same_types(false);
  const auto& const_error = error;
  EXPECT_THROW((void)*error, std::bad_variant_access);
  EXPECT_THROW((void)*const_error, std::bad_variant_access);
  EXPECT_THROW((void)*same_types(false), std::bad_variant_access);
  EXPECT_THROW((void)error->size(), std::bad_variant_access);
  EXPECT_THROW((void)const_error->size(), std::bad_variant_access);

  auto value = same_types(true);
  const auto& const_value = value;
  EXPECT_THROW((void)value.error(), std::bad_variant_access);
  EXPECT_THROW((void)const_value.error(), std::bad_variant_access);
  EXPECT_THROW((void)same_types(true).error(), std::bad_variant_access);

  auto ok = check_positive(1);
  const auto& const_ok = ok;
  EXPECT_THROW((void)ok.error(), std::bad_optional_access);
  EXPECT_THROW((void)const_ok.error(), std::bad_optional_access);
  EXPECT_THROW((void)check_positive(1).error(), std::bad_optional_access);

  // The held half is still there after a refused read.
  EXPECT_EQ(*value, "the value half");
  EXPECT_EQ(error.error(), "the error half");
}

}  // namespace
