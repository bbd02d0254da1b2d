// Every payload field kind, decoded and encoded.
#include <gtest/gtest.h>

#include "tesk/layout.hpp"
#include "tests/support/codec_support.hpp"

namespace {

using codec_test::hx;
using codec_test::nice;
using korvane::json_text;
using tesk::Bytes;
using tesk::DecodeStatus;
using tesk::Layout;
using tesk::ordered_json;
using namespace tesk::fields;

// GREEN and ALSO_GREEN share the value 1, and decoding gives GREEN, the one listed first, so the
// order of entries matters. BLUE is 300, which fits a 16-bit enum field but must be refused by an
// 8-bit one.
const tesk::EnumTable& colours() {
  static const tesk::EnumTable t("Colour", {{"RED", 0}, {"GREEN", 1}, {"BLUE", 300}, {"ALSO_GREEN", 1}});
  return t;
}
// AB needs both of its bits: the word 0x80000001 sets A and HIGH but leaves B and AB false, while
// 3 sets A, B and AB together.
const tesk::EnumTable& flagTable() {
  static const tesk::EnumTable t("Flags", {{"A", 0x1}, {"B", 0x2}, {"AB", 0x3}, {"HIGH", 0x80000000}});
  return t;
}

// The wire text is hex that hx turns into bytes. The record text is compared character for
// character after decoding, so its key order, spacing and escapes must match what json_text
// prints.
struct KindCase {
  const char* name;
  Layout layout;
  const char* wire;
  const char* record;  // JSON text of the decoded record
  bool round_trip;     // encoding the record gives the wire bytes back
};

class FieldKinds : public ::testing::TestWithParam<KindCase> {};

// The reason is printed when decoding fails, and the record is compared even then, so one run
// shows both. Comparing text instead of JSON values also pins the order of the fields.
TEST_P(FieldKinds, Decodes) {
  const auto& c = GetParam();
  auto r = c.layout.decode(hx(c.wire));
  EXPECT_TRUE(r.ok()) << r.why;
  EXPECT_EQ(json_text(r.record), c.record);
}

// The same table is run backwards here: the expected record text is parsed and encoded, and must
// give the wire bytes again. Both sides pass through nice, so a mismatch is shown as readable
// text.
TEST_P(FieldKinds, Encodes) {
  const auto& c = GetParam();
  if (!c.round_trip) GTEST_SKIP() << "decode-only case";
  EXPECT_EQ(nice(c.layout.encode(ordered_json::parse(c.record))), nice(hx(c.wire)));
}

// One record takes 4 bytes, two little-endian signed values, so F6 FF reads as -10. The tables
// below rely on that size when they place a partial record at the end.
Layout samples() { return Layout{i16("i"), i16("q")}; }

// Integers are little-endian: 34 12 is 0x1234, or 4660, and C4 as a signed byte is 196 - 256 =
// -60. Addresses are printed in reverse wire order. A count need not stand next to its data, as
// CountedBytesU16Count shows with a byte between them. A hidden field takes up its bytes but
// leaves no entry, and is written back as zeros. Leftover bytes are dropped without an error: five
// bytes give one 4-byte record, and the fifth cannot come back when encoding, so such cases are
// decode-only.
INSTANTIATE_TEST_SUITE_P(
    Codec, FieldKinds,
    ::testing::Values(
        KindCase{"U8", Layout{u8("v")}, "FF", R"({"v": 255})", true},
        KindCase{"U16", Layout{u16("v")}, "34 12", R"({"v": 4660})", true},
        KindCase{"U32", Layout{u32("v")}, "78 56 34 12", R"({"v": 305419896})", true},
        KindCase{"U32Max", Layout{u32("v")}, "FF FF FF FF", R"({"v": 4294967295})", true},
        KindCase{"I8", Layout{i8("v")}, "C4", R"({"v": -60})", true},
        KindCase{"I8Min", Layout{i8("v")}, "80", R"({"v": -128})", true},
        KindCase{"I16", Layout{i16("v")}, "F6 FF", R"({"v": -10})", true},
        KindCase{"I16Max", Layout{i16("v")}, "FF 7F", R"({"v": 32767})", true},
        KindCase{"I32", Layout{i32("v")}, "FE FF FF FF", R"({"v": -2})", true},
        KindCase{"EnumKnown", Layout{enum8("v", colours())}, "01", R"({"v": "GREEN"})", true},
        KindCase{"EnumUnknown", Layout{enum8("v", colours())}, "07", R"({"v": 7})", true},
        KindCase{"Enum16", Layout{enum16("v", colours())}, "2C 01", R"({"v": "BLUE"})", true},
        KindCase{"Flags", Layout{flags32("v", flagTable())}, "01 00 00 80",
                 R"({"v": {"A": true, "B": false, "AB": false, "HIGH": true}})", false},
        KindCase{"FlagsAll", Layout{flags32("v", flagTable())}, "03 00 00 00",
                 R"({"v": {"A": true, "B": true, "AB": true, "HIGH": false}})", true},
        KindCase{"FlagsNone", Layout{flags32("v", flagTable())}, "00 00 00 00",
                 R"({"v": {"A": false, "B": false, "AB": false, "HIGH": false}})", true},
        KindCase{"FixedBytes", Layout{bytes("v", 5)}, "01 02 03 04 05", R"({"v": [1, 2, 3, 4, 5]})", true},
        KindCase{"CountedBytes", Layout{u8("n"), counted_bytes("v", "n")}, "02 10 20", R"({"n": 2, "v": [16, 32]})", true},
        KindCase{"CountedBytesEmpty", Layout{u8("n"), counted_bytes("v", "n")}, "00", R"({"n": 0, "v": []})", true},
        KindCase{"CountedBytesU16Count", Layout{u16("n"), u8("x"), counted_bytes("v", "n")}, "01 00 09 AA",
                 R"({"n": 1, "x": 9, "v": [170]})", true},
        KindCase{"CountedHex", Layout{u8("n"), counted_hex("v", "n")}, "03 AA BB CC", R"({"n": 3, "v": "AA:BB:CC"})", true},
        KindCase{"CountedHexEmpty", Layout{u8("n"), counted_hex("v", "n")}, "00", R"({"n": 0, "v": ""})", true},
        KindCase{"Address", Layout{address("v")}, "11 22 33 44 55 66", R"({"v": "66:55:44:33:22:11"})", true},
        KindCase{"RestHex", Layout{u8("a"), rest_hex("v")}, "01 0A 0B", R"({"a": 1, "v": "0A:0B"})", true},
        KindCase{"RestHexEmpty", Layout{u8("a"), rest_hex("v")}, "01", R"({"a": 1, "v": ""})", true},
        KindCase{"RestBytes", Layout{u8("a"), rest_bytes("v")}, "01 0A 0B", R"({"a": 1, "v": [10, 11]})", true},
        KindCase{"RestBytesEmpty", Layout{u8("a"), rest_bytes("v")}, "01", R"({"a": 1, "v": []})", true},
        KindCase{"RestRecords", Layout{u8("a"), rest_records("s", samples())}, "01 0A 00 F6 FF 14 00 EC FF",
                 R"({"a": 1, "s": [{"i": 10, "q": -10}, {"i": 20, "q": -20}]})", true},
        KindCase{"RestRecordsTrailingPart", Layout{rest_records("s", samples())}, "0A 00 F6 FF 14",
                 R"({"s": [{"i": 10, "q": -10}]})", false},
        KindCase{"RestRecordsNone", Layout{u8("a"), rest_records("s", samples())}, "01", R"({"a": 1, "s": []})", true},
        KindCase{"CountedRecords", Layout{u8("n"), counted_records("s", "n", samples())}, "01 01 00 02 00",
                 R"({"n": 1, "s": [{"i": 1, "q": 2}]})", true},
        KindCase{"FixedRecords", Layout{fixed_records("s", 2, Layout{u8("x")})}, "05 06",
                 R"({"s": [{"x": 5}, {"x": 6}]})", true},
        KindCase{"Record", Layout{record("r", Layout{u8("x"), u16("y")}), u8("z")}, "01 02 00 03",
                 R"({"r": {"x": 1, "y": 2}, "z": 3})", true},
        KindCase{"CString", Layout{u32("n"), cstring("s")}, "01 00 00 00 68 69 00", R"({"n": 1, "s": "hi"})", true},
        KindCase{"CStringEmpty", Layout{cstring("s")}, "00", R"({"s": ""})", true},
        KindCase{"CStringUtf8", Layout{cstring("s")}, "C3 A9 00", "{\"s\": \"\\u00e9\"}", true},
        KindCase{"HiddenField", Layout{u8("a"), u16("_pad"), u8("b")}, "01 00 00 02", R"({"a": 1, "b": 2})", true},
        KindCase{"TrailingBytesIgnored", Layout{u8("a")}, "01 02 03", R"({"a": 1})", false},
        KindCase{"Empty", Layout{}, "", "{}", true}),
    [](const auto& info) { return std::string(info.param.name); });

// The status separates two failures: Short means the payload ended before a field was complete,
// Invalid means the bytes were there but are not acceptable text.
struct ShortCase {
  const char* name;
  Layout layout;
  const char* wire;
  DecodeStatus status;
};

class DecodeFailures : public ::testing::TestWithParam<ShortCase> {};

// Failure is all or nothing. In U16OneByte the first field is readable, yet the record must still
// come back empty, so a caller never sees half a payload.
TEST_P(DecodeFailures, GiveAnEmptyRecordAndAReason) {
  const auto& c = GetParam();
  auto r = c.layout.decode(hx(c.wire));
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(json_text(r.record), "{}");
  EXPECT_FALSE(r.why.empty());
}

// In CountedBytes the count says 3 but two bytes follow. In CountedRecords two 2-byte records need
// 4 bytes and only 3 remain, so the complete first record is dropped too. A text without its
// ending zero is Short, since the end was never found. FF, and C0 80, which is an overlong form of
// the zero character, are Invalid even though their ending zero is present.
INSTANTIATE_TEST_SUITE_P(
    Codec, DecodeFailures,
    ::testing::Values(ShortCase{"U8Empty", Layout{u8("a")}, "", DecodeStatus::Short},
                      ShortCase{"U16OneByte", Layout{u8("a"), u16("b")}, "01 02", DecodeStatus::Short},
                      ShortCase{"U32ThreeBytes", Layout{u32("a")}, "01 02 03", DecodeStatus::Short},
                      ShortCase{"FixedBytes", Layout{bytes("a", 5)}, "01 02 03 04", DecodeStatus::Short},
                      ShortCase{"CountedBytes", Layout{u8("n"), counted_bytes("a", "n")}, "03 01 02", DecodeStatus::Short},
                      ShortCase{"CountedHex", Layout{u8("n"), counted_hex("a", "n")}, "03 AA BB", DecodeStatus::Short},
                      ShortCase{"Address", Layout{address("a")}, "11 22 33 44 55", DecodeStatus::Short},
                      ShortCase{"CStringNoZero", Layout{cstring("s")}, "68 69", DecodeStatus::Short},
                      ShortCase{"CStringBadUtf8", Layout{cstring("s")}, "FF 00", DecodeStatus::Invalid},
                      ShortCase{"CStringOverlong", Layout{cstring("s")}, "C0 80 00", DecodeStatus::Invalid},
                      ShortCase{"CountedRecords", Layout{u8("n"), counted_records("s", "n", Layout{u16("x")})},
                                "02 01 00 02", DecodeStatus::Short},
                      ShortCase{"Record", Layout{record("r", Layout{u16("x")})}, "01", DecodeStatus::Short}),
    [](const auto& info) { return std::string(info.param.name); });

// The first field decodes, so the reason has to come from the second, which has one byte of the
// two it needs. The layout is a temporary that is gone by the next line, so the result must not
// depend on it.
TEST(LayoutDecode, ShortReasonNamesTheField) {
  auto r = Layout{u8("a"), u16("wanted")}.decode(hx("01 02"));
  EXPECT_NE(r.why.find("wanted"), std::string::npos) << r.why;
}

// Unlike the decoding table, this one also holds values that no decoded record would contain, such
// as wrong types, numbers out of range and counts that disagree with their data.
struct EncodeCase {
  const char* name;
  Layout layout;
  const char* values;  // JSON
  const char* wire;    // expected bytes, or nullptr when the build must fail
};

class Encoding : public ::testing::TestWithParam<EncodeCase> {};

// A null wire pointer selects the rejection branch. An empty string would mean something else: a
// successful encoding of no bytes.
TEST_P(Encoding, AcceptsOrRejects) {
  const auto& c = GetParam();
  // The JSON is parsed before the check for BuildError, so a typing mistake in the table shows up
  // as a parse error and cannot pass as a rejected value.
  auto values = ordered_json::parse(c.values);
  if (c.wire) {
    EXPECT_EQ(nice(c.layout.encode(values)), nice(hx(c.wire)));
  } else {
    // Only BuildError or a type derived from it counts; any other exception fails the case.
    EXPECT_THROW(c.layout.encode(values), tesk::BuildError);
  }
}

// Values are never converted or clipped: 256 does not become 0 in a byte, and "1", 1.5, true and
// null are not accepted as integers. An enum takes a number that has no name, so 9 gives 09, but
// BLUE is refused in 8 bits because 300 does not fit. A count is checked against its data and not
// corrected: 3 with two bytes fails. Extra entries are ignored, a missing visible field is an
// error, and a missing hidden one becomes zeros. A zero inside a text is refused, since it would
// end the text early on the wire.
INSTANTIATE_TEST_SUITE_P(
    Codec, Encoding,
    ::testing::Values(
        EncodeCase{"U8Max", Layout{u8("a")}, R"({"a": 255})", "FF"},
        EncodeCase{"U8TooBig", Layout{u8("a")}, R"({"a": 256})", nullptr},
        EncodeCase{"U8Negative", Layout{u8("a")}, R"({"a": -1})", nullptr},
        EncodeCase{"U16TooBig", Layout{u16("a")}, R"({"a": 65536})", nullptr},
        EncodeCase{"U32Max", Layout{u32("a")}, R"({"a": 4294967295})", "FF FF FF FF"},
        EncodeCase{"U32TooBig", Layout{u32("a")}, R"({"a": 4294967296})", nullptr},
        EncodeCase{"HugeUnsigned", Layout{u32("a")}, R"({"a": 18446744073709551615})", nullptr},
        EncodeCase{"I8Min", Layout{i8("a")}, R"({"a": -128})", "80"},
        EncodeCase{"I8TooSmall", Layout{i8("a")}, R"({"a": -129})", nullptr},
        EncodeCase{"I8TooBig", Layout{i8("a")}, R"({"a": 128})", nullptr},
        EncodeCase{"I16Min", Layout{i16("a")}, R"({"a": -32768})", "00 80"},
        EncodeCase{"IntegerAsText", Layout{u8("a")}, R"({"a": "1"})", nullptr},
        EncodeCase{"IntegerAsFloat", Layout{u8("a")}, R"({"a": 1.5})", nullptr},
        EncodeCase{"IntegerAsBool", Layout{u8("a")}, R"({"a": true})", nullptr},
        EncodeCase{"IntegerAsNull", Layout{u8("a")}, R"({"a": null})", nullptr},
        EncodeCase{"MissingField", Layout{u8("a"), u8("b")}, R"({"a": 1})", nullptr},
        EncodeCase{"NotARecord", Layout{u8("a")}, R"([1])", nullptr},
        EncodeCase{"ExtraEntriesIgnored", Layout{u8("a")}, R"({"a": 1, "zzz": 2})", "01"},
        EncodeCase{"EnumByName", Layout{enum8("a", colours())}, R"({"a": "GREEN"})", "01"},
        EncodeCase{"EnumByNumber", Layout{enum8("a", colours())}, R"({"a": 9})", "09"},
        EncodeCase{"EnumUnknownName", Layout{enum8("a", colours())}, R"({"a": "PINK"})", nullptr},
        EncodeCase{"EnumNumberTooBig", Layout{enum8("a", colours())}, R"({"a": 256})", nullptr},
        EncodeCase{"Enum8MemberTooBig", Layout{enum8("a", colours())}, R"({"a": "BLUE"})", nullptr},
        EncodeCase{"FlagsByNumber", Layout{flags32("a", flagTable())}, R"({"a": 5})", "05 00 00 00"},
        EncodeCase{"FlagsBadRecord", Layout{flags32("a", flagTable())}, R"({"a": {"Q": true}})", nullptr},
        EncodeCase{"FixedBytesWrongSize", Layout{bytes("a", 2)}, R"({"a": [1]})", nullptr},
        EncodeCase{"FixedBytesNotBytes", Layout{bytes("a", 2)}, R"({"a": [1, 256]})", nullptr},
        EncodeCase{"FixedBytesNotArray", Layout{bytes("a", 2)}, R"({"a": "01:02"})", nullptr},
        EncodeCase{"CountMismatch", Layout{u8("n"), counted_bytes("a", "n")}, R"({"n": 3, "a": [1, 2]})", nullptr},
        EncodeCase{"CountMatches", Layout{u8("n"), counted_bytes("a", "n")}, R"({"n": 2, "a": [1, 2]})", "02 01 02"},
        EncodeCase{"CountedHexMismatch", Layout{u8("n"), counted_hex("a", "n")}, R"({"n": 1, "a": "AA:BB"})", nullptr},
        EncodeCase{"CountedHexLowerCase", Layout{u8("n"), counted_hex("a", "n")}, R"({"n": 2, "a": "aa:bb"})", "02 AA BB"},
        EncodeCase{"HexMalformed", Layout{rest_hex("a")}, R"({"a": "AA:XY"})", nullptr},
        EncodeCase{"HexNotText", Layout{rest_hex("a")}, R"({"a": [1]})", nullptr},
        EncodeCase{"RestBytesNotByte", Layout{rest_bytes("a")}, R"({"a": [1, 256]})", nullptr},
        EncodeCase{"RestBytesText", Layout{rest_bytes("a")}, R"({"a": "01"})", nullptr},
        EncodeCase{"AddressShort", Layout{address("a")}, R"({"a": "11:22:33:44:55"})", nullptr},
        EncodeCase{"AddressLowerCase", Layout{address("a")}, R"({"a": "aa:bb:cc:dd:ee:ff"})", "FF EE DD CC BB AA"},
        EncodeCase{"CStringWithZero", Layout{cstring("a")}, "{\"a\": \"a\\u0000b\"}", nullptr},
        EncodeCase{"CStringNotText", Layout{cstring("a")}, R"({"a": 5})", nullptr},
        EncodeCase{"RecordsNotArray", Layout{rest_records("s", Layout{u8("x")})}, R"({"s": {"x": 1}})", nullptr},
        EncodeCase{"RecordsBadElement", Layout{rest_records("s", Layout{u8("x")})}, R"({"s": [{"y": 1}]})", nullptr},
        EncodeCase{"FixedRecordsWrongCount", Layout{fixed_records("s", 2, Layout{u8("x")})}, R"({"s": [{"x": 1}]})",
                   nullptr},
        EncodeCase{"CountedRecordsMismatch", Layout{u8("n"), counted_records("s", "n", Layout{u8("x")})},
                   R"({"n": 2, "s": [{"x": 1}]})", nullptr},
        EncodeCase{"HiddenDefaultsToZero", Layout{u8("a"), u16("_pad"), bytes("_r", 2)}, R"({"a": 1})",
                   "01 00 00 00 00"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LayoutShape, FixedSizeAndCountIndex) {
  // The sizes add up as 1 + 2 + 6 + 5 = 14. The extra parentheses keep the macro from splitting
  // its arguments at the commas inside the braces.
  EXPECT_EQ((Layout{u8("a"), u16("b"), address("c"), bytes("d", 5)}.fixed_size()), 14u);
  // Zero stands for a size that depends on the payload, not for an empty layout, so callers must
  // test for it before doing arithmetic with the result.
  EXPECT_EQ((Layout{u8("n"), counted_bytes("d", "n")}.fixed_size()), 0u);
  // A counted field must refer to a count field of its own layout. A wrong name is a mistake in
  // the layout itself, so it is reported when the layout is built, before any payload is seen, and
  // not as a BuildError.
  EXPECT_THROW((Layout{counted_bytes("d", "n")}), std::logic_error);
}

// The exception is caught by hand because the message has to be inspected, and EXPECT_THROW checks
// only the type.
TEST(LayoutEncode, ErrorNamesTheField) {
  try {
    // 999 is above 255, the largest value of a one-byte field, so this call has to throw.
    Layout{u8("speed")}.encode(ordered_json{{"speed", 999}});
    // Reached only when encoding returned normally; without it the test would pass with no
    // exception thrown.
    FAIL() << "no BuildError";
  } catch (const tesk::BuildError& e) {
    EXPECT_NE(std::string(e.what()).find("speed"), std::string::npos) << e.what();
  }
}

}  // namespace
