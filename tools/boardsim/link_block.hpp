#pragma once
// The opaque state block a serving board exports for a live link (handover and connection
// monitoring). Only simulated boards read it: it names the link in the virtual radio, carries
// what a follower needs (access address, role, interval, PHY, channel map, peer) and ends with a
// checksum, so a block that was altered or made for another purpose is refused.
#include <array>
#include <cstdint>
#include <optional>

#include "tesk/bytes.hpp"
#include "tools/boardsim/radio.hpp"

namespace boardsim {

enum class BlockKind : uint8_t { Handover = 'H', Monitor = 'M' };

struct LinkBlock {
  BlockKind kind = BlockKind::Handover;
  uint16_t handle = 0;
  uint32_t link_id = 0;
  uint32_t access_addr = 0;
  bool serving_central = true;
  uint16_t interval = 40;
  uint16_t latency = 0;
  uint16_t timeout = 500;
  uint8_t phy = 1;
  std::array<uint8_t, 5> chan_map{};
  uint8_t peer_address_type = 0;
  tesk::Bytes peer_address;  // wire order, 6 bytes
  uint16_t event_counter = 0;
};

// The block of a link as `serving` sees it; absent when the board is not on that link.
std::optional<LinkBlock> block_of(const VirtualRadio& radio, uint16_t handle, const SimBoard* serving, BlockKind kind);
tesk::Bytes encode_block(const LinkBlock& block);
// Absent for a block of another size, kind or checksum.
std::optional<LinkBlock> decode_block(std::span<const uint8_t> bytes, BlockKind kind);

}  // namespace boardsim
