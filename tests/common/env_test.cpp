/*
 * Sets real environment variables and checks what the env readers return for them, both across
 * unset, empty and filled values and after a change between calls.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "common/env.hpp"

namespace talvoreen {
namespace {

// The variable names are this test's own, so no restore is needed.
TEST(Env, EmptyCountsAsUnsetExceptInTheRawForm) {
  struct Case {
    const char* name;
    // The optional keeps "remove the variable" apart from "set it to an empty string", which the
    // raw form must tell apart.
    std::optional<const char*> set_to;  // nullopt: unset
    std::optional<std::string> value;
    std::optional<std::string> raw;
  };
  const Case cases[] = {
      {"TALVOREEN_ENV_TEST_UNSET", std::nullopt, std::nullopt, std::nullopt},
      {"TALVOREEN_ENV_TEST_EMPTY", "", std::nullopt, ""},
      {"TALVOREEN_ENV_TEST_ZERO", "0", "0", "0"},
      {"TALVOREEN_ENV_TEST_BLANK", "  ", "  ", "  "},
      {"TALVOREEN_ENV_TEST_TEXT", "a=b c", "a=b c", "a=b c"},
  };
  for (const Case& c : cases) {
    if (c.set_to) {
      ASSERT_EQ(::setenv(c.name, *c.set_to, 1), 0);
    } else {
      // Removed explicitly, so a variable inherited from the calling shell cannot change the
      // result.
      ASSERT_EQ(::unsetenv(c.name), 0);
    }
    EXPECT_EQ(env::value(c.name), c.value) << c.name;
    // is_set must agree with value, not raw: the empty variable exists, yet counts as not set.
    EXPECT_EQ(env::is_set(c.name), c.value.has_value()) << c.name;
    EXPECT_EQ(env::raw(c.name), c.raw) << c.name;
  }
}

TEST(Env, ReadsTheValueAtEachCall) {
  constexpr const char* kName = "TALVOREEN_ENV_TEST_CHANGES";
  ASSERT_EQ(::setenv(kName, "first", 1), 0);
  EXPECT_EQ(env::value(kName), "first");
  ASSERT_EQ(::setenv(kName, "second", 1), 0);
  // Fails if the first read was cached.
  EXPECT_EQ(env::value(kName), "second");
  ASSERT_EQ(::unsetenv(kName), 0);
  EXPECT_EQ(env::value(kName), std::nullopt);
}

}  // namespace
}  // namespace talvoreen
