// The handover procedure through the device API between simulated boards: a car linked to a key
// exports the link, a candidate takes it over, the car's side is closed; and each failure path.
#include <gtest/gtest.h>

#include "ble_device/ble_device_handover.hpp"
#include "tests/ble_device/linked_boards.hpp"

using namespace korvane::test;
using ble_device::BleDeviceHandover;

namespace {

constexpr int64_t kSnData = 11;
constexpr int64_t kCnStatus = 16;

// The order of the fields matters. Members are built top to bottom, so the simulator and the
// folder exist before the devices opened on them, and `handle` comes last because linking needs
// `key` and `car` open. Destruction runs in reverse, so the devices go before the simulator they
// talk to.
struct HandoverBoards {
  SimProcess sim{{"--boards", "key,car,candidate"}};
  TempDir dir{"korvane-linktest"};
  std::unique_ptr<BleDevice> key = open_device(sim, "key", dir);
  std::unique_ptr<BleDevice> car = open_device(sim, "car", dir);
  std::unique_ptr<BleDevice> candidate = open_device(sim, "candidate", dir);
  int64_t handle = link_to_first_board(*key, *car);

  // The reply carries three characters ahead of its JSON, which the parser would reject. A reply
  // shorter than that makes `substr` throw, which fails the test.
  nlohmann::json board_status(const std::string& board) {
    return nlohmann::json::parse(sim.control(board, "status").substr(3));
  }
  // The serving node's state block for the link.
  ordered_json export_link() {
    car->handover().start_serving_node(handle, 0, 0, 1);
    auto sn = car->wait_for_event(kSnData, 10);
    // This throws because the gtest ASSERT macros only work in functions returning void. An event
    // without a status counts as no answer.
    if (!sn || !sn->contains("status")) throw std::runtime_error("no NWP_HANDOVER_SN_DATA");
    return *sn;
  }
};

}  // namespace

TEST(Handover, TheCandidateTakesTheLinkOverAndTheServingSideCloses) {
  HandoverBoards b;
  ASSERT_TRUE(b.car->has_feature(ble_device::Feature::handover));
  ASSERT_TRUE(b.candidate->has_feature(ble_device::Feature::handover));
  auto sn = b.export_link();
  EXPECT_EQ(sn["event"], kSnData);
  EXPECT_EQ(sn["connection_handle"], b.handle);
  EXPECT_EQ(sn["status"], 0);
  // The array holds one element per byte, so its size must equal the reported length. The payload
  // check further down relies on that same length.
  ASSERT_EQ(sn["data"].size(), sn["data_len"].get<size_t>());
  EXPECT_GT(sn["data_len"].get<size_t>(), 0u);
  EXPECT_EQ(b.car->handover().events_counter().get_event_count(kSnData), 1u);

  b.candidate->handover().start_candidate_node(5000, 0, 6, 30, sn["data"]);
  auto up = link_event(*b.candidate, kLinkEstablished, 10);
  ASSERT_TRUE(up && up->is_object());
  EXPECT_EQ((*up)["status"], 0xFC) << "established by handover";
  EXPECT_EQ((*up)["connection_handle"], b.handle);
  EXPECT_EQ((*up)["dev_address"], ordered_json(kFirstBoardWire)) << "the peer is still the key";
  auto status = b.candidate->wait_for_event(kCnStatus, 10);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (ordered_json{{"event", kCnStatus}, {"connection_handle", b.handle}, {"status", 0}}));

  auto log = received(b.sim, "candidate", 1);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["app"], 4);
  EXPECT_EQ(log[0]["cmd"], 1);
  // Sixteen bytes of fixed fields precede the block, so a block of N bytes gives a payload of 16 +
  // N.
  EXPECT_EQ(hex_length(log[0]["data"]), 16 + sn["data_len"].get<size_t>()) << "the block runs to the end, no length";

  b.car->handover().close_serving_node(0, 0);
  auto down = link_event(*b.car, kLinkTerminated, 10);
  ASSERT_TRUE(down && down->is_object());
  EXPECT_EQ((*down)["connection_handle"], b.handle);
  EXPECT_EQ(b.board_status("car")["links"], 0);
  EXPECT_EQ(b.board_status("candidate")["links"], 1);
  EXPECT_EQ(b.board_status("key")["links"], 1) << "the key kept its link throughout";
  // This looks through the events already gathered, so a termination at any earlier point of the
  // handover would show too.
  EXPECT_FALSE(b.key->all_event_list().is_event_in_list(kLinkTerminated));
}

TEST(Handover, AServingNodeWithoutThatLinkAnswersAFailingStatus) {
  HandoverBoards b;
  // The car holds one link, so a handle five higher names none.
  b.car->handover().start_serving_node(b.handle + 5);
  auto sn = b.car->wait_for_event(kSnData, 10);
  ASSERT_TRUE(sn);
  EXPECT_NE((*sn)["status"], 0);
  EXPECT_EQ((*sn)["data_len"], 0);
  EXPECT_EQ((*sn)["data"], ordered_json::array()) << "an empty block reads as an empty sequence";
}

TEST(Handover, ARefusingCandidateReportsItsStatusAndTheServingNodeKeepsTheLink) {
  HandoverBoards b;
  // The 2 given here is the status the candidate must report below. The link still comes up first
  // with 0xFC and is dropped afterwards.
  ASSERT_EQ(b.sim.control("candidate", "handover refuse 2"), "ok");
  auto sn = b.export_link();
  b.candidate->handover().start_candidate_node(5000, 0, 2, 30, sn["data"]);
  auto up = link_event(*b.candidate, kLinkEstablished, 10);
  ASSERT_TRUE(up);
  EXPECT_EQ((*up)["status"], 0xFC);
  auto status = b.candidate->wait_for_event(kCnStatus, 10);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["status"], 2);
  EXPECT_TRUE(link_event(*b.candidate, kLinkTerminated, 10)) << "the candidate drops what it could not hold";

  b.car->handover().close_serving_node(0, 2);
  // Proving that nothing arrives costs the whole wait, so it is kept to one second.
  EXPECT_FALSE(link_event(*b.car, kLinkTerminated, 1)) << "a failed handover leaves the serving node serving";
  EXPECT_EQ(b.board_status("car")["links"], 1);
}

TEST(Handover, ASilentCandidateNeverAnswers) {
  HandoverBoards b;
  ASSERT_EQ(b.sim.control("candidate", "handover silent on"), "ok");
  auto sn = b.export_link();
  b.candidate->handover().start_candidate_node(5000, 0, 6, 30, sn["data"]);
  EXPECT_FALSE(link_event(*b.candidate, kLinkEstablished, 1.5));
  // No second wait is needed, as the 1.5 seconds above already gave the status time to arrive.
  EXPECT_FALSE(b.candidate->all_event_list().is_event_in_list(kCnStatus));
}

TEST(Handover, ABlockTheCandidateCannotUseIsRefusedWithoutALink) {
  HandoverBoards b;
  auto sn = b.export_link();
  ordered_json altered = sn["data"];
  // Flipping the lowest bit always changes the byte and keeps it within 0 to 255, for example 0x10
  // becomes 0x11. The length stays the same, so only the content is wrong.
  altered[4] = altered[4].get<int>() ^ 0x01;
  struct Case {
    const char* name;
    ordered_json data;
    size_t payload;
  };
  for (const auto& c : {Case{"empty block", ordered_json::array(), 16}, Case{"altered block", altered, 16 + altered.size()}}) {
    b.candidate->handover().start_candidate_node(5000, 0, 6, 30, c.data);
    auto status = b.candidate->wait_for_event(kCnStatus, 10);
    ASSERT_TRUE(status) << c.name;
    EXPECT_NE((*status)["status"], 0) << c.name;
    // Checked once the status is in, since in the accepted and refused handovers above the link
    // event is awaited before the status.
    EXPECT_FALSE(b.candidate->all_event_list().is_event_in_list(kLinkEstablished)) << c.name;
    EXPECT_EQ(hex_length(received(b.sim, "candidate", 1)[0]["data"]), c.payload) << c.name;
  }
}

TEST(Handover, ArgumentsThatDoNotFitTheirFieldsAreRefusedBeforeSending) {
  HandoverBoards b;
  auto& h = b.car->handover();
  EXPECT_THROW(h.start_candidate_node(-1), tesk::BuildError);
  // 4294967296 is one more than 32 bits can hold. The cast is needed because shifting a 32-bit int
  // by 32 is undefined.
  EXPECT_THROW(h.start_candidate_node(int64_t(1) << 32), tesk::BuildError);
  // 256 is the first value that does not fit a byte.
  EXPECT_THROW(h.start_candidate_node(0, 0, 6, 30, ordered_json::array({1, 256})), tesk::BuildError);
  EXPECT_THROW(h.start_serving_node(0x10000), tesk::BuildError);
  EXPECT_THROW(h.close_serving_node(0, -2), tesk::BuildError);
  // A command that is sent afterwards is the only one the board sees; with no export in
  // progress the board refuses it with a command status event.
  h.close_serving_node(0, 7);
  // The event shows that the board has handled the close, so the log read next contains it.
  ASSERT_TRUE(b.car->wait_for_event(kCommandStatus, 10));
  auto log = received(b.sim, "car", 2);
  // Had one of the refused calls been sent, it would stand just before the close and push the
  // connect out of these two entries.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["app"], 0) << "before the close only the connect of the set-up: " << log;
  EXPECT_EQ(log[0]["cmd"], 2);
  EXPECT_EQ(log[1]["app"], 4);
  // Both fields are little-endian: 00:00 is the handle and 07:00:00:00 is status 7.
  EXPECT_EQ(log[1]["data"], "00:00:07:00:00:00") << "handle 0, then the 32-bit status";
}

TEST(Handover, ABoardAskedToTakeOverItsOwnLinkRefusesAndKeepsIt) {
  HandoverBoards b;
  auto sn = b.export_link();
  b.car->handover().start_candidate_node(5000, 0, 6, 30, sn["data"]);
  auto status = b.car->wait_for_event(kCnStatus, 10);
  ASSERT_TRUE(status);
  EXPECT_NE((*status)["status"], 0);
  // A count of 1 rules out both a lost link and a second one made from the block.
  EXPECT_EQ(b.board_status("car")["links"], 1);
  EXPECT_EQ(b.board_status("key")["links"], 1);
}
