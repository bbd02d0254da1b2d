// Well-formed UTF-8 and the forms it refuses, for whichever validator this build has.
#include "common/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Utf8, AcceptsShortestFormsUpToTheLastCodePoint) {
  const std::string cases[] = {
      "",
      "plain ASCII text",
      std::string("\0 nul inside", 12),
      "\xC2\x80",          // U+0080
      "\xDF\xBF",          // U+07FF
      "\xE0\xA0\x80",      // U+0800
      "\xED\x9F\xBF",      // U+D7FF, just below the surrogates
      "\xEE\x80\x80",      // U+E000, just above them
      "\xEF\xBF\xBF",      // U+FFFF
      "\xF0\x90\x80\x80",  // U+10000
      "\xF4\x8F\xBF\xBF",  // U+10FFFF
      "Gr\xC3\xBC\xC3\x9F\x65 \xE2\x82\xAC \xF0\x9F\x93\xA1",
  };
  for (const auto& text : cases) EXPECT_TRUE(korvane::valid_utf8(text)) << testing::PrintToString(text);
}

TEST(Utf8, RefusesOverlongSurrogateTruncatedAndOutOfRangeForms) {
  const std::string cases[] = {
      "\x80",                  // continuation byte alone
      "\xBF",
      "\xC0\x80",              // overlong NUL
      "\xC1\xBF",              // overlong
      "\xE0\x9F\xBF",          // overlong three-byte form
      "\xF0\x8F\xBF\xBF",      // overlong four-byte form
      "\xED\xA0\x80",          // U+D800
      "\xED\xBF\xBF",          // U+DFFF
      "\xF4\x90\x80\x80",      // U+110000
      "\xF5\x80\x80\x80",
      "\xFF",
      "\xC3",                  // truncated at the end
      "\xE2\x82",
      "\xF0\x9F\x93",
      "ok\xC3(",               // bad continuation
      "\xE2\x28\xA1",
      "\xF0\x9F\x93\x28",
  };
  for (const auto& text : cases) EXPECT_FALSE(korvane::valid_utf8(text)) << testing::PrintToString(text);
}

}  // namespace
