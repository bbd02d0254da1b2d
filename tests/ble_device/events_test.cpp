// The device's event bookkeeping on its own.
#include <gtest/gtest.h>

#include <thread>

#include "ble_device/event_data.hpp"
#include "ble_device/wire/common_wire.hpp"

using ble_device::EventCounter;
using ble_device::EventList;
using ble_device::ordered_json;

// The types alternate between 4 and 5, so the bound is shown to cover the whole list and not each
// type. Of the entries 0 to 50, number 0 goes.
TEST(EventList, DropsTheOldestBeyondItsBound) {
  EventList list(50);
  for (int i = 0; i < 51; ++i) list.add_event(i % 2 ? 5 : 4, ordered_json{{"n", i}});
  EXPECT_EQ(list.size(), 50u);
  EXPECT_EQ(list.entries().front().data_from_event["n"], 1) << "entry 0 was pushed out";
}

// Taking removes one entry and leaves other types in place; when none is left the result is empty.
TEST(EventList, TakesTheOldestEntryOfATypeAndLeavesTheRest) {
  EventList list;
  list.add_event(4, {{"n", 0}});
  list.add_event(5, {{"n", 1}});
  list.add_event(5, {{"n", 2}});
  EXPECT_TRUE(list.is_event_in_list(5));
  EXPECT_EQ(list.get_event_from_list(5)->at("n"), 1);
  EXPECT_EQ(list.get_event_from_list(5)->at("n"), 2);
  EXPECT_FALSE(list.get_event_from_list(5));
  EXPECT_EQ(list.size(), 1u);
  EXPECT_EQ(list.text(), "[\n    {\n        \"event_type\": 4,\n        \"data_from_event\": {\n            \"n\": 0\n        }\n    }\n]");
}

// One thread appends while the other searches and removes. If finding and removing were separate
// steps, an append that pushes out the oldest entry could shift the list between them.
TEST(EventList, FindAndRemoveStaysExactUnderConcurrentAppends) {
  EventList list(50);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) list.add_event(7, {{"n", i}});
  });
  std::vector<int> taken;
  for (int k = 0; k < 2000; ++k)
    if (auto r = list.get_event_from_list(7)) taken.push_back(r->at("n").get<int>());
  // Set before the join, because the writer loops until it sees the flag.
  stop = true;
  writer.join();
  // Gaps are fine, since the bound drops entries. A repeated or smaller number would mean an entry
  // was taken twice or out of order.
  for (size_t i = 1; i < taken.size(); ++i) EXPECT_LT(taken[i - 1], taken[i]) << "each entry taken once, oldest first";
}

// The count covers all five events, but only the last three records stay: 2, 3 and 4.
TEST(EventCounter, CountsPerTypeWithBoundedHistories) {
  EventCounter counter(ble_device::wire::commonEventTypeTable(), 3);
  for (int i = 0; i < 5; ++i) counter.increment_event(33, ordered_json{{"n", i}});
  auto d = counter.get_event(33);
  EXPECT_EQ(d.count, 5u);
  EXPECT_EQ(d.last_data->at("n"), 4);
  ASSERT_EQ(d.event_list_data.size(), 3u);
  EXPECT_EQ(d.event_list_data.front().at("n"), 2);
  EXPECT_EQ(counter.get_event_count(32), 0u);
  // The dictionary also lists types that were never seen, with a count of 0 and a null record.
  auto dict = counter.to_dict();
  EXPECT_EQ(dict.begin().key(), "NWP_COMMON_DEVICE_ADDRESS");
  EXPECT_EQ(korvane::json_text(dict["NWP_COMMON_DEVICE_ADDRESS"]), "{\"count\": 0, \"last_data\": null, \"event_list_data\": []}");
  counter.reset_all();
  EXPECT_EQ(counter.get_event_count(33), 0u);
}

// The exception names the type and the enumeration, so the message is part of what callers can
// rely on.
TEST(EventCounter, RefusesATypeOutsideItsEnumeration) {
  EventCounter counter(ble_device::wire::commonEventTypeTable(), 50);
  try {
    counter.increment_event(18, ordered_json::object());
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Event type 18 is not member in CommonEventType");
  }
}
