#include "wsp/ws_frames.hpp"

#include <cstring>

namespace korvane::wsp {
namespace {

WsFrameCut bad(int code, const char* why) {
  WsFrameCut c;
  c.status = WsFrameCut::Status::bad;
  c.close_code = code;
  c.why = why;
  return c;
}

void append_header(std::string& out, WsOpcode opcode, std::size_t size, const std::uint8_t* mask) {
  char h[14];
  std::size_t n = 0;
  h[n++] = static_cast<char>(0x80 | static_cast<std::uint8_t>(opcode));
  const std::uint8_t mask_bit = mask ? 0x80 : 0;
  if (size < 126) {
    h[n++] = static_cast<char>(mask_bit | size);
  } else if (size <= 0xFFFF) {
    h[n++] = static_cast<char>(mask_bit | 126);
    h[n++] = static_cast<char>(size >> 8);
    h[n++] = static_cast<char>(size);
  } else {
    h[n++] = static_cast<char>(mask_bit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) h[n++] = static_cast<char>(static_cast<std::uint64_t>(size) >> shift);
  }
  if (mask) {
    std::memcpy(h + n, mask, 4);
    n += 4;
  }
  out.append(h, n);
}

}  // namespace

WsFrameCut cut_frame(const char* data, std::size_t size, bool expect_masked, std::uint64_t max_payload) {
  WsFrameCut cut;
  if (size < 2) return cut;
  const auto b0 = static_cast<std::uint8_t>(data[0]);
  const auto b1 = static_cast<std::uint8_t>(data[1]);
  auto& h = cut.header;
  h.fin = (b0 & 0x80) != 0;
  const std::uint8_t op = b0 & 0x0F;
  if (b0 & 0x70) return bad(WS_CLOSE_PROTOCOL_ERROR, "reserved bits set");
  if (op > 2 && op < 8) return bad(WS_CLOSE_PROTOCOL_ERROR, "unknown opcode");
  if (op > 10) return bad(WS_CLOSE_PROTOCOL_ERROR, "unknown opcode");
  h.opcode = static_cast<WsOpcode>(op);
  h.masked = (b1 & 0x80) != 0;
  if (h.masked != expect_masked) return bad(WS_CLOSE_PROTOCOL_ERROR, expect_masked ? "unmasked frame" : "masked frame");
  std::uint64_t len = b1 & 0x7F;
  std::size_t at = 2;
  if (len == 126) {
    if (size < 4) return cut;
    len = (static_cast<std::uint64_t>(static_cast<std::uint8_t>(data[2])) << 8) | static_cast<std::uint8_t>(data[3]);
    if (len < 126) return bad(WS_CLOSE_PROTOCOL_ERROR, "length not in its shortest form");
    at = 4;
  } else if (len == 127) {
    if (size < 10) return cut;
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<std::uint8_t>(data[2 + i]);
    if (len >> 63) return bad(WS_CLOSE_PROTOCOL_ERROR, "length out of range");
    if (len <= 0xFFFF) return bad(WS_CLOSE_PROTOCOL_ERROR, "length not in its shortest form");
    at = 10;
  }
  if (op >= 8 && (!h.fin || len > 125)) return bad(WS_CLOSE_PROTOCOL_ERROR, "bad control frame");
  if (len > max_payload) return bad(WS_CLOSE_TOO_BIG, "message too big");
  if (h.masked) {
    if (size < at + 4) return cut;
    std::memcpy(h.mask, data + at, 4);
    at += 4;
  }
  h.header_size = at;
  h.payload_size = len;
  if (size - at < len) return cut;
  cut.status = WsFrameCut::Status::complete;
  return cut;
}

void apply_mask(char* payload, std::size_t size, const std::uint8_t mask[4], std::size_t offset) {
  for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<char>(payload[i] ^ mask[(i + offset) & 3]);
}

void append_frame(std::string& out, WsOpcode opcode, std::string_view payload, const std::uint8_t* mask) {
  append_header(out, opcode, payload.size(), mask);
  const std::size_t at = out.size();
  out.append(payload);
  if (mask) apply_mask(out.data() + at, payload.size(), mask);
}

void append_close(std::string& out, int code, std::string_view reason, const std::uint8_t* mask) {
  if (reason.size() > 123) reason = reason.substr(0, 123);
  char body[125];
  body[0] = static_cast<char>(code >> 8);
  body[1] = static_cast<char>(code);
  std::memcpy(body + 2, reason.data(), reason.size());
  append_frame(out, WsOpcode::close, std::string_view(body, 2 + reason.size()), mask);
}

bool valid_close_code(int code) {
  if (code == 1000 || code == 1001 || code == 1002 || code == 1003) return true;
  if (code >= 1007 && code <= 1014) return true;
  return code >= 3000 && code <= 4999;
}

}  // namespace korvane::wsp
