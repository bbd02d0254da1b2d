#pragma once
// WebSocket frames (RFC 6455, section 5): a header read in place from received bytes, and whole
// frames written straight into an output buffer. No I/O and no allocation of its own; every
// WebSocket connection of the web layer reads and writes its frames with it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvane::web {

enum class WsOpcode : std::uint8_t { continuation = 0, text = 1, binary = 2, close = 8, ping = 9, pong = 10 };

// Close codes a connection sends when its peer breaks the rules or its limits.
inline constexpr int WS_CLOSE_NORMAL = 1000;
inline constexpr int WS_CLOSE_GOING_AWAY = 1001;
inline constexpr int WS_CLOSE_PROTOCOL_ERROR = 1002;
inline constexpr int WS_CLOSE_NO_CODE = 1005;  // stands for a close frame without a code; never sent
inline constexpr int WS_CLOSE_ABNORMAL = 1006;  // stands for an end without a close frame; never sent
inline constexpr int WS_CLOSE_INVALID_PAYLOAD = 1007;
inline constexpr int WS_CLOSE_POLICY = 1008;
inline constexpr int WS_CLOSE_TOO_BIG = 1009;
inline constexpr int WS_CLOSE_INTERNAL_ERROR = 1011;

// The longest header: two bytes, an eight-byte length and a four-byte key.
inline constexpr std::size_t WS_MAX_HEADER = 14;
// A close frame's body: the two-byte code and at most this much reason.
inline constexpr std::size_t WS_MAX_CLOSE_REASON = 123;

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
  // For `complete` the whole header; for `need_more` as much as has arrived (the frame's size is
  // known once the length has).
  WsFrameHeader header;
  int close_code = 0;    // for `bad`: the code to close with
  const char* why = "";  // for `bad`: what was wrong
};

// Reads the frame header at `data`. `expect_masked` is true for frames from a client. A frame whose
// payload exceeds `max_payload` is `bad` with 1009 before its payload has arrived. A `complete`
// cut means the whole frame lies within `size`.
WsFrameCut cut_frame(const char* data, std::size_t size, bool expect_masked, std::uint64_t max_payload);

// XORs the payload with the frame's key, counting from `offset` bytes into the payload; the same
// call masks and unmasks.
void apply_mask(char* payload, std::size_t size, const std::uint8_t mask[4], std::size_t offset = 0);

// Appends a whole frame with FIN set; with `mask` it is a client frame masked with that key.
void append_frame(std::string& out, WsOpcode opcode, std::string_view payload, const std::uint8_t* mask = nullptr);
// Appends a close frame with the code and reason (cut to the 123 bytes a close frame can carry);
// with WS_CLOSE_NO_CODE the frame carries no body.
void append_close(std::string& out, int code, std::string_view reason, const std::uint8_t* mask = nullptr);

// A close code that may be sent in a close frame, and so also received in one.
bool valid_close_code(int code);

// A received close frame's body: its code (WS_CLOSE_NO_CODE for an empty body) and reason, or
// `bad` with the code to close with when the body breaks the rules.
struct WsCloseBody {
  int code = WS_CLOSE_NO_CODE;
  std::string_view reason;
  int bad = 0;
  const char* why = "";
};
WsCloseBody read_close_body(std::string_view body);

}  // namespace korvane::web
