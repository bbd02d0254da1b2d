// Arbitrary bytes cut into WebSocket frames as a connection cuts what it reads, once as a server
// and once as a client would. Oracles: no crash and no read past the bytes given; a complete frame
// lies within them, is unmasked and written anew, and the new frame cuts to the same header and
// payload; a cut of fewer bytes than a complete frame is never complete; a frame's close body is
// read without a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "web/ws_frames.hpp"

namespace {

using korvane::web::WsFrameCut;

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr std::uint64_t MAX_PAYLOAD = 64 * 1024;

void cut_all(std::vector<char> bytes, bool from_client) {
  std::size_t at = 0;
  std::string again;
  while (at < bytes.size()) {
    const auto cut = korvane::web::cut_frame(bytes.data() + at, bytes.size() - at, from_client, MAX_PAYLOAD);
    if (cut.status != WsFrameCut::Status::complete) {
      if (cut.status == WsFrameCut::Status::bad) check(cut.close_code != 0 && cut.why && *cut.why);
      return;
    }
    const auto& h = cut.header;
    check(h.frame_size() <= bytes.size() - at && h.payload_size <= MAX_PAYLOAD);
    check(h.header_size == (h.masked ? 6u : 2u) || h.header_size == (h.masked ? 8u : 4u) || h.header_size == (h.masked ? 14u : 10u));
    // Shorter than the whole frame, the same bytes are never a complete frame.
    if (h.frame_size() > 0)
      check(korvane::web::cut_frame(bytes.data() + at, static_cast<std::size_t>(h.frame_size()) - 1, from_client, MAX_PAYLOAD).status !=
            WsFrameCut::Status::complete);
    char* payload = bytes.data() + at + h.header_size;
    const auto size = static_cast<std::size_t>(h.payload_size);
    if (h.masked) korvane::web::apply_mask(payload, size, h.mask);
    const std::string_view body(payload, size);
    if (h.opcode == korvane::web::WsOpcode::close) (void)korvane::web::read_close_body(body);
    // Written anew (with FIN, as every frame this program writes), it reads back the same.
    again.clear();
    korvane::web::append_frame(again, h.opcode, body, h.masked ? h.mask : nullptr);
    auto back = korvane::web::cut_frame(again.data(), again.size(), from_client, MAX_PAYLOAD);
    if (!h.fin && static_cast<std::uint8_t>(h.opcode) >= 8) check(back.status == WsFrameCut::Status::bad);
    else check(back.status == WsFrameCut::Status::complete && back.header.opcode == h.opcode &&
               back.header.payload_size == h.payload_size && back.header.frame_size() == again.size());
    if (back.status == WsFrameCut::Status::complete) {
      char* p = again.data() + back.header.header_size;
      if (back.header.masked) korvane::web::apply_mask(p, size, back.header.mask);
      check(std::string_view(p, size) == body);
    }
    at += static_cast<std::size_t>(h.frame_size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy each time, so that reading one byte too far is caught.
  cut_all(std::vector<char>(data, data + size), false);
  cut_all(std::vector<char>(data, data + size), true);
  return 0;
}
