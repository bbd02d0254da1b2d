#include "ble_device/wire/app_specifier.hpp"

namespace ble_device::wire {

const tesk::EnumTable& appSpecifierTable() {
  static const tesk::EnumTable t("AppSpecifier", {
      {"APP_SPECIFIER_CENTRAL", 0}, {"APP_SPECIFIER_PERIPHERAL", 1}, {"APP_SPECIFIER_CONNECTION", 2},
      {"APP_SPECIFIER_PAIRING", 3}, {"APP_SPECIFIER_HANDOVER", 4}, {"APP_SPECIFIER_CS", 5},
      {"APP_SPECIFIER_CM", 6}, {"APP_SPECIFIER_COMMON", 7}, {"APP_SPECIFIER_L2CAP", 8},
      {"APP_SPECIFIER_GATT", 9}, {"APP_SPECIFIER_CA_SERVER", 10}, {"APP_SPECIFIER_RREQ", 11},
  });
  return t;
}

const tesk::EnumTable& addressTypeTable() {
  static const tesk::EnumTable t("AddressType", {
      {"ADDRTYPE_PUBLIC", 0}, {"ADDRTYPE_RANDOM", 1}, {"ADDRTYPE_PUBLIC_ID", 2},
      {"ADDRTYPE_RANDOM_ID", 3}, {"ADDRTYPE_RANDOM_NR", 254}, {"ADDRTYPE_NONE", 255},
  });
  return t;
}

const tesk::EnumTable& addressModeTable() {
  static const tesk::EnumTable t("AddressMode", {
      {"ADDRMODE_PUBLIC", 0}, {"ADDRMODE_RANDOM", 1}, {"ADDRMODE_RP_WITH_PUBLIC_ID", 2},
      {"ADDRMODE_RP_WITH_RANDOM_ID", 3}, {"ADDRTYPE_NONE", 255},
  });
  return t;
}

}  // namespace ble_device::wire
