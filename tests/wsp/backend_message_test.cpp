// The relay's reading of backend messages, case by case: what is JSON, what is a connection-monitor
// report, and what may carry keys, as the relay has always read them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ble_device/wire/key_rule.hpp"
#include "common/key_material.hpp"
#include "tests/wsp/key_event.hpp"
#include "wsp/backend_message.hpp"
#include "wsp/report_filter.hpp"

namespace korvane::wsp {
namespace {

using namespace std::string_literals;
using Kind = BackendMessageKind;
using test::key_event_type;

// The payload is pasted in as raw text, so a case can hold repeated keys, escapes or malformed
// values. event("18") gives {"message": {"payload": {"event_type": 18}}}.
std::string with_payload(const std::string& payload) { return R"({"message": {"payload": )" + payload + "}}"; }
std::string event(const std::string& type) { return with_payload(R"({"event_type": )" + type + "}"); }
// Containers in `inner` add to the depth: nested(2, "[]") is [[[]]], three levels. The depth cases
// below rely on that sum.
std::string nested(int levels, const std::string& inner) { return std::string(levels, '[') + inner + std::string(levels, ']'); }

struct MessageCase {
  std::string text;
  Kind kind;
};

// Failure output is cut to 120 characters because the nested cases run to more than 2000.
void expect_kinds(const std::vector<MessageCase>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(classify_backend_message(c.text), c.kind) << c.text.substr(0, 120);
    // A text message arrives checked as UTF-8; it reads the same without the second check.
    if (c.kind != Kind::not_utf8) {
      EXPECT_EQ(classify_backend_message(c.text, true), c.kind) << c.text.substr(0, 120);
    }
  }
}

// The number counts by its value, not its spelling: 180e-1 is 18, and 18.000000000000000000001
// rounds to 18 as a double. Keys are compared after their escapes are decoded, so "pay\/load" is a
// different key. Of repeated keys the last one counts, at each of the three levels. In the final
// case the outer object and 1022 arrays make 1023 levels around a number, which is still accepted.
TEST(BackendMessage, ReportsInEveryNumberFormAndSpelling) {
  expect_kinds({
      {event("18"), Kind::cm_report},
      {event("18.0"), Kind::cm_report},
      {event("1.8e1"), Kind::cm_report},
      {event("1.8E+1"), Kind::cm_report},
      {event("180e-1"), Kind::cm_report},
      {event("18.000000000000000000001"), Kind::cm_report},
      {event("180000000000000000000000e-22"), Kind::cm_report},
      {event("18e0000000000000000000000"), Kind::cm_report},
      {R"({"mess\u0061ge": {"p\u0061yload": {"event\u005ftype": 18}}})", Kind::cm_report},
      {R"({"message": {"payload": {"event_type": 18, "path": "\/dev\/ttyACM0\b\f\n\r\t"}}})", Kind::cm_report},
      {R"({"message": {"pay\/load": {"event_type": 18}}})", Kind::other},
      {" \t\r\n{ \"message\" :{\"payload\":\n{\"event_type\"\t:18 } } }\n ", Kind::cm_report},
      {with_payload(R"({"event_type": 17, "event_type": 18})"), Kind::cm_report},
      {R"({"message": {"payload": {}}, "message": {"payload": {"event_type": 18}}})", Kind::cm_report},
      {R"({"message": {"payload": {"event_type": 5}, "payload": {"event_type": 18}}})", Kind::cm_report},
      {with_payload(R"({"event_type": 18, "more": [1, {"x": null}], "s": "\ud83d\ude00 \"q\" \\"})"), Kind::cm_report},
      {R"({"message": {"payload": {"event_type": 18}}, "z": )" + nested(1022, "1") + "}", Kind::cm_report},
  });
}

// All of these are valid JSON, so a failure to read one would show as not_json. 65554 is 65536 +
// 18 and would pass for 18 if cut to 16 bits. A later duplicate also takes a report away, even
// when its value is no object. 1e-400 underflows to zero and is accepted. Level 1024 is allowed
// only for an empty container: nested(1023, "[]") passes here, while nested(1023, "{\"a\": 1}") is
// refused among the texts that are not JSON.
TEST(BackendMessage, WhatIsNoReport) {
  expect_kinds({
      {event("17"), Kind::other},
      {event("\"18\""), Kind::other},
      {event("true"), Kind::other},
      {event("null"), Kind::other},
      {event("18.5"), Kind::other},
      {event("-18"), Kind::other},
      {event("65554"), Kind::other},
      {event("18446744073709551615"), Kind::other},
      {event("123456789012345678901234567890"), Kind::other},
      {event("[18]"), Kind::other},
      {event("{\"v\": 18}"), Kind::other},
      {with_payload(R"({"event_type": 18, "event_type": 17})"), Kind::other},
      {R"({"message": {"payload": {"event_type": 18}}, "message": {}})", Kind::other},
      {R"({"message": {"payload": {"event_type": 18}, "payload": 1}})", Kind::other},
      {R"({"message": {"payload": {"event_type": 18}}, "message": "text"})", Kind::other},
      {R"({"message\u0000": {"payload": {"event_type": 18}}})", Kind::other},
      {R"({"Message": {"payload": {"event_type": 18}}})", Kind::other},
      {R"({"payload": {"event_type": 18}})", Kind::other},
      {R"({"message": {"event_type": 18}})", Kind::other},
      {R"([{"message": {"payload": {"event_type": 18}}}])", Kind::other},
      {R"({"control": {"devices": []}})", Kind::other},
      {"42", Kind::other},
      {"-0", Kind::other},
      {"\"text\"", Kind::other},
      {"null", Kind::other},
      {"[]", Kind::other},
      {"{}", Kind::other},
      {"[\"\x7f\"]", Kind::other},
      {"[1e-400, 0e99999999999999999999, 18446744073709551616, -9223372036854775809]", Kind::other},
      {nested(1023, ""), Kind::other},
      {nested(1023, "[]"), Kind::other},
      {nested(1022, "{\"a\": 1}"), Kind::other},
      {nested(1023, "12345678901234567890123"), Kind::other},
  });
}

TEST(BackendMessage, MessagesThatMayCarryKeys) {
  const int type = key_event_type();
  // key_event_type() returns -1 when the rule names no type; going on would test the text of a
  // negative number instead.
  ASSERT_GE(type, 0);
  // A raw_payload marks a key event by its presence, even when null, but only where no event_type
  // stands beside it: with type 5 the message is other, and with 18 it is a report.
  expect_kinds({
      {event(std::to_string(type)), Kind::key_event},
      {event(std::to_string(type) + ".0"), Kind::key_event},
      {with_payload(R"({"raw_payload": "01:02"})"), Kind::key_event},
      {with_payload(R"({"raw_p\u0061yload": null})"), Kind::key_event},
      {with_payload(R"({"raw_payload": "01", "event_type": 5})"), Kind::other},
      {with_payload(R"({"raw_payload": "01", "event_type": 18})"), Kind::cm_report},
  });
}

TEST(BackendMessage, TextsThatAreNotJson) {
  expect_kinds({
      {"", Kind::not_json},
      {" \n", Kind::not_json},
      {"not json", Kind::not_json},
      {R"({"message": )", Kind::not_json},
      {"{'a': 1}", Kind::not_json},
      {"[1, 2,]", Kind::not_json},
      {R"({"a": 1,})", Kind::not_json},
      {R"({"a" 1})", Kind::not_json},
      {R"({1: 1})", Kind::not_json},
      {"[1]]", Kind::not_json},
      {"[1] [2]", Kind::not_json},
      {"NaN", Kind::not_json},
      {"{\"a\": 01}", Kind::not_json},
      {"[-]", Kind::not_json},
      {"[1.]", Kind::not_json},
      {"[.5]", Kind::not_json},
      {"[1e]", Kind::not_json},
      {"[1e400]", Kind::not_json},
      {event("1.7976931348623159e308"), Kind::not_json},
      {"[tru]", Kind::not_json},
      {"[true1]", Kind::not_json},
      {"true\0"s, Kind::not_json},
      {"[\f1]", Kind::not_json},
      {"\xef\xbb\xbf[1]", Kind::not_json},
      {"[\"a\x01\"]", Kind::not_json},
      {R"(["\x"])", Kind::not_json},
      {R"(["\u12G4"])", Kind::not_json},
      {R"(["\udc00"])", Kind::not_json},
      {R"(["\ud800"])", Kind::not_json},
      {R"(["\ud800\u0041"])", Kind::not_json},
      {R"(["unclosed)", Kind::not_json},
      {event("18") + "\0"s, Kind::not_json},
      {nested(1024, "1"), Kind::not_json},
      {nested(1023, "[[]]"), Kind::not_json},
      {nested(1023, "{\"a\": 1}"), Kind::not_json},
      {nested(1024, "12345678901234567890123"), Kind::not_json},
      {"[\"\xff\"]", Kind::not_utf8},
      {"\xc0\x80", Kind::not_utf8},
  });
}

// Texts with an integer beyond 64 bits go to a general reader, which reads a NUL byte between
// tokens as the end of the text, as the relay always has.
TEST(BackendMessage, TextsWithLongIntegersAsTheGeneralReaderTakesThem) {
  // What follows the NUL can still matter: "\0}" after the object is accepted, but "\0 x" is not,
  // nor is a string holding a control byte. In the last case the long integer comes before the
  // 1024 nested arrays, and the text is accepted; with the integer inside those arrays, as in the
  // test above, it is not_json.
  expect_kinds({
      {"1\0"s, Kind::other},
      {"123456789012345678901234 \0x"s, Kind::other},
      {"123456789012345678901234 x", Kind::not_json},
      {"[12345678901234567890123]\0\\]"s, Kind::other},
      {"{\"a\": 12345678901234567890123}\0}"s, Kind::other},
      {"{\"a\": 12345678901234567890123}\0 x"s, Kind::not_json},
      {"[12345678901234567890123]\0\"\x01\""s, Kind::not_json},
      {with_payload(R"({"event_type": 18, "x": 123456789012345678901234567890})"), Kind::cm_report},
      {"[12345678901234567890123, " + nested(1024, "1") + "]", Kind::other},
  });
}

// With a filter of 10, reports 10 and 20 pass and the other 19 are dropped. The 21st shows that
// counting goes on after a pass.
TEST(BackendMessage, TheFilterCountsReportsAndPassesOneInTen) {
  ReportFilter filter(10);
  std::vector<ReportFilter::Verdict> got;
  for (int n = 1; n <= 21; ++n) got.push_back(filter.admit(event("18")));
  EXPECT_EQ(filter.reports_seen(), 21);
  for (int n = 1; n <= 21; ++n)
    EXPECT_EQ(got[n - 1], n % 10 == 0 ? ReportFilter::Verdict::pass : ReportFilter::Verdict::drop_report) << n;
  // Other messages pass whatever the count stands at, and texts that are not JSON are dropped with
  // a verdict of their own. Neither adds to the reports seen, which stay at 21.
  EXPECT_EQ(filter.admit(event("5")), ReportFilter::Verdict::pass);
  EXPECT_EQ(filter.admit("not json"), ReportFilter::Verdict::drop_not_json);
  EXPECT_EQ(filter.reports_seen(), 21);
}

}  // namespace
}  // namespace korvane::wsp
