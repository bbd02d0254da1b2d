#pragma once
// The pcapng capture format, as far as TESK captures need it: a section header naming the
// program, one interface per board (TESK frames as a user link type), and enhanced packet blocks
// with microsecond times and the direction and error flags. The writer appends blocks to a byte
// buffer; the reader takes a whole file's bytes, checks every length against its bounds and
// skips block and option types it does not know.
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tesk/bytes.hpp"

namespace tesk::pcapng {

// LINKTYPE_USER0: one TESK frame (or skipped bytes) per packet, exactly as on the serial line.
inline constexpr uint16_t kTeskLinkType = 147;

inline constexpr uint32_t kSectionHeader = 0x0A0D0D0A;
inline constexpr uint32_t kInterfaceDescription = 0x00000001;
inline constexpr uint32_t kSimplePacket = 0x00000003;
inline constexpr uint32_t kEnhancedPacket = 0x00000006;
inline constexpr uint32_t kByteOrderMagic = 0x1A2B3C4D;

// epb_flags: the direction in bits 0-1 and the link-layer errors in bits 24-31.
enum class Direction : uint8_t { unknown = 0, inbound = 1, outbound = 2 };
inline constexpr uint32_t kFlagCrcError = 1u << 24;
inline constexpr uint32_t kFlagTooShort = 1u << 26;
inline constexpr uint32_t kFlagStartDelimiterError = 1u << 29;

// What one packet of a TESK capture holds. The serial link accepts only `frame`; the others are
// what it skipped, kept so that a capture shows the line as it was.
enum class PacketKind : uint8_t { frame, bad_checksum, truncated, noise };
std::string_view packet_kind_name(PacketKind kind);
uint32_t flags_of(PacketKind kind, Direction direction);

class FormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Interface {
  std::string name;         // if_name: the board's port
  std::string description;  // if_description
  uint16_t link_type = kTeskLinkType;
  // Units of a second per timestamp step: 10^-6 unless if_tsresol says otherwise.
  uint64_t ticks_per_second = 1000000;
};

struct Packet {
  uint32_t interface = 0;
  uint64_t time_us = 0;  // microseconds since 1970-01-01 UTC
  uint32_t flags = 0;
  Bytes data;
  uint32_t original_length = 0;  // on reading: the length on the wire (data may be cut short)

  Direction direction() const { return static_cast<Direction>(flags & 3); }
};

// Appends blocks to `out`. The caller writes the section header first and an interface before
// the first packet that names it.
class Writer {
 public:
  explicit Writer(Bytes& out) : out_(out) {}

  void section_header(std::string_view application, std::string_view os = {});
  void interface(const Interface& interface);
  void packet(uint32_t interface, uint64_t time_us, uint32_t flags, std::span<const uint8_t> data);

  // Bytes a packet block of `data_size` bytes takes, for callers that bound a file's size.
  static size_t packet_block_size(size_t data_size);

 private:
  Bytes& out_;
};

struct Capture {
  std::string application;  // shb_userappl of the first section
  std::vector<Interface> interfaces;  // of every section, in file order
  std::vector<Packet> packets;        // interface numbers index `interfaces`
};

// Reads a whole capture; throws FormatError naming the block and what is wrong with it. A block
// cut short at the end of the file (a recording still being written) ends the capture there.
Capture read(std::span<const uint8_t> file);
// True when the bytes begin with a pcapng section header.
bool looks_like_pcapng(std::span<const uint8_t> bytes);

}  // namespace tesk::pcapng
