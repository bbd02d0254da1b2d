#include "ble_device/wire/key_rule.hpp"

#include <mutex>

#include "ble_device/wire/app_specifier.hpp"
#include "ble_device/wire/pairing_wire.hpp"
#include "rtls/rtls_subsystem.hpp"

namespace ble_device::wire {
namespace {

constexpr uint8_t kPairing = to_u8(AppSpecifier::APP_SPECIFIER_PAIRING);

// An event payload begins with its 16-bit little-endian type.
constexpr korvane::KeyPrefix event(PairingEventType type) {
  const auto v = static_cast<uint16_t>(type);
  return {static_cast<uint8_t>(v & 0xFF), static_cast<uint8_t>(v >> 8), 2};
}
// A request payload begins with the specifier, the command and the 16-bit length of its data.
constexpr korvane::KeyPrefix request(PairingCommands command) { return {kPairing, static_cast<uint8_t>(command), 4}; }

constexpr korvane::KeyPrefix kPrefixes[] = {
    request(PairingCommands::PAIRING_CMD_WRITE_BOND),
    request(PairingCommands::PAIRING_CMD_SET_REMOTE_OOB_DATA),
    event(PairingEventType::NWP_PAIRING_READ_BOND),
    event(PairingEventType::NWP_PAIRING_GET_LOCAL_OOB_DATA),
};

// The names are those of the RTLS definitions (rtls_subsystem.cpp), as messages carry them in JSON.
constexpr korvane::KeyRule kRule{
    .subsystem = rtls::kRtlsSubsystem,
    .subsystem_name = "RTLS",
    .command = static_cast<uint8_t>(rtls::Command::NWP),
    .command_name = "NWP",
    .prefixes = kPrefixes,
};

}  // namespace

const korvane::KeyRule& key_rule() { return kRule; }

void install_key_rule() {
  static std::once_flag once;
  std::call_once(once, [] { korvane::install_key_rule(kRule); });
}

}  // namespace ble_device::wire
