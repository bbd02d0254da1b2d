#pragma once
// korvane_tesk's reading of a pcapng capture: one JSON line per packet with its time, board
// (interface), direction and what the serial link makes of its bytes, every frame decoded down to
// the NWP tunnel's feature records.
#include <cstdint>
#include <span>
#include <string>

#include "tesk/pcapng.hpp"
#include "tesk/teskparser.hpp"

namespace korvane_tesk {

// `{"packet", "time", "time_us", "interface", "direction", "status", "bytes", "message", "nwp"}`:
// status is frame, bad_checksum, truncated or noise (the last three carry no message); nwp is
// there for RTLS NWP frames.
std::string capture_line(const tesk::TESKParser& parser, const tesk::pcapng::Capture& capture, size_t index);

// The NWP layer of an RTLS NWP message as korvane_tesk prints it, null for any other message.
tesk::ordered_json nwp_layer(const tesk::TESKMessage& message);

// 2026-12-18T14:02:11.123456Z
std::string utc_text(uint64_t time_us);

}  // namespace korvane_tesk
