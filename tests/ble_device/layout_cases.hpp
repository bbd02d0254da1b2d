#pragma once
// A table row of the layout tests: a layout's bytes and the record they decode to, checked both ways.
#include <gtest/gtest.h>

#include "tesk/layout.hpp"
#include "tests/support/codec_support.hpp"

namespace korvane::test {

struct LayoutCase {
  const char* what;
  const tesk::Layout& layout;
  const char* bytes;
  const char* record;  // the decoded record's JSON text
};

// The bytes decode to the record (keys in layout order), and the record encodes back to the same
// bytes and decodes again to itself.
inline void expect_round_trip(const LayoutCase& c) {
  SCOPED_TRACE(c.what);
  const tesk::Bytes bytes = codec_test::hx(c.bytes);
  auto decoded = c.layout.decode(bytes);
  ASSERT_TRUE(decoded.ok()) << decoded.why;
  EXPECT_EQ(decoded.record.dump(), korvane::ordered_json::parse(c.record).dump()) << "keys in layout order";
  EXPECT_EQ(codec_test::nice(c.layout.encode(decoded.record)), codec_test::nice(bytes));
  EXPECT_EQ(c.layout.decode(c.layout.encode(decoded.record)).record, decoded.record);
}

}  // namespace korvane::test
