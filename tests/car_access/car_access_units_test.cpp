// The car-access rules that need no board: the name search over advertising data, the handover's
// time offset, the monitor's time delta and role, the connection-update print.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "car_access/advertise_scan.hpp"
#include "car_access/car_access_device.hpp"
#include "car_access/connection_monitor.hpp"
#include "car_access/handover.hpp"

namespace {
using korvane::ordered_json;

ordered_json ad(std::vector<int> bytes) { return ordered_json(bytes); }

std::vector<int> name_structure(int type, const std::string& name) {
  std::vector<int> out{static_cast<int>(name.size() + 1), type};
  for (unsigned char c : name) out.push_back(c);
  return out;
}

std::vector<int> concat(std::vector<std::vector<int>> parts) {
  std::vector<int> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(SearchPeerName, OnlyTheFirstCompleteLocalNameMatchingExactly) {
  const std::vector<int> flags{2, 1, 6};
  struct Case {
    const char* what;
    std::vector<int> data;
    bool match;
  } cases[] = {
      {"flags then the name", concat({flags, name_structure(9, "Key Node")}), true},
      {"the name alone", name_structure(9, "Key Node"), true},
      {"a shortened name only", concat({flags, name_structure(8, "Key Node")}), false},
      {"the name and more", name_structure(9, "Key Node 2"), false},
      {"other letter case", name_structure(9, "key node"), false},
      {"a first other name", concat({name_structure(9, "Car Node"), name_structure(9, "Key Node")}), false},
      {"a leading zero length", concat({{0}, name_structure(9, "Key Node")}), false},
      {"no data", {}, false},
      {"a name cut short", std::vector<int>{9, 9, 'K', 'e', 'y'}, false},
      {"a type byte past the end", std::vector<int>{2, 1, 6, 4}, false},
      {"a name that is not UTF-8", std::vector<int>{3, 9, 0xC3, 0x28}, false},
      {"an overlong UTF-8 form", std::vector<int>{3, 9, 0xC0, 0x80}, false},
      {"a value that is no byte", std::vector<int>{3, 9, 300, 1}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(car_access::search_peer_name(ad(c.data), "Key Node"), c.match) << c.what;
  EXPECT_FALSE(car_access::search_peer_name(ordered_json("Key Node"), "Key Node"));
  EXPECT_TRUE(car_access::search_peer_name(ad(name_structure(9, "Schl\xC3\xBC" "ssel")), "Schl\xC3\xBC" "ssel"));
}

TEST(Handover, TimeOffsetIsTwiceTheRoundTripPlusFiveMillisecondsHalvesToEven) {
  struct Case {
    double rtt;
    int64_t offset;
  } cases[] = {{0.012, 29000}, {0.0, 5000}, {0.0045, 14000}, {0.00000025, 5000}, {0.00000075, 5002}};
  for (const auto& c : cases) EXPECT_EQ(car_access::Handover::calculate_time_offset(c.rtt), c.offset) << c.rtt;
}

TEST(ConnectionMonitor, TimeDeltaAndMonitorRole) {
  EXPECT_EQ(car_access::ConnectionMonitor::time_delta(0.012), 17040);
  EXPECT_EQ(car_access::ConnectionMonitor::time_delta(0.0), 0);
  for (auto [role, monitor] : std::vector<std::pair<int, int>>{{8, 1}, {4, 2}, {0, 2}, {5, 2}})
    EXPECT_EQ(car_access::ConnectionMonitor::monitor_role(role), monitor) << role;
}

TEST(ConnectionUpdate, PrintNamesTheUpdateTypeOrItsNumber) {
  testing::internal::CaptureStdout();
  car_access::CarAccessBleDevice::print_update_event(
      ordered_json{{"connection_handle", 3}, {"access_addr", 1234}, {"event_counter", 7}, {"update_type", 1}});
  car_access::CarAccessBleDevice::print_update_event(ordered_json{{"connection_handle", 3}, {"update_type", 9}});
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Received an update event\nConnection Handle: 3\nAccess Address:    1234\n"
                     "Event Counter:     7\nUpdate Type:       CM_CHAN_MAP_UPDATE_EVT\n" + std::string(54, '-')),
            std::string::npos) << out;
  EXPECT_NE(out.find("Update Type:       9\n"), std::string::npos) << out;
}

TEST(ConnectionMonitor, StartPrintReversesTheAddress) {
  testing::internal::CaptureStdout();
  car_access::ConnectionMonitor::print_start_event(
      ordered_json{{"connection_handle", 2}, {"address_type", 1}, {"dev_address", {0x11, 0x22, 0x33, 0x44, 0x55, 0x66}}});
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Start Monitoring\nConnection Handle: 2\nAddress Type:      ADDRTYPE_RANDOM\n"
                     "Device Address:    66:55:44:33:22:11\n"),
            std::string::npos) << out;
}

}  // namespace
