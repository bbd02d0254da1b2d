#include "tesk/teskparser.hpp"

#include <cstring>

#include <fmt/format.h>

#include "common/logging.hpp"

namespace tesk {

namespace {
constexpr std::string_view kWaitForMore = "  -- Likely not enough bytes received in this read, waiting for more.";
}

TESKParser::TESKParser(SubsystemMap subsystems, const EnumTable* types, size_t max_pkt_len, bool only_known_subsys)
    : subsystems_(std::move(subsystems)), types_(types), max_pkt_len_(max_pkt_len), only_known_subsys_(only_known_subsys) {}

uint8_t TESKParser::fcs(std::span<const uint8_t> covered) {
  // XOR eight bytes at a time, then fold the word.
  const uint8_t* p = covered.data();
  size_t n = covered.size();
  uint64_t wide = 0;
  for (; n >= 8; n -= 8, p += 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    wide ^= w;
  }
  wide ^= wide >> 32;
  wide ^= wide >> 16;
  wide ^= wide >> 8;
  uint8_t x = static_cast<uint8_t>(wide);
  for (; n > 0; --n) x ^= *p++;
  return x;
}

void TESKParser::build_into(Bytes& out, uint8_t type, uint8_t subsystem, uint8_t command, std::span<const uint8_t> data) {
  if (type < 1 || type > 3) throw FrameError(fmt::format("frame type {} cannot be framed", type));
  if (subsystem > 31) throw FrameError(fmt::format("subsystem {} cannot be framed", subsystem));
  if (data.size() > 0xFFFF) throw FrameError(fmt::format("payload of {} bytes cannot be framed", data.size()));
  size_t at = out.size();
  out.resize(at + data.size() + 6);
  uint8_t* p = out.data() + at;
  p[0] = kSof;
  p[1] = static_cast<uint8_t>(data.size() & 0xFF);
  p[2] = static_cast<uint8_t>(data.size() >> 8);
  p[3] = static_cast<uint8_t>(type * 32 + subsystem);
  p[4] = command;
  std::copy(data.begin(), data.end(), p + 5);
  p[5 + data.size()] = fcs({p + 1, data.size() + 4});
}

Bytes TESKParser::build(uint8_t type, uint8_t subsystem, uint8_t command, std::span<const uint8_t> data) {
  Bytes out;
  build_into(out, type, subsystem, command, data);
  return out;
}

Frame TESKParser::parse(std::span<const uint8_t> bytes) const {
  if (bytes.empty() || bytes[0] != kSof)
    throw FrameError(fmt::format("Expected start of frame 0x{:02X}, found {}", kSof,
                                 bytes.empty() ? std::string("nothing") : fmt::format("0x{:02X}", bytes[0])));
  if (bytes.size() < 5) throw FrameError(fmt::format("Too few bytes for a frame header: {} of 5", bytes.size()));
  Frame f;
  f.length = static_cast<uint16_t>(bytes[1] | (bytes[2] << 8));
  if (bytes.size() < size_t(f.length) + 6)
    throw FrameError(fmt::format("Too few bytes for a frame: {} of {}", bytes.size(), f.length + 6));
  uint8_t cmd0 = bytes[3];
  if (!types_->name_of(cmd0 >> 5)) throw FrameError(fmt::format("Unknown frame type {}", cmd0 >> 5));
  uint8_t computed = fcs(bytes.subspan(1, size_t(f.length) + 4));
  if (computed != bytes[5 + f.length])
    throw FrameError(fmt::format("Checksum read 0x{:02X}, computed 0x{:02X}", bytes[5 + f.length], computed));
  return decode_checked(bytes);
}

Frame TESKParser::decode_checked(std::span<const uint8_t> bytes) const {
  Frame f;
  f.length = static_cast<uint16_t>(bytes[1] | (bytes[2] << 8));
  f.type = static_cast<TESKTypes>(bytes[3] >> 5);
  f.subsystem = bytes[3] & 0x1F;
  f.command = bytes[4];
  if (auto it = subsystems_.find(f.subsystem); it != subsystems_.end()) {
    f.subsystem_name = lorimSubSystemsTable().name_of(f.subsystem).value_or(std::string_view{});
    if (it->second) f.command_name = it->second->name_of(f.command).value_or(std::string_view{});
  }
  f.data.assign(bytes.begin() + 5, bytes.begin() + 5 + f.length);
  f.fcs = bytes[5 + f.length];
  return f;
}

bool TESKParser::plausible_header(std::span<const uint8_t> header) const {
  if (header.size() < 5 || header[0] != kSof) return false;
  const size_t length = header[1] | (header[2] << 8);
  const unsigned type = header[3] >> 5;
  return length <= max_pkt_len_ && type >= 1 && type <= 3 && (!only_known_subsys_ || subsystems_.contains(header[3] & 0x1F));
}

// The one rule of where a frame lies, shared by the cutting of the link (which logs what it
// skips) and by the captures' quiet scan, so a capture marks exactly the bytes the link skipped.
template <bool kLog>
TESKParser::Found TESKParser::scan_frame(std::span<const uint8_t> input, bool warn_each_noise_byte) const {
  size_t i = 0;
  size_t noise = 0;
  const size_t n = input.size();
  while (i < n) {
    if (input[i] != kSof) {
      if (kLog && warn_each_noise_byte) {
        korvane::log::root()->warn("Expected start of frame 0x{:02X}, found 0x{:02X}; skipping it", kSof, input[i]);
        ++noise;
        ++i;
        continue;
      }
      // Without a line per byte, a run of noise is skipped in one search.
      const void* next = std::memchr(input.data() + i, kSof, n - i);
      const size_t to = next ? static_cast<size_t>(static_cast<const uint8_t*>(next) - input.data()) : n;
      noise += to - i;
      i = to;
      continue;
    }
    size_t avail = n - i;
    if (avail < 5) {
      if constexpr (kLog) korvane::log::root()->debug("Too few bytes for a frame header: {} of 5{}", avail, kWaitForMore);
      return {i, 0, noise};
    }
    size_t length = input[i + 1] | (input[i + 2] << 8);
    if (!plausible_header(input.subspan(i, 5))) {
      ++i;
      continue;
    }
    if (avail < length + 6) {
      if constexpr (kLog)
        korvane::log::root()->debug("Too few bytes for a frame: {} of {}{}", avail, length + 6, kWaitForMore);
      return {i, 0, noise};
    }
    uint8_t computed = fcs(input.subspan(i + 1, length + 4));
    uint8_t read = input[i + 5 + length];
    if (computed != read) {
      if constexpr (kLog)
        korvane::log::root()->error("Frame check sequence mismatch: read 0x{:02X}, computed 0x{:02X}", read, computed);
      ++i;
      continue;
    }
    return {i, length + 6, noise};
  }
  return {n, 0, noise};
}

TESKParser::Found TESKParser::scan(std::span<const uint8_t> input) const { return scan_frame<false>(input, false); }

TESKParser::Cut TESKParser::cut(std::span<const uint8_t> input, bool warn_each_noise_byte) const {
  const Found found = scan_frame<true>(input, warn_each_noise_byte);
  if (found.length == 0) return {std::nullopt, found.start, found.noise};
  try {
    // Start byte, length, type, subsystem and checksum are checked by the scan.
    auto bytes = input.subspan(found.start, found.length);
    Frame frame = types_ == &teskTypesTable() ? decode_checked(bytes) : parse(bytes);
    return {TESKMessage::from_frame(std::move(frame), LorimOriginator::Nwp), found.start + found.length, found.noise};
  } catch (const std::exception& e) {
    korvane::log::root()->error("Unexpected error");
    korvane::log::root()->error("{}", e.what());
    throw;
  }
}

std::pair<std::optional<TESKMessage>, Bytes> TESKParser::parse_stream(std::span<const uint8_t> input) const {
  Cut c = cut(input);
  return {std::move(c.message), Bytes(input.begin() + c.consumed, input.end())};
}

}  // namespace tesk
