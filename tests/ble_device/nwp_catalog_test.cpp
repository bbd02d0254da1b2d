// The NWP catalog the capture tools read the tunnel by: one entry per feature, every member of its
// command and event enumerations listed, every event layout starting with the event's type, and
// a payload found by its application specifier and command, or by its event type.
#include <gtest/gtest.h>

#include <set>

#include "ble_device/wire/event_types.hpp"
#include "ble_device/wire/nwp_catalog.hpp"
#include "ble_device/wire/pairing_wire.hpp"

namespace wire = ble_device::wire;

TEST(NwpCatalog, EveryFeatureAndEveryMemberOfItsEnumerations) {
  std::set<const tesk::EnumTable*> events;
  std::set<uint8_t> apps;
  for (const auto& f : wire::nwp_catalog()) {
    EXPECT_TRUE(apps.insert(static_cast<uint8_t>(f.app)).second) << f.name << " repeats an application specifier";
    events.insert(f.events);
    EXPECT_EQ(f.command_messages.size(), f.commands->members().size()) << f.name;
    EXPECT_EQ(f.event_messages.size(), f.events->members().size()) << f.name;
    for (const auto& m : f.event_messages) {
      if (!m.layout) continue;
      const auto& first = m.layout->fields().front();
      EXPECT_TRUE(first.kind == tesk::FieldKind::UInt && first.width == 2) << f.name << " " << m.name << " starts with its type";
    }
  }
  // A feature whose events the device knows is in the catalog.
  for (const auto& [name, table] : wire::all_event_type_tables()) EXPECT_TRUE(events.count(table)) << name << " has no catalog entry";
}

TEST(NwpCatalog, MessagesAreFoundByTheirNumbers) {
  const auto command = wire::find_nwp_command(6, 1, tesk::Bytes(20, 0));
  ASSERT_TRUE(command.message);
  EXPECT_EQ(command.feature->name, "cm");
  EXPECT_EQ(command.message->name, "CM_CMD_START_MONITORING");
  EXPECT_FALSE(wire::find_nwp_command(200, 0, {}).feature);
  EXPECT_FALSE(wire::find_nwp_command(6, 99, {}).message) << "a command the feature does not have";

  const auto report = wire::find_nwp_event(tesk::Bytes{18, 0, 1, 2});
  ASSERT_TRUE(report.message);
  EXPECT_EQ(report.message->name, "NWP_CM_REPORT");
  // 32 is named by two features; the one with a layout reads it.
  const auto address = wire::find_nwp_event(tesk::Bytes{32, 0});
  EXPECT_EQ(address.message->name, "NWP_COMMON_DEVICE_ADDRESS");
  EXPECT_TRUE(address.layout);
  EXPECT_FALSE(wire::find_nwp_event(tesk::Bytes{0xEE, 0xEE}).message);

  // A bond record is read with as many characteristic configurations as its length holds.
  for (size_t n : {0, 1, 4, 16}) {
    tesk::Bytes bond(wire::readBondEventLayout(n).fixed_size(), 0);
    bond[0] = 145;
    EXPECT_EQ(wire::find_nwp_event(bond).layout, &wire::readBondEventLayout(n)) << n;
  }
}
