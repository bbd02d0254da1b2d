// The JSON helpers every layer shares: the one switch rule and the nesting measure that guards
// every parse of outside text.
#include <gtest/gtest.h>

#include "common/json_text.hpp"

namespace {
using korvane::ordered_json;

TEST(JsonTruthy, NullFalseZeroAndEmptyAreOffEverythingElseOn) {
  const std::pair<const char*, bool> cases[] = {
      {"null", false}, {"false", false}, {"0", false},   {"0.0", false},   {"\"\"", false},  {"[]", false},
      {"{}", false},   {"true", true},   {"1", true},    {"-1", true},     {"0.5", true},    {"\"false\"", true},
      {"\"0\"", true}, {"[0]", true},    {"{\"a\": 0}", true}, {"18446744073709551615", true},
  };
  for (const auto& [text, on] : cases) EXPECT_EQ(korvane::json_truthy(ordered_json::parse(text)), on) << text;
}

TEST(JsonNestingDepth, CountsArraysAndObjectsButNotBracketsInTexts) {
  const std::pair<const char*, size_t> cases[] = {
      {"1", 0}, {"[]", 1}, {"{\"a\": [1, {\"b\": []}]}", 4}, {"[\"[[[\\\"]]]\"]", 1}, {"[[[[", 4},
  };
  for (const auto& [text, depth] : cases) EXPECT_EQ(korvane::json_nesting_depth(text), depth) << text;
}

}  // namespace
