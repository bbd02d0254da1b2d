#include "tools/boardsim/connection_feature.hpp"

#include "ble_device/wire/connection_wire.hpp"
#include "rtls/rtls_subsystem.hpp"
#include "tools/boardsim/l2cap_feature.hpp"

namespace boardsim {

using namespace ble_device::wire;

namespace {
// Supervision timeout in 10 ms units, as a typical board firmware sets it.
constexpr uint16_t kSupervisionTimeout = 500;
}  // namespace

uint8_t ConnectionFeature::handle(uint8_t cmd, std::span<const uint8_t> data) {
  switch (static_cast<ConnectionCommands>(cmd)) {
    case ConnectionCommands::CONNECTION_CMD_REGISTER_CONN_EVENT: {
      auto r = registerConnEventCmdLayout().decode(data);
      if (!r.ok()) return kInvalidParameters;
      Registration reg{r.record["connection_handle"].get<uint16_t>(), r.record["event_type"].get<uint8_t>(),
                       r.record["report_frequency"].get<uint8_t>()};
      if (reg.frequency == 0) reg.frequency = 1;
      registration_ = reg;
      schedule_reports();
      return kAccepted;
    }
    case ConnectionCommands::CONNECTION_CMD_UNREGISTER_CONN_EVENT:
      registration_.reset();
      if (report_timer_) board_.cancel(*report_timer_), report_timer_.reset();
      return kAccepted;
    case ConnectionCommands::CONNECTION_CMD_SET_PHY: {
      auto r = setPhyCmdLayout().decode(data);
      if (!r.ok()) return kInvalidParameters;
      const uint16_t h = r.record["connection_handle"].get<uint16_t>();
      const uint8_t phy = r.record["tx_phy"].get<uint8_t>();
      if (phy != 1 && phy != 2 && phy != 4) return kInvalidParameters;
      return board_.radio().set_phy(h, &board_, phy) ? kAccepted : kUnknownConnection;
    }
    case ConnectionCommands::CONNECTION_CMD_TERMINATE_LINK: {
      auto r = terminateLinkCmdLayout().decode(data);
      if (!r.ok()) return kInvalidParameters;
      return board_.radio().terminate(r.record["connection_handle"].get<uint16_t>(), &board_) ? kAccepted
                                                                                              : kUnknownConnection;
    }
  }
  return kUnknownCommand;
}

void ConnectionFeature::link_up(const Link& link, bool as_central, const tesk::Bytes& peer_address,
                                uint8_t peer_address_type, uint8_t status) {
  links_[link.handle] = LinkState{as_central, peer_address, link.phy, link.interval};
  if (link.rtls && as_central) {
    board_.send_definition(rtls::rtlsDefinition(), "ConnRsp", {{"connHandle", link.handle}, {"status", "RTLS_SUCCESS"}});
    if (board_.config().has(capability_value_of("RTLS_COORDINATOR"))) send_conn_params(link.handle);
  } else {
    board_.send_event(linkEstablishedLayout(),
                      {{"event", static_cast<uint16_t>(ConnectionEventType::NWP_LINK_ESTABLISHED_EVENT)},
                       {"status", status},
                       {"opcode", 0},
                       {"address_type", peer_address_type},
                       {"dev_address", peer_address},
                       {"connection_handle", link.handle},
                       {"connection_role", static_cast<uint8_t>(as_central ? ConnectionRoleType::CENTRAL_ROLE
                                                                           : ConnectionRoleType::PERIPHERAL_ROLE)},
                       {"connection_interval", link.interval},
                       {"connection_latency", 0},
                       {"connection_timeout", kSupervisionTimeout},
                       {"clock_accuracy", 0}});
  }
  schedule_reports();
}

void ConnectionFeature::link_down(uint16_t handle, uint8_t reason, bool rtls) {
  if (!links_.erase(handle)) return;
  if (auto* l2cap = dynamic_cast<L2capFeature*>(board_.feature(AppSpecifier::APP_SPECIFIER_L2CAP)))
    l2cap->link_closed(handle);
  if (rtls) {
    board_.send_definition(rtls::rtlsDefinition(), "ConnRsp", {{"connHandle", handle}, {"status", "RTLS_LINK_TERMINATED"}});
    return;
  }
  board_.send_event(linkTerminatedLayout(), {{"event", static_cast<uint16_t>(ConnectionEventType::NWP_LINK_TERMINATED_EVENT)},
                                             {"status", 0},
                                             {"opcode", 0},
                                             {"connection_handle", handle},
                                             {"reason", reason}});
}

void ConnectionFeature::phy_changed(uint16_t handle, uint8_t phy) {
  auto it = links_.find(handle);
  if (it == links_.end()) return;
  it->second.phy = phy;
  it->second.phy_update_pending = true;
}

void ConnectionFeature::send_conn_params(uint16_t handle) {
  auto it = links_.find(handle);
  if (it == links_.end()) return;
  board_.send_definition(rtls::rtlsDefinition(), "ConnParamsRsp",
                         {{"connHandle", handle},
                          {"accessAddress", 0x8E89BED6u ^ (uint32_t(handle) << 8) ^ 0x5A5A00u},
                          {"connRole", it->second.central ? 0 : 1},
                          {"connInterval", it->second.interval},
                          {"hopValue", 7},
                          {"mSCA", 50},
                          {"currChan", it->second.event_counter * 7 % 37},
                          {"chanMap", {0xFF, 0xFF, 0xFF, 0xFF, 0x1F}},
                          {"crcInit", 0x555555},
                          {"peerAddr", tesk::nice_bytes(tesk::reverse_bytes(it->second.peer_address))}});
}

void ConnectionFeature::schedule_reports() {
  if (report_timer_) board_.cancel(*report_timer_), report_timer_.reset();
  if (!registration_ || links_.empty()) return;
  // One report every `frequency` connection events; the interval counts in 1.25 ms units.
  const auto interval_us = int64_t(links_.begin()->second.interval) * 1250;
  report_timer_ = board_.after(std::chrono::microseconds(interval_us * registration_->frequency), [this] {
    report_timer_.reset();
    report();
    schedule_reports();
  });
}

void ConnectionFeature::report() {
  if (!registration_) return;
  const auto now_us = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count());
  for (auto& [handle, link] : links_) {
    if (registration_->handle != kAllConnections && registration_->handle != handle) continue;
    link.event_counter = static_cast<uint16_t>(link.event_counter + registration_->frequency);
    link.packets += registration_->frequency;
    const bool phy_update = link.phy_update_pending;
    link.phy_update_pending = false;
    const uint8_t wanted = registration_->event_type;
    uint8_t type = phy_update ? 2 : 1;
    if (wanted != 255 && wanted != type) {
      if (wanted == 1) type = 1;  // established-only registrations still report every event
      else continue;
    }
    board_.send_event(connEventReportLayout(),
                      {{"event", static_cast<uint16_t>(ConnectionEventType::NWP_CONN_NOTI_CONN_EVENT)},
                       {"status", 0},
                       {"connection_handle", handle},
                       {"channel", link.event_counter * 7 % 37},
                       {"phy", link.phy},
                       {"last_rssi", board_.rssi()},
                       {"packets", link.packets & 0xFFFF},
                       {"errors", 0},
                       {"next_task_type", link.central ? 128 : 64},
                       {"next_task_time", link.interval * 1250},
                       {"event_counter", link.event_counter},
                       {"time_stamp", now_us},
                       {"event_type", type}});
  }
}

void ConnectionFeature::reset() {
  links_.clear();
  registration_.reset();
  if (report_timer_) board_.cancel(*report_timer_), report_timer_.reset();
}

}  // namespace boardsim
