// One read's messages classified on the relay's thread and a helper thread together: every
// message gets the kind it gets alone, in its place, whichever thread read it and whoever else
// classifies at the same time.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "ble_device/wire/key_rule.hpp"
#include "common/key_material.hpp"
#include "tests/wsp/key_event.hpp"
#include "wsp/batch_classifier.hpp"

namespace korvane::wsp {
namespace {

using Kind = BackendMessageKind;
using test::key_event_type;
// What a place holds before it is classified: no kind at all.
constexpr auto UNSET = static_cast<Kind>(99);

struct Case {
  std::string text;
  bool binary;
  Kind kind;
};

std::vector<Case> cases() {
  ble_device::wire::install_key_rule();
  const std::string key = std::to_string(key_event_type());
  return {
      {R"({"message": {"payload": {"event_type": 18, "rssi": -57}}})", false, Kind::cm_report},
      {R"({"message": {"payload": {"event_type": 5, "data": "01:02"}}})", false, Kind::other},
      {R"({"message": {"payload": {"event_type": )" + key + "}}}", false, Kind::key_event},
      {R"({"message": {"payload": {"raw_payload": "0102"}}})", false, Kind::key_event},
      {R"({"message": {"payload": {"event_type": 18}})", false, Kind::not_json},
      {"not json at all", false, Kind::not_json},
      {"\"\xff\"", true, Kind::not_utf8},
      {R"({"message": {"payload": {"event_type": 1.8e1}}})", true, Kind::cm_report},
      {R"({"message": {"payload": {"event_type": 18}}, "n": 123456789012345678901234567890})", false, Kind::cm_report},
      {"[]", false, Kind::other},
  };
}

// A batch of `size` messages cycling through the cases, each with the kind it must get.
struct Batch {
  std::vector<std::string> texts;
  std::vector<web::WsMessage> messages;
  std::vector<Kind> expected;

  explicit Batch(std::size_t size, std::size_t shift = 0) {
    const auto table = cases();
    for (std::size_t i = 0; i < size; ++i) {
      const auto& c = table[(i * 7 + shift) % table.size()];
      // Texts of their own, so that every message lies elsewhere, as in a read buffer.
      texts.push_back(c.text + std::string(web::WS_MESSAGE_PADDING, ' '));
      expected.push_back(c.kind);
    }
    for (std::size_t i = 0; i < size; ++i)
      messages.push_back({std::string_view(texts[i]).substr(0, texts[i].size() - web::WS_MESSAGE_PADDING), table[(i * 7 + shift) % table.size()].binary});
  }
};

TEST(BatchClassifier, EveryMessageGetsItsOwnKindInItsPlace) {
  // Below, at and far above the size from which the helper takes part.
  for (std::size_t size : {0u, 1u, 31u, 32u, 33u, 257u, 4096u}) {
    for (auto sharing : {Sharing::always, Sharing::with_cores_to_spare}) {
      Batch batch(size);
      std::vector<Kind> kinds(size, UNSET);
      classify_batch(batch.messages, kinds.data(), sharing);
      EXPECT_EQ(kinds, batch.expected) << size << " messages";
    }
  }
}

TEST(BatchClassifier, CallersOnSeveralThreadsAtOnce) {
  // One caller's batch is shared with the helper at a time; the others work alone meanwhile.
  std::vector<std::thread> callers;
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([t, &wrong] {
      Batch batch(500, static_cast<std::size_t>(t));
      std::vector<Kind> kinds(batch.messages.size(), UNSET);
      for (int round = 0; round < 200; ++round) {
        std::fill(kinds.begin(), kinds.end(), UNSET);
        classify_batch(batch.messages, kinds.data(), Sharing::always);
        if (kinds != batch.expected) ++wrong[static_cast<std::size_t>(t)];
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace korvane::wsp
