#pragma once
// The relay's tests need an event type whose log line the key rule masks.
#include <cstdint>

#include "ble_device/wire/key_rule.hpp"
#include "common/key_material.hpp"

namespace korvane::wsp::test {

// The first event type the pairing feature's key rule names (the rule installed first).
inline int key_event_type() {
  ble_device::wire::install_key_rule();
  const auto* rule = installed_key_rule();
  for (int type = 0; type <= 0xFFFF; ++type) {
    const uint8_t data[2] = {static_cast<uint8_t>(type & 0xFF), static_cast<uint8_t>(type >> 8)};
    if (key_payload_prefix(rule->subsystem, rule->command, data)) return type;
  }
  return -1;
}

}  // namespace korvane::wsp::test
