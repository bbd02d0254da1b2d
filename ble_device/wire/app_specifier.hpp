#pragma once
// The application specifier of an NWP request selects the feature on the board; the address
// types and modes are shared by several features' records.
#include <cstdint>

#include "tesk/enum_table.hpp"

namespace ble_device::wire {

enum class AppSpecifier : uint8_t {
  APP_SPECIFIER_CENTRAL = 0,
  APP_SPECIFIER_PERIPHERAL = 1,
  APP_SPECIFIER_CONNECTION = 2,
  APP_SPECIFIER_PAIRING = 3,
  APP_SPECIFIER_HANDOVER = 4,
  APP_SPECIFIER_CS = 5,
  APP_SPECIFIER_CM = 6,
  APP_SPECIFIER_COMMON = 7,
  APP_SPECIFIER_L2CAP = 8,
  APP_SPECIFIER_GATT = 9,
  APP_SPECIFIER_CA_SERVER = 10,
  APP_SPECIFIER_RREQ = 11,
};

enum class AddressType : uint8_t {
  ADDRTYPE_PUBLIC = 0,
  ADDRTYPE_RANDOM = 1,
  ADDRTYPE_PUBLIC_ID = 2,
  ADDRTYPE_RANDOM_ID = 3,
  ADDRTYPE_RANDOM_NR = 254,
  ADDRTYPE_NONE = 255,
};

// The last member keeps the ADDRTYPE prefix, as the board firmware names it.
enum class AddressMode : uint8_t {
  ADDRMODE_PUBLIC = 0,
  ADDRMODE_RANDOM = 1,
  ADDRMODE_RP_WITH_PUBLIC_ID = 2,
  ADDRMODE_RP_WITH_RANDOM_ID = 3,
  ADDRTYPE_NONE = 255,
};

const tesk::EnumTable& appSpecifierTable();
const tesk::EnumTable& addressTypeTable();
const tesk::EnumTable& addressModeTable();

inline constexpr uint8_t to_u8(AppSpecifier a) { return static_cast<uint8_t>(a); }

}  // namespace ble_device::wire
