#pragma once
// Every NWP command and event of every feature with the payload layout it travels in: the one
// table that the capture tools (korvane_tesk, the generated Wireshark dissector) read the tunnel
// by. A command's layout covers the request's data after appSpecifier, cmd and len; an event's
// layout covers the whole payload, beginning with its 16-bit type. Features are listed in the
// order the device routes events in, so where two features share an event type the first one
// that has a layout for it names it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ble_device/wire/app_specifier.hpp"
#include "tesk/layout.hpp"

namespace ble_device::wire {

struct NwpMessage {
  uint16_t code = 0;          // command number or event type
  std::string_view name;      // the enumeration member's name
  const tesk::Layout* layout = nullptr;  // null: no payload fields (a command without data, a raw event)
  // A layout that grows with a count the board chose (bond records by their characteristic
  // configurations): the layout of n, whose last field takes `step` bytes more for each.
  const tesk::Layout& (*sized)(size_t n) = nullptr;
  size_t step = 0;
};

struct NwpFeature {
  AppSpecifier app;
  std::string_view name;  // short feature name: "common", "central", ...
  const tesk::EnumTable* commands;
  const tesk::EnumTable* events;
  std::vector<NwpMessage> command_messages;  // every member of `commands`, in table order
  std::vector<NwpMessage> event_messages;    // every member of `events`, in table order
};

// The largest count of a sized layout that is read by length; longer payloads are read as that.
inline constexpr size_t kMaxSizedCount = 16;

const std::vector<NwpFeature>& nwp_catalog();

struct NwpFound {
  const NwpFeature* feature = nullptr;
  const NwpMessage* message = nullptr;
  const tesk::Layout* layout = nullptr;  // the message's layout, sized to the payload when it grows
};

// A host request: its application specifier, command and data (after the len field).
NwpFound find_nwp_command(uint8_t app_specifier, uint8_t cmd, std::span<const uint8_t> data);
// A board event: its whole payload, the event type first.
NwpFound find_nwp_event(std::span<const uint8_t> payload);

// The layout of a sized message for a payload of `size` bytes.
const tesk::Layout& sized_layout(const NwpMessage& message, size_t size);

}  // namespace ble_device::wire
