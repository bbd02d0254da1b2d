#include "ble_device/wire/event_types.hpp"

#include <algorithm>

#include "ble_device/wire/ca_server_wire.hpp"
#include "ble_device/wire/central_wire.hpp"
#include "ble_device/wire/cm_wire.hpp"
#include "ble_device/wire/common_wire.hpp"
#include "ble_device/wire/connection_wire.hpp"
#include "ble_device/wire/cs_wire.hpp"
#include "ble_device/wire/gatt_wire.hpp"
#include "ble_device/wire/handover_wire.hpp"
#include "ble_device/wire/l2cap_wire.hpp"
#include "ble_device/wire/pairing_wire.hpp"
#include "ble_device/wire/peripheral_wire.hpp"
#include "ble_device/wire/rreq_wire.hpp"

namespace ble_device::wire {

const std::vector<EventTypeTable>& all_event_type_tables() {
  static const std::vector<EventTypeTable> tables = [] {
    std::vector<EventTypeTable> t;
    for (const tesk::EnumTable* table :
         {&caServerEventTypeTable(), &centralEventTypeTable(), &cmEventTypeTable(), &commonEventTypeTable(),
          &connectionEventTypeTable(), &csEventTypeTable(), &gattEventTypeTable(), &handoverEventTypeTable(),
          &l2capEventTypeTable(), &pairingEventTypeTable(), &peripheralEventTypeTable(), &rreqEventTypeTable()})
      t.emplace_back(table->name(), table);
    // Ordered by the enumerations' names, which is also the order the UI's table is built in.
    std::sort(t.begin(), t.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return t;
  }();
  return tables;
}

std::string_view event_type_name(uint16_t event_type) {
  for (const auto& [name, table] : all_event_type_tables())
    if (auto member = table->name_of(event_type)) return *member;
  return {};
}

}  // namespace ble_device::wire
