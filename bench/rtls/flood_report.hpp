#pragma once
// Reading a simulator flood report out of a board stream's JSON text without a full parse: the
// event type and the "data" hex give the event's bytes, whose last two fields are seq and
// send_time_us (tools/boardsim/flood.hpp).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/boardsim/board_config.hpp"

namespace korvane::bench {

struct FloodStamp {
  uint32_t seq = 0;
  uint32_t send_time_us = 0;
};

// The NWP event type a flood of this kind sends.
uint16_t flood_event_type(boardsim::FloodKind kind);
// The stamp of a flood report of that kind, or absent for any other text. `bytes` is scratch
// space that keeps its capacity between calls and holds the event's bytes afterwards.
std::optional<FloodStamp> read_flood_report(std::string_view text, boardsim::FloodKind kind, std::vector<uint8_t>& bytes);
// The same text checked with the layout's decoder and the JSON parser; an empty text when both
// agree with `stamp`, else what differs. For a check once per run, not per message.
std::string check_flood_report(std::string_view text, boardsim::FloodKind kind, const std::vector<uint8_t>& bytes,
                               const FloodStamp& stamp);
// CLOCK_MONOTONIC in microseconds, low 32 bits: the clock the simulator stamps reports with.
uint32_t monotonic_us();

}  // namespace korvane::bench
