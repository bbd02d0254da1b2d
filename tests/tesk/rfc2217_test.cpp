// The Telnet/RFC 2217 codec on its own: the offers it opens with, its answers to the server, the
// line settings, IAC escapes and the removal of commands and subnegotiations, fed whole, split at
// every byte boundary and one byte at a time.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tesk/rfc2217.hpp"
#include "tests/tesk/telnet_codes.hpp"

using tesk::Bytes;
using tesk::Rfc2217Codec;

namespace {

using namespace telnet_codes;

// Joins byte strings in the given order, so a case can be spelled out of whole Telnet commands and
// subnegotiations.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Both sides of a comparison go through this, so a failure prints readable bytes instead of a
// container dump.
std::string hex(const Bytes& b) {
  std::string out;
  // Two digits, the space and the terminating null fill this exactly: 0xFF becomes "FF ".
  char t[4];
  for (uint8_t x : b) std::snprintf(t, sizeof t, "%02X ", x), out += t;
  return out;
}

// Empties the codec's output as a transport would. The bytes are copied before output_sent reports
// them as gone, so a second call returns only what was queued since. The tests rely on this to
// show that an input drew no answer.
Bytes take(Rfc2217Codec& c) {
  const auto out = c.output();
  Bytes b(out.begin(), out.end());
  c.output_sent(b.size());
  return b;
}

// Feeds `wire` in the pieces that `cuts` (ascending offsets) make and returns the data bytes.
Bytes feed(Rfc2217Codec& c, const Bytes& wire, const std::vector<size_t>& cuts) {
  Bytes data;
  size_t at = 0;
  std::vector<size_t> ends = cuts;
  // The end of the wire closes the last piece. No cuts give one piece with everything; cuts {1, 3}
  // on five bytes give the pieces 0-1, 1-3 and 3-5.
  ends.push_back(wire.size());
  for (size_t end : ends) {
    Bytes piece(wire.begin() + static_cast<std::ptrdiff_t>(at), wire.begin() + static_cast<std::ptrdiff_t>(end));
    // decode works in place: it moves the data bytes to the front of the piece and returns how
    // many there are. A piece made only of commands gives 0, and whatever lies behind the first n
    // bytes must not be used.
    const size_t n = c.decode(piece);
    EXPECT_LE(n, piece.size());
    data.insert(data.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
    at = end;
  }
  return data;
}
Bytes feed(Rfc2217Codec& c, const Bytes& wire) { return feed(c, wire, {}); }

// What ser2net's telnet(rfc2217) accepter sends on connect.
const Bytes kSer2netGreeting{IAC, WILL, SGA,    IAC, DO,   SGA,    IAC, WILL, ECHO_, IAC, DONT,
                             ECHO_, IAC, DO,   BINARY, IAC, WILL, BINARY, IAC, DO,   COMPORT};

// Wraps a COM-PORT body in IAC SB and IAC SE. The body goes in as given, so a 0xFF value has to be
// written doubled by the caller.
Bytes sb(std::initializer_list<uint8_t> body) {
  Bytes out{IAC, SB, COMPORT};
  out.insert(out.end(), body);
  out.insert(out.end(), {IAC, SE});
  return out;
}

// The line settings for 460800 baud 8N1 without flow control, and ser2net's answers.
const Bytes kSettings460800 =
    cat({sb({1, 0x00, 0x07, 0x08, 0x00}), sb({2, 8}), sb({3, 1}), sb({4, 1}), sb({5, 1})});
// Each answer repeats the value under the setting's command plus 100. The baud rate is four bytes,
// highest first: 00 07 08 00 is 7 * 65536 + 8 * 256 = 460800.
const Bytes kAnswers460800 =
    cat({sb({101, 0x00, 0x07, 0x08, 0x00}), sb({102, 8}), sb({103, 1}), sb({104, 1}), sb({105, 1})});

// A codec past the greeting and the answers to its settings, with its output taken.
Rfc2217Codec ready() {
  Rfc2217Codec c(460800);
  feed(c, kSer2netGreeting);
  feed(c, kAnswers460800);
  // Drops the opening offers, the refusal of ECHO and the settings, so output found later was
  // caused by the test's own input.
  take(c);
  return c;
}

}  // namespace

// Walks one codec through the whole exchange. DO COMPORT releases the settings, and negotiated()
// turns true only after the answers to them have arrived as well.
TEST(Rfc2217Codec, OpensWithItsOffersAndSendsTheLineOnlyOnceTheServerAgrees) {
  Rfc2217Codec c(460800);
  EXPECT_EQ(hex(take(c)), hex({IAC, WILL, BINARY, IAC, WILL, SGA, IAC, WILL, COMPORT, IAC, DO, BINARY, IAC, DO, SGA}));
  EXPECT_FALSE(c.negotiated());
  // These four commands agree to offers the codec has already made. Acknowledging an
  // acknowledgement could keep two Telnet ends answering each other without end.
  EXPECT_TRUE(feed(c, {IAC, DO, BINARY, IAC, WILL, BINARY, IAC, DO, SGA, IAC, WILL, SGA}).empty());
  EXPECT_TRUE(take(c).empty()) << "answers to our own offers are not answered again";
  EXPECT_FALSE(c.negotiated()) << "COM-PORT-OPTION is not answered yet";
  feed(c, {IAC, DO, COMPORT});
  EXPECT_EQ(hex(take(c)), hex(kSettings460800));
  EXPECT_FALSE(c.negotiated()) << "the settings are not answered yet";
  feed(c, kAnswers460800);
  EXPECT_TRUE(c.negotiated());
  EXPECT_TRUE(c.binary_both_ways());
  EXPECT_EQ(c.answered_baud(), 460800u);
  EXPECT_TRUE(take(c).empty());
}

// One exchange with a fresh codec. The two flags are independent: a refused COM-PORT-OPTION still
// ends as negotiated once BINARY and SGA are agreed both ways, because no settings are left to
// wait for.
struct NegotiationCase {
  const char* name;
  Bytes from_server;
  Bytes answer;  // what the codec sends back, after its opening offers
  bool negotiated;
  bool com_port_refused;
};

class Rfc2217Negotiation : public ::testing::TestWithParam<NegotiationCase> {};

TEST_P(Rfc2217Negotiation, AnswersTheServerWholeAndSplitAtEveryByte) {
  const auto& tc = GetParam();
  // Whole, every split into two pieces, and one byte at a time give the same answers.
  std::vector<std::vector<size_t>> cuttings{{}};
  // Offsets run from 1 to size - 1, so neither piece is empty: a three-byte command is cut after
  // its first and after its second byte.
  for (size_t i = 1; i < tc.from_server.size(); ++i) cuttings.push_back({i});
  std::vector<size_t> each;
  for (size_t i = 1; i < tc.from_server.size(); ++i) each.push_back(i);
  cuttings.push_back(each);
  for (const auto& cuts : cuttings) {
    // Negotiation state must not carry over from one cutting to the next: an option already
    // refused or agreed could change the answers.
    Rfc2217Codec c(460800);
    // The opening offers are removed first, so the comparison below sees only what the server's
    // bytes caused.
    take(c);
    EXPECT_TRUE(feed(c, tc.from_server, cuts).empty()) << "no data in a negotiation";
    EXPECT_EQ(hex(take(c)), hex(tc.answer)) << cuts.size() << " cuts";
    EXPECT_EQ(c.negotiated(), tc.negotiated);
    EXPECT_EQ(c.com_port_refused(), tc.com_port_refused);
  }
}

// In the ser2net case only WILL ECHO draws a Telnet reply, DONT ECHO, and DO COMPORT brings out
// the settings. The other five commands agree to offers or, like DONT ECHO, confirm what already
// holds.
INSTANTIATE_TEST_SUITE_P(
    Cases, Rfc2217Negotiation,
    ::testing::Values(
        NegotiationCase{"ser2net_greeting_then_answers", cat({kSer2netGreeting, kAnswers460800}),
                        cat({{IAC, DONT, ECHO_}, kSettings460800}), true, false},
        NegotiationCase{"echo_asked_of_us_is_refused", {IAC, DO, ECHO_}, {IAC, WONT, ECHO_}, false, false},
        NegotiationCase{"unknown_options_refused_both_ways",
                        {IAC, DO, 24, IAC, WILL, 31},
                        {IAC, WONT, 24, IAC, DONT, 31},
                        false,
                        false},
        NegotiationCase{"repeated_agreement_is_not_answered",
                        {IAC, DO, BINARY, IAC, DO, BINARY, IAC, WILL, SGA, IAC, WILL, SGA},
                        {},
                        false,
                        false},
        NegotiationCase{"com_port_refused_leaves_the_line_to_the_server",
                        {IAC, DO, BINARY, IAC, WILL, BINARY, IAC, DO, SGA, IAC, WILL, SGA, IAC, DONT, COMPORT},
                        {},
                        true,
                        true},
        NegotiationCase{"binary_withdrawn_after_agreement_is_acknowledged",
                        {IAC, DO, BINARY, IAC, WILL, BINARY, IAC, DONT, BINARY, IAC, WONT, BINARY},
                        {IAC, WONT, BINARY, IAC, DONT, BINARY},
                        false,
                        false},
        NegotiationCase{"server_offers_com_port_itself_is_refused", {IAC, WILL, COMPORT}, {IAC, DONT, COMPORT}, false,
                        false},
        NegotiationCase{"com_port_agreed_before_anything_else", {IAC, DO, COMPORT}, kSettings460800, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Rfc2217Codec, LineSettingValuesHaveTheirIacDoubled) {
  // The value is chosen for its bytes, not as a usable speed: 00 FF 00 FF has two bytes equal to
  // IAC, so its four bytes take six on the wire.
  Rfc2217Codec c(0x00FF00FF);
  take(c);
  feed(c, {IAC, DO, COMPORT});
  const Bytes out = take(c);
  const Bytes baud{IAC, SB, COMPORT, 1, 0x00, IAC, IAC, 0x00, IAC, IAC, IAC, SE};
  // Guards the iterator arithmetic below. Only the first subnegotiation is compared, as the other
  // settings follow it in the same output.
  ASSERT_GE(out.size(), baud.size());
  EXPECT_EQ(hex(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(baud.size()))), hex(baud));
  feed(c, {IAC, SB, COMPORT, 101, 0x00, IAC, IAC, 0x00, IAC, IAC, IAC, SE});
  EXPECT_EQ(c.answered_baud(), 0x00FF00FFu) << "the answer's doubled IAC is undoubled";
}

TEST(Rfc2217Codec, EachAnswerGoesToItsOwnSetting) {
  Rfc2217Codec c(115200);
  // The greeting contains DO COMPORT, so the settings are out and waiting for answers from here
  // on.
  feed(c, kSer2netGreeting);
  // Out of order, with an unasked answer among them: each answer goes to its own setting.
  feed(c, cat({sb({105, 1}), sb({101, 0x00, 0x01, 0xC2, 0x00}), sb({104, 1}), sb({105, 5}), sb({102, 8})}));
  EXPECT_FALSE(c.negotiated()) << "SET-PARITY is not answered yet";
  feed(c, sb({103, 1}));
  EXPECT_TRUE(c.negotiated());
  const auto& s = c.settings();
  // Has to stop the test on failure, since s[4] is read below.
  ASSERT_EQ(s.size(), 5u);
  for (const auto& setting : s) EXPECT_TRUE(setting.answer) << static_cast<int>(setting.command);
  // SET-CONTROL was answered twice, first with 1 and then with 5. The later, unasked answer must
  // not replace the first.
  EXPECT_EQ(hex(*s[4].answer), hex({1})) << "the first SET-CONTROL answer";
  EXPECT_EQ(c.answered_baud(), 115200u);
}

struct TelnetCase {
  const char* name;
  Bytes wire;
  Bytes data;
  // Compared with the codec's running total, so the handshake in ready() must add nothing to it.
  uint64_t malformed;
};

class Rfc2217Stream : public ::testing::TestWithParam<TelnetCase> {};

// Tries the wire whole, with one cut, with two cuts and byte by byte. Two cuts can isolate a short
// middle piece, such as a lone IAC. A four-byte wire gets 1 + 3 + 3 + 1 = 8 cuttings.
TEST_P(Rfc2217Stream, DataComesOutTheSameHoweverTheReadsCutIt) {
  const auto& tc = GetParam();
  std::vector<std::vector<size_t>> cuttings{{}};
  for (size_t i = 1; i < tc.wire.size(); ++i) cuttings.push_back({i});
  for (size_t i = 1; i + 1 < tc.wire.size(); ++i)
    for (size_t j = i + 1; j < tc.wire.size(); ++j) cuttings.push_back({i, j});
  std::vector<size_t> each;
  for (size_t i = 1; i < tc.wire.size(); ++i) each.push_back(i);
  cuttings.push_back(each);
  for (const auto& cuts : cuttings) {
    Rfc2217Codec c = ready();
    std::string where;
    for (size_t x : cuts) where += std::to_string(x) + " ";
    EXPECT_EQ(hex(feed(c, tc.wire, cuts)), hex(tc.data)) << "cut at " << where;
    EXPECT_EQ(c.counts().malformed, tc.malformed) << "cut at " << where;
    // BINARY and SGA were agreed in ready(), so the WILL and DO among the data repeat a known
    // state and need no reply.
    EXPECT_TRUE(take(c).empty()) << "nothing to answer; cut at " << where;
  }
}

// The malformed cases show how the stream recovers. IAC 0x41 loses the IAC but keeps 0x41 as data.
// A subnegotiation without SE is dropped at the next command, here NOP, and data resumes with
// 0x07. A stray SE is removed without being counted.
INSTANTIATE_TEST_SUITE_P(
    Cases, Rfc2217Stream,
    ::testing::Values(
        TelnetCase{"plain", {0xFE, 0x01, 0x02}, {0xFE, 0x01, 0x02}, 0},
        TelnetCase{"doubled_iac", {0x01, IAC, IAC, 0x02}, {0x01, IAC, 0x02}, 0},
        TelnetCase{"two_doubled_iacs_in_a_row", {IAC, IAC, IAC, IAC}, {IAC, IAC}, 0},
        TelnetCase{"commands_removed", {0x01, IAC, NOP, 0x02, IAC, GA, IAC, DM, 0x03}, {0x01, 0x02, 0x03}, 0},
        TelnetCase{"negotiation_amid_data_removed", {0x01, IAC, WILL, BINARY, 0x02, IAC, DO, SGA, 0x03}, {1, 2, 3}, 0},
        TelnetCase{"modem_state_notification_removed", cat({{0x01}, sb({107, 0x30}), {0x02}}), {0x01, 0x02}, 0},
        TelnetCase{"subnegotiation_with_doubled_iac_removed", cat({{0x01}, sb({101, 0, IAC, IAC, 0}), {IAC, IAC}}),
                   {0x01, IAC}, 0},
        TelnetCase{"other_option_subnegotiation_removed", {0x05, IAC, SB, 24, 0, 'v', 't', IAC, SE, 0x06}, {5, 6}, 0},
        TelnetCase{"iac_before_a_non_command_keeps_the_byte", {0x01, IAC, 0x41, 0x02}, {0x01, 0x41, 0x02}, 1},
        TelnetCase{"stray_se_removed", {0x01, IAC, SE, 0x02}, {0x01, 0x02}, 0},
        TelnetCase{"subnegotiation_without_se_ends_at_the_next_command",
                   {IAC, SB, COMPORT, 107, 0x30, IAC, NOP, 0x07, IAC, IAC},
                   {0x07, IAC},
                   1},
        TelnetCase{"empty_subnegotiation_removed", {0x01, IAC, SB, IAC, SE, 0x02}, {0x01, 0x02}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Rfc2217Codec, AnOversizedSubnegotiationGivesTheStreamBackAsData) {
  Rfc2217Codec c = ready();
  Bytes wire{IAC, SB, COMPORT};
  wire.resize(3 + Rfc2217Codec::kMaxSubnegotiation - 1, 'x');  // fills it to the limit with the option byte
  const Bytes after{0xFE, IAC, IAC, 0x01};
  wire.insert(wire.end(), after.begin(), after.end());
  // The bytes collected up to the limit are dropped, not handed out. Decoding then goes on as
  // usual, so the doubled IAC behind them still becomes one.
  EXPECT_EQ(hex(feed(c, wire)), hex({0xFE, IAC, 0x01}));
  EXPECT_EQ(c.counts().malformed, 1u);
}

TEST(Rfc2217Codec, FlowControlAndLineStateNotificationsAreKept) {
  Rfc2217Codec c = ready();
  EXPECT_FALSE(c.suspended());
  // 108 suspends, 109 further down resumes, and 106 carries the line state byte. None of them may
  // show up as data.
  EXPECT_TRUE(feed(c, cat({sb({108}), sb({106, 0x60})})).empty());
  EXPECT_TRUE(c.suspended());
  EXPECT_EQ(c.line_state(), 0x60);
  feed(c, sb({109}));
  EXPECT_FALSE(c.suspended());
}

struct EscapeCase {
  Bytes data;
  Bytes wire;
};

// SE is copied unchanged, because it means something only behind an IAC. Each IAC adds one byte:
// the last case grows from five bytes to seven.
TEST(Rfc2217Codec, EncodeDoublesEveryIacAndNothingElse) {
  const std::vector<EscapeCase> cases{
      {{}, {}},
      {{0xFE, 0x00, 0x7F}, {0xFE, 0x00, 0x7F}},
      {{IAC}, {IAC, IAC}},
      {{IAC, IAC}, {IAC, IAC, IAC, IAC}},
      {{0x01, IAC, 0x02, SE, IAC}, {0x01, IAC, IAC, 0x02, SE, IAC, IAC}},
  };
  for (const auto& tc : cases) {
    Bytes out{0xAA};  // encode appends
    Rfc2217Codec::encode(tc.data, out);
    EXPECT_EQ(hex(out), hex(cat({{0xAA}, tc.wire}))) << hex(tc.data);
  }
}

TEST(Rfc2217Codec, WhatIsEncodedDecodesToItselfInAnyPieces) {
  // The fixed seed makes every run use the same data and cuts, so a failure can be repeated.
  std::mt19937 rng(2217);
  for (int round = 0; round < 200; ++round) {
    Bytes data(static_cast<size_t>(rng() % 300));
    // At least a quarter of the bytes are IAC, which makes runs of them common and lets many cuts
    // fall inside a doubled pair.
    for (auto& b : data) b = rng() % 4 == 0 ? IAC : static_cast<uint8_t>(rng());
    Bytes wire;
    Rfc2217Codec::encode(data, wire);
    std::vector<size_t> cuts;
    // The condition itself advances by 1 to 17 and stops before the end, so the offsets ascend
    // strictly and the last piece is not empty. A wire of fewer than two bytes gets no cuts.
    for (size_t at = 0; wire.size() > 1 && (at += 1 + rng() % 17) < wire.size();) cuts.push_back(at);
    Rfc2217Codec c = ready();
    // The handshake has already counted commands, so the check is for no change, not for zero.
    const auto commands = c.counts().commands;
    ASSERT_EQ(hex(feed(c, wire, cuts)), hex(data));
    EXPECT_EQ(c.counts().commands, commands) << "a doubled IAC is data, not a command";
  }
}

TEST(Rfc2217Codec, SummarySaysWhatWasAgreed) {
  EXPECT_EQ(ready().summary(),
            "BINARY both ways; SGA both ways; COM-PORT-OPTION accepted; line 460800 8N1, no flow control; "
            "the server set 460800 baud");
  Rfc2217Codec refused(460800);
  // BINARY and SGA are still unanswered here, so only the phrase about the refusal is looked for,
  // not the whole text.
  feed(refused, {IAC, DONT, COMPORT});
  EXPECT_NE(refused.summary().find("COM-PORT-OPTION refused: the line keeps the server's settings"), std::string::npos)
      << refused.summary();
}
