#include "web/ws_frames.hpp"

#include <cstring>

#include "common/utf8.hpp"

namespace korvane::web {
namespace {

WsFrameCut bad(WsFrameCut cut, int code, const char* why) {
  cut.status = WsFrameCut::Status::bad;
  cut.close_code = code;
  cut.why = why;
  return cut;
}

void append_header(std::string& out, WsOpcode opcode, std::size_t size, const std::uint8_t* mask) {
  char h[WS_MAX_HEADER];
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
  // No extension is ever agreed, so no reserved bit may be set.
  if (b0 & 0x70) return bad(cut, WS_CLOSE_PROTOCOL_ERROR, "reserved bits set");
  if ((op > 2 && op < 8) || op > 10) return bad(cut, WS_CLOSE_PROTOCOL_ERROR, "unknown opcode");
  h.opcode = static_cast<WsOpcode>(op);
  h.masked = (b1 & 0x80) != 0;
  if (h.masked != expect_masked) return bad(cut, WS_CLOSE_PROTOCOL_ERROR, expect_masked ? "unmasked frame" : "masked frame");
  std::uint64_t len = b1 & 0x7F;
  std::size_t at = 2;
  if (len == 126) {
    if (size < 4) return cut;
    len = (static_cast<std::uint64_t>(static_cast<std::uint8_t>(data[2])) << 8) | static_cast<std::uint8_t>(data[3]);
    if (len < 126) return bad(cut, WS_CLOSE_PROTOCOL_ERROR, "length not in its shortest form");
    at = 4;
  } else if (len == 127) {
    if (size < 10) return cut;
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<std::uint8_t>(data[2 + i]);
    if (len >> 63) return bad(cut, WS_CLOSE_PROTOCOL_ERROR, "length out of range");
    if (len <= 0xFFFF) return bad(cut, WS_CLOSE_PROTOCOL_ERROR, "length not in its shortest form");
    at = 10;
  }
  if (op >= 8 && (!h.fin || len > 125)) return bad(cut, WS_CLOSE_PROTOCOL_ERROR, "bad control frame");
  if (len > max_payload) return bad(cut, WS_CLOSE_TOO_BIG, "message too big");
  h.payload_size = len;
  h.header_size = at + (h.masked ? 4 : 0);
  if (h.masked) {
    if (size < at + 4) return cut;
    std::memcpy(h.mask, data + at, 4);
  }
  if (size - h.header_size < len) return cut;
  cut.status = WsFrameCut::Status::complete;
  return cut;
}

void apply_mask(char* payload, std::size_t size, const std::uint8_t mask[4], std::size_t offset) {
  std::size_t i = 0;
  // Word at a time once the key lines up with the payload's start; the key repeats every 4 bytes.
  if (size >= 16) {
    std::uint8_t rotated[8];
    for (int k = 0; k < 8; ++k) rotated[k] = mask[(offset + static_cast<std::size_t>(k)) & 3];
    std::uint64_t key;
    std::memcpy(&key, rotated, 8);
    for (; i + 8 <= size; i += 8) {
      std::uint64_t word;
      std::memcpy(&word, payload + i, 8);
      word ^= key;
      std::memcpy(payload + i, &word, 8);
    }
  }
  for (; i < size; ++i) payload[i] = static_cast<char>(payload[i] ^ mask[(i + offset) & 3]);
}

void append_frame(std::string& out, WsOpcode opcode, std::string_view payload, const std::uint8_t* mask) {
  append_header(out, opcode, payload.size(), mask);
  const std::size_t at = out.size();
  out.append(payload);
  if (mask) apply_mask(out.data() + at, payload.size(), mask);
}

void append_close(std::string& out, int code, std::string_view reason, const std::uint8_t* mask) {
  if (code == WS_CLOSE_NO_CODE) return append_frame(out, WsOpcode::close, {}, mask);
  if (reason.size() > WS_MAX_CLOSE_REASON) reason = reason.substr(0, WS_MAX_CLOSE_REASON);
  char body[2 + WS_MAX_CLOSE_REASON];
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

WsCloseBody read_close_body(std::string_view body) {
  WsCloseBody c;
  if (body.empty()) return c;
  if (body.size() == 1) {
    c.bad = WS_CLOSE_PROTOCOL_ERROR;
    c.why = "bad close frame";
    return c;
  }
  c.code = (static_cast<std::uint8_t>(body[0]) << 8) | static_cast<std::uint8_t>(body[1]);
  c.reason = body.substr(2);
  if (!valid_close_code(c.code)) {
    c.bad = WS_CLOSE_PROTOCOL_ERROR;
    c.why = "bad close code";
  } else if (!valid_utf8(c.reason)) {
    c.bad = WS_CLOSE_INVALID_PAYLOAD;
    c.why = "close reason that is not UTF-8";
  }
  return c;
}

}  // namespace korvane::web
