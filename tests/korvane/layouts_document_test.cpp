// The layouts document the UI decodes events with: one entry per named event type, each field list
// the very layout the device API decodes with, and the reading hints on the fields people look at.
#include <gtest/gtest.h>

#include <string>

#include "ble_device/wire/cm_wire.hpp"
#include "ble_device/wire/connection_wire.hpp"
#include "ble_device/wire/cs_wire.hpp"
#include "korvane/korvane_restapi.hpp"
#include "korvane/layouts_document.hpp"

namespace {

using korvane::ordered_json;

const ordered_json& event(int64_t type) {
  for (const auto& e : korvane::layouts_document()["events"])
    if (e["event_type"] == type) return e;
  static const ordered_json none;
  return none;
}

const ordered_json& field(const ordered_json& e, const std::string& name) {
  for (const auto& f : e["fields"])
    if (f["name"] == name) return f;
  static const ordered_json none;
  return none;
}

TEST(LayoutsDocument, NamesEveryEventTypeAsTheEventsListDoes) {
  const ordered_json names = korvane::events_list();
  const auto& events = korvane::layouts_document()["events"];
  ASSERT_EQ(events.size(), names.size());
  for (const auto& e : events) {
    const std::string code = std::to_string(e["event_type"].get<int64_t>());
    ASSERT_TRUE(names.contains(code)) << e;
    EXPECT_EQ(e["name"], names[code]);
  }
}

TEST(LayoutsDocument, FieldListsAreTheDeviceApisLayouts) {
  struct Case {
    int64_t type;
    const tesk::Layout* layout;
  };
  namespace wire = ble_device::wire;
  for (const auto& c : {Case{6, &wire::linkEstablishedLayout()}, Case{18, &wire::cmReportLayout()},
                        Case{19, &wire::cmStartLayout()}, Case{21, &wire::cmConnUpdateLayout()},
                        Case{96, wire::csEventLayout(96)}, Case{97, wire::csEventLayout(97)}}) {
    const auto& fields = event(c.type)["fields"];
    ASSERT_EQ(fields.size(), c.layout->fields().size()) << c.type;
    for (size_t i = 0; i < fields.size(); ++i) {
      const auto& f = c.layout->fields()[i];
      EXPECT_EQ(fields[i]["name"], f.name) << c.type;
      if (fields[i].contains("width")) {
        EXPECT_EQ(fields[i]["width"], f.width) << c.type << " " << f.name;
      }
      if (fields[i].contains("count")) {
        EXPECT_EQ(fields[i]["count"], f.count) << c.type << " " << f.name;
      }
    }
  }
  EXPECT_EQ(field(event(18), "rssi")["kind"], "sint");
  EXPECT_EQ(field(event(21), "update_type")["names"]["2"], "CM_PARAM_UPDATE_EVT");
  EXPECT_EQ(field(event(21), "data")["count_field"], "data_len");
  EXPECT_TRUE(event(1)["fields"].is_null()) << "advertising events stay raw, as the device API keeps them";
}

TEST(LayoutsDocument, HintsSayHowTheValuesRead) {
  struct Case {
    int64_t type;
    const char* field;
    const char* key;
    ordered_json value;
  };
  for (const auto& c : {Case{18, "rssi", "unit", "dBm"}, Case{6, "connection_interval", "unit", "ms"},
                        Case{6, "connection_interval", "scale", 1.25}, Case{6, "connection_timeout", "scale", 10},
                        Case{6, "dev_address", "display", "address"}, Case{19, "dev_address", "display", "address"},
                        Case{96, "distance", "unit", "m"}, Case{96, "distance", "scale", 0.01},
                        Case{18, "conn_role", "names", ordered_json{{"0", "CM_CONNECTION_ROLE_UNDETERMINED"},
                                                                   {"1", "CM_CONNECTION_ROLE_PERIPHERAL"},
                                                                   {"2", "CM_CONNECTION_ROLE_CENTRAL"}}},
                        Case{6, "connection_role", "names", ordered_json{{"4", "PERIPHERAL_ROLE"}, {"8", "CENTRAL_ROLE"}}}}) {
    EXPECT_EQ(field(event(c.type), c.field)[c.key], c.value) << c.type << " " << c.field << " " << c.key;
  }
  EXPECT_TRUE(event(145)["secret"].get<bool>());
  EXPECT_TRUE(event(147)["secret"].get<bool>());
  EXPECT_FALSE(event(18)["secret"].get<bool>());
}

}  // namespace
