#pragma once
// The event-type enumerations of every feature together: for naming an event whatever feature it
// belongs to (the receiver's log line) and for the UI's table of event names.
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "tesk/enum_table.hpp"

namespace ble_device::wire {

using EventTypeTable = std::pair<std::string_view, const tesk::EnumTable*>;

// The twelve (enumeration name, table) pairs, ordered by enumeration name.
const std::vector<EventTypeTable>& all_event_type_tables();

// The first member with this value over all_event_type_tables() in its order, so 32 is
// NWP_COMMON_DEVICE_ADDRESS; "" when no enumeration has the value.
std::string_view event_type_name(uint16_t event_type);

}  // namespace ble_device::wire
