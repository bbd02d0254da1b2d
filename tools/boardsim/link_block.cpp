#include "tools/boardsim/link_block.hpp"

#include "tesk/layout.hpp"
#include "tools/boardsim/sim_board.hpp"

namespace boardsim {
namespace {

using namespace tesk::fields;

// 44 bytes, the last four the checksum of the others.
const tesk::Layout& blockLayout() {
  static const tesk::Layout l{u8("kind"),         u8("version"),       u16("handle"),      u32("link_id"),
                              u32("access_addr"), u8("serving_role"),  u16("interval"),    u16("latency"),
                              u16("timeout"),     u8("phy"),           bytes("chan_map", 5), u8("hop"),
                              bytes("crc_init", 3), u8("peer_address_type"), bytes("peer_address", 6),
                              u16("event_counter"), bytes("_reserved", 2), u32("checksum")};
  return l;
}

constexpr uint8_t kVersion = 1;

uint32_t fnv1a(std::span<const uint8_t> bytes) {
  uint32_t h = 2166136261u;
  for (uint8_t b : bytes) h = (h ^ b) * 16777619u;
  return h;
}

}  // namespace

std::optional<LinkBlock> block_of(const VirtualRadio& radio, uint16_t handle, const SimBoard* serving, BlockKind kind) {
  auto link = radio.link(handle);
  if (!link || (link->central != serving && link->peripheral != serving)) return std::nullopt;
  const SimBoard* peer = link->central == serving ? link->peripheral : link->central;
  LinkBlock b;
  b.kind = kind;
  b.handle = handle;
  b.link_id = link->id;
  b.access_addr = link->access_addr;
  b.serving_central = link->central == serving;
  b.interval = link->interval;
  b.latency = link->latency;
  b.timeout = link->timeout;
  b.phy = link->phy;
  b.chan_map = link->chan_map;
  b.peer_address_type = peer->config().own_address_type();
  b.peer_address = peer->config().own_address_wire();
  b.event_counter = link->event_counter(std::chrono::steady_clock::now());
  return b;
}

tesk::Bytes encode_block(const LinkBlock& b) {
  tesk::Bytes out = blockLayout().encode(
      {{"kind", static_cast<uint8_t>(b.kind)},
       {"version", kVersion},
       {"handle", b.handle},
       {"link_id", b.link_id},
       {"access_addr", b.access_addr},
       {"serving_role", b.serving_central ? 8 : 4},
       {"interval", b.interval},
       {"latency", b.latency},
       {"timeout", b.timeout},
       {"phy", b.phy},
       {"chan_map", b.chan_map},
       {"hop", 7},
       {"crc_init", {0x55, 0x55, 0x55}},
       {"peer_address_type", b.peer_address_type},
       {"peer_address", b.peer_address},
       {"event_counter", b.event_counter},
       {"checksum", 0}});
  const uint32_t sum = fnv1a(std::span<const uint8_t>(out).first(out.size() - 4));
  for (int i = 0; i < 4; ++i) out[out.size() - 4 + size_t(i)] = static_cast<uint8_t>(sum >> (8 * i));
  return out;
}

std::optional<LinkBlock> decode_block(std::span<const uint8_t> bytes, BlockKind kind) {
  if (bytes.size() != blockLayout().fixed_size()) return std::nullopt;
  auto r = blockLayout().decode(bytes);
  if (!r.ok()) return std::nullopt;
  const auto& v = r.record;
  if (v["kind"] != static_cast<uint8_t>(kind) || v["version"] != kVersion) return std::nullopt;
  if (v["checksum"].get<uint32_t>() != fnv1a(bytes.first(bytes.size() - 4))) return std::nullopt;
  LinkBlock b;
  b.kind = kind;
  b.handle = v["handle"].get<uint16_t>();
  b.link_id = v["link_id"].get<uint32_t>();
  b.access_addr = v["access_addr"].get<uint32_t>();
  b.serving_central = v["serving_role"] == 8;
  b.interval = v["interval"].get<uint16_t>();
  b.latency = v["latency"].get<uint16_t>();
  b.timeout = v["timeout"].get<uint16_t>();
  b.phy = v["phy"].get<uint8_t>();
  b.chan_map = v["chan_map"].get<std::array<uint8_t, 5>>();
  b.peer_address_type = v["peer_address_type"].get<uint8_t>();
  b.peer_address = v["peer_address"].get<tesk::Bytes>();
  b.event_counter = v["event_counter"].get<uint16_t>();
  return b;
}

}  // namespace boardsim
