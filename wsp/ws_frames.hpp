#pragma once
// WebSocket frames as the relay sees them: headers read in place from a received buffer and
// written straight into an output buffer. No I/O and no allocation of its own.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::wsp {

enum class WsOpcode : std::uint8_t { continuation = 0, text = 1, binary = 2, close = 8, ping = 9, pong = 10 };

// Close codes the relay sends when a peer breaks the rules.
inline constexpr int WS_CLOSE_PROTOCOL_ERROR = 1002;
inline constexpr int WS_CLOSE_INVALID_PAYLOAD = 1007;
inline constexpr int WS_CLOSE_POLICY = 1008;
inline constexpr int WS_CLOSE_TOO_BIG = 1009;

struct WsFrameHeader {
  bool fin = false;
  WsOpcode opcode = WsOpcode::text;
  bool masked = false;
  std::uint8_t mask[4] = {};
  std::size_t header_size = 0;
  std::uint64_t payload_size = 0;
  std::uint64_t frame_size() const { return header_size + payload_size; }
};

struct WsFrameCut {
  enum class Status { complete, need_more, bad };
  Status status = Status::need_more;
  WsFrameHeader header;
  int close_code = 0;      // for `bad`: the code to close with
  const char* why = "";    // for `bad`: what was wrong
};

// Reads the header at `data`. `expect_masked` is true for frames from a client. A frame whose
// payload exceeds `max_payload` is `bad` with 1009 before its payload has arrived. A `complete`
// cut means the whole frame is within `size`.
WsFrameCut cut_frame(const char* data, std::size_t size, bool expect_masked, std::uint64_t max_payload);

// XORs the payload with the frame's key; the same call masks and unmasks.
void apply_mask(char* payload, std::size_t size, const std::uint8_t mask[4], std::size_t offset = 0);

// Appends a whole frame; with `mask` it is a client frame masked with that key.
void append_frame(std::string& out, WsOpcode opcode, std::string_view payload, const std::uint8_t* mask = nullptr);
// Appends a close frame with the code and reason (cut to the 123 bytes a close frame can carry).
void append_close(std::string& out, int code, std::string_view reason, const std::uint8_t* mask = nullptr);

// A close code a peer may send; 1005 stands for a close frame without a code.
bool valid_close_code(int code);

}  // namespace korvane::wsp
