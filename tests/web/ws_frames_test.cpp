// The WebSocket framer on its own: headers cut from bytes, frames written and read back, close
// bodies and codes, masking.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web/ws_frames.hpp"

namespace korvane::web {
namespace {

using Status = WsFrameCut::Status;

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

TEST(WsFrames, HeadersCutFromBytes) {
  struct Case {
    const char* name;
    std::string data;
    bool from_client;
    Status status;
    WsOpcode opcode = WsOpcode::text;
    bool fin = true;
    std::size_t header_size = 0;
    std::uint64_t payload_size = 0;
    int close_code = 0;
  };
  const std::uint64_t max = 1024 * 1024;
  const std::vector<Case> cases = {
      {"server text", bytes({0x81, 0x05}) + "hello", false, Status::complete, WsOpcode::text, true, 2, 5},
      {"client text (RFC 6455 5.7)", bytes({0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}), true,
       Status::complete, WsOpcode::text, true, 6, 5},
      {"first fragment", bytes({0x01, 0x03}) + "Hel", false, Status::complete, WsOpcode::text, false, 2, 3},
      {"last fragment", bytes({0x80, 0x02}) + "lo", false, Status::complete, WsOpcode::continuation, true, 2, 2},
      {"ping", bytes({0x89, 0x05}) + "Hello", false, Status::complete, WsOpcode::ping, true, 2, 5},
      {"empty close", bytes({0x88, 0x00}), false, Status::complete, WsOpcode::close, true, 2, 0},
      {"16-bit length", bytes({0x82, 0x7E, 0x01, 0x00}) + std::string(256, 'b'), false, Status::complete, WsOpcode::binary,
       true, 4, 256},
      {"64-bit length, payload to come", bytes({0x82, 0x7F, 0, 0, 0, 0, 0, 1, 0, 0}), false, Status::need_more,
       WsOpcode::binary, true, 10, 65536},
      {"masked 64-bit length, payload to come", bytes({0x82, 0xFF, 0, 0, 0, 0, 0, 1, 0, 0, 1, 2, 3, 4}), true,
       Status::need_more, WsOpcode::binary, true, 14, 65536},
      {"one byte", bytes({0x81}), false, Status::need_more, WsOpcode::text, false, 0, 0},
      {"length still to come", bytes({0x81, 0x7E, 0x01}), false, Status::need_more, WsOpcode::text, true, 0, 0},
      {"key still to come", bytes({0x81, 0x85, 0x37, 0xfa}), true, Status::need_more, WsOpcode::text, true, 6, 5},
      {"payload still to come", bytes({0x81, 0x05}) + "hel", false, Status::need_more, WsOpcode::text, true, 2, 5},
      {"reserved bit", bytes({0xC1, 0x00}), false, Status::bad, {}, {}, 0, 0, WS_CLOSE_PROTOCOL_ERROR},
      {"opcode 3", bytes({0x83, 0x00}), false, Status::bad, {}, {}, 0, 0, WS_CLOSE_PROTOCOL_ERROR},
      {"opcode 11", bytes({0x8B, 0x00}), false, Status::bad, {}, {}, 0, 0, WS_CLOSE_PROTOCOL_ERROR},
      {"unmasked from a client", bytes({0x81, 0x00}), true, Status::bad, {}, {}, 0, 0, WS_CLOSE_PROTOCOL_ERROR},
      {"masked from a server", bytes({0x81, 0x80, 0, 0, 0, 0}), false, Status::bad, {}, {}, 0, 0, WS_CLOSE_PROTOCOL_ERROR},
      {"16-bit length below 126", bytes({0x81, 0x7E, 0x00, 0x05}), false, Status::bad, {}, {}, 0, 0, WS_CLOSE_PROTOCOL_ERROR},
      {"64-bit length that fits 16 bits", bytes({0x81, 0x7F, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}), false, Status::bad, {}, {}, 0, 0,
       WS_CLOSE_PROTOCOL_ERROR},
      {"64-bit length with its top bit", bytes({0x81, 0x7F, 0x80, 0, 0, 0, 0, 0, 0, 0}), false, Status::bad, {}, {}, 0, 0,
       WS_CLOSE_PROTOCOL_ERROR},
      {"fragmented ping", bytes({0x09, 0x00}), false, Status::bad, {}, {}, 0, 0, WS_CLOSE_PROTOCOL_ERROR},
      {"ping above 125 bytes", bytes({0x89, 0x7E, 0x00, 0x7E}), false, Status::bad, {}, {}, 0, 0, WS_CLOSE_PROTOCOL_ERROR},
      {"above the message cap", bytes({0x81, 0x7F, 0, 0, 0, 0, 0, 0x10, 0, 1}), false, Status::bad, {}, {}, 0, 0,
       WS_CLOSE_TOO_BIG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto cut = cut_frame(c.data.data(), c.data.size(), c.from_client, max);
    ASSERT_EQ(cut.status, c.status);
    if (c.status == Status::bad) {
      EXPECT_EQ(cut.close_code, c.close_code);
      EXPECT_STRNE(cut.why, "");
      continue;
    }
    if (c.data.size() >= 2) {
      EXPECT_EQ(cut.header.opcode, c.opcode);
      EXPECT_EQ(cut.header.fin, c.fin);
    }
    EXPECT_EQ(cut.header.header_size, c.header_size);
    EXPECT_EQ(cut.header.payload_size, c.payload_size);
  }
}

TEST(WsFrames, TheClientFrameOfRfc6455UnmasksToHello) {
  std::string frame = bytes({0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58});
  const auto cut = cut_frame(frame.data(), frame.size(), true, 125);
  ASSERT_EQ(cut.status, Status::complete);
  apply_mask(frame.data() + cut.header.header_size, 5, cut.header.mask);
  EXPECT_EQ(frame.substr(cut.header.header_size), "Hello");
}

// Every length form, with and without a key: written, cut and read back whole.
TEST(WsFrames, FramesWrittenReadBack) {
  const std::uint8_t key[4] = {0x12, 0x34, 0x56, 0x78};
  struct Size {
    std::size_t payload, header;
  };
  for (const Size s : {Size{0, 2}, Size{1, 2}, Size{125, 2}, Size{126, 4}, Size{65535, 4}, Size{65536, 10}, Size{300000, 10}}) {
    for (const bool masked : {false, true}) {
      SCOPED_TRACE(std::to_string(s.payload) + (masked ? " masked" : ""));
      std::string payload(s.payload, '\0');
      for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + 3);
      std::string out = "prefix";
      append_frame(out, WsOpcode::binary, payload, masked ? key : nullptr);
      const auto cut = cut_frame(out.data() + 6, out.size() - 6, masked, UINT64_MAX >> 1);
      ASSERT_EQ(cut.status, Status::complete);
      EXPECT_EQ(cut.header.header_size, s.header + (masked ? 4 : 0));
      EXPECT_EQ(cut.header.frame_size(), out.size() - 6);
      EXPECT_EQ(cut.header.opcode, WsOpcode::binary);
      EXPECT_TRUE(cut.header.fin);
      char* at = out.data() + 6 + cut.header.header_size;
      if (masked) {
        if (s.payload > 0) {
          EXPECT_NE(std::string(at, s.payload), payload) << "masked on the wire";
        }
        apply_mask(at, s.payload, cut.header.mask);
      }
      EXPECT_EQ(std::string(at, s.payload), payload);
      // One byte short of the whole frame is never complete.
      EXPECT_EQ(cut_frame(out.data() + 6, out.size() - 7, masked, UINT64_MAX >> 1).status, Status::need_more);
    }
  }
}

TEST(WsFrames, MaskingInPiecesEqualsMaskingWhole) {
  const std::uint8_t key[4] = {0xA1, 0xB2, 0xC3, 0xD4};
  std::string whole(1000, 'x');
  for (std::size_t i = 0; i < whole.size(); ++i) whole[i] = static_cast<char>(i);
  std::string pieces = whole;
  apply_mask(whole.data(), whole.size(), key);
  for (std::size_t at = 0, step = 1; at < pieces.size(); at += step, step = step * 3 % 41 + 1)
    apply_mask(pieces.data() + at, std::min(step, pieces.size() - at), key, at);
  EXPECT_EQ(pieces, whole);
}

TEST(WsFrames, CloseBodies) {
  struct Case {
    const char* name;
    std::string body;
    int code;
    std::string reason;
    int bad;
  };
  const std::vector<Case> cases = {
      {"empty", "", WS_CLOSE_NO_CODE, "", 0},
      {"code only", bytes({0x03, 0xE8}), 1000, "", 0},
      {"code and reason", bytes({0x03, 0xE9}) + "going away", 1001, "going away", 0},
      {"application code", bytes({0x0F, 0xA0}), 4000, "", 0},
      {"one byte", bytes({0x03}), 0, "", WS_CLOSE_PROTOCOL_ERROR},
      {"1005 sent", bytes({0x03, 0xED}), 0, "", WS_CLOSE_PROTOCOL_ERROR},
      {"1006 sent", bytes({0x03, 0xEE}), 0, "", WS_CLOSE_PROTOCOL_ERROR},
      {"code 5000", bytes({0x13, 0x88}), 0, "", WS_CLOSE_PROTOCOL_ERROR},
      {"reason not UTF-8", bytes({0x03, 0xE8, 0xFF}), 0, "", WS_CLOSE_INVALID_PAYLOAD},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = read_close_body(c.body);
    EXPECT_EQ(got.bad, c.bad);
    if (c.bad) continue;
    EXPECT_EQ(got.code, c.code);
    EXPECT_EQ(got.reason, c.reason);
  }
}

TEST(WsFrames, CloseFramesCarryTheirCodeAndAShortReason) {
  std::string out;
  append_close(out, 1008, std::string(200, 'r'));
  auto cut = cut_frame(out.data(), out.size(), false, 125);
  ASSERT_EQ(cut.status, Status::complete);
  EXPECT_EQ(cut.header.opcode, WsOpcode::close);
  ASSERT_EQ(cut.header.payload_size, 2 + WS_MAX_CLOSE_REASON);
  auto body = read_close_body(std::string_view(out).substr(cut.header.header_size));
  EXPECT_EQ(body.code, 1008);
  EXPECT_EQ(body.reason, std::string(WS_MAX_CLOSE_REASON, 'r'));
  out.clear();
  append_close(out, WS_CLOSE_NO_CODE, "ignored");
  EXPECT_EQ(out, bytes({0x88, 0x00}));
}

TEST(WsFrames, CloseCodesThatMayBeSent) {
  for (int code : {1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 1012, 1013, 1014, 3000, 4999})
    EXPECT_TRUE(valid_close_code(code)) << code;
  for (int code : {0, 999, 1004, 1005, 1006, 1015, 1016, 2999, 5000, 65535}) EXPECT_FALSE(valid_close_code(code)) << code;
}

}  // namespace
}  // namespace korvane::web
