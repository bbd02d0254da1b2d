#include "ble_device/ble_device_l2cap.hpp"

namespace ble_device {

using wire::L2CAPCommands;
using wire::L2CAPEventType;

BleDeviceL2CAP::BleDeviceL2CAP(std::shared_ptr<spdlog::logger> logger, BleDevice* ble_device, bool sync_command,
                               size_t max_event_list_size)
    : BleDeviceBasic(std::move(logger), wire::l2capEventTypeTable(), max_event_list_size) {
  ble_device_ = ble_device;
  sync_command_ = sync_command;
  app_specifier_ = AppSpecifier::APP_SPECIFIER_L2CAP;
}

void BleDeviceL2CAP::open_psm(int64_t psm) {
  send_command(static_cast<uint8_t>(L2CAPCommands::L2CAP_CMD_CREATE_PSM), &wire::createPsmCmdLayout(),
               ordered_json{{"psm", psm}});
}

void BleDeviceL2CAP::close_psm(int64_t psm) {
  send_command(static_cast<uint8_t>(L2CAPCommands::L2CAP_CMD_CLOSE_PSM), &wire::closePsmCmdLayout(),
               ordered_json{{"psm_num", psm}});
}

void BleDeviceL2CAP::connect_request(int64_t conn_handle, int64_t psm, int64_t peer_psm) {
  send_command(static_cast<uint8_t>(L2CAPCommands::L2CAP_CMD_CONNECT_REQ), &wire::l2capConnectReqCmdLayout(),
               ordered_json{{"conn_handle", conn_handle}, {"psm", psm}, {"peer_psm", peer_psm}});
}

void BleDeviceL2CAP::send_data(int64_t conn_handle, int64_t channel_id, const std::vector<uint8_t>& data) {
  ordered_json payload = ordered_json::array();
  for (uint8_t b : data) payload.push_back(b);
  send_command(static_cast<uint8_t>(L2CAPCommands::L2CAP_CMD_SEND_SDU), &wire::sendSduCmdLayout(),
               ordered_json{{"conn_handle", conn_handle},
                            {"CID", channel_id},
                            {"data_len", static_cast<int64_t>(data.size())},
                            {"payload", payload}});
}

std::vector<ordered_json> BleDeviceL2CAP::history() const {
  std::lock_guard lock(mutex_);
  return {history_.begin(), history_.end()};
}

std::optional<ordered_json> BleDeviceL2CAP::last_record() const {
  std::lock_guard lock(mutex_);
  return last_record_;
}

ordered_json BleDeviceL2CAP::message_parser(const tesk::TESKMessage& msg) {
  const tesk::Layout* layout = nullptr;
  switch (static_cast<L2CAPEventType>(nwp_event_type(msg).value_or(0))) {
    case L2CAPEventType::NWP_L2CAP_DATA_RECEIVED: layout = &wire::l2capDataReceivedLayout(); break;
    case L2CAPEventType::NWP_L2CAP_CHANNEL_ESTABLISHED: layout = &wire::l2capChannelEstablishedLayout(); break;
    case L2CAPEventType::NWP_L2CAP_CHANNEL_TERMINATED: layout = &wire::l2capChannelTerminatedLayout(); break;
    case L2CAPEventType::NWP_L2CAP_OUT_OF_CREDIT: layout = &wire::l2capOutOfCreditLayout(); break;
  }
  ordered_json record = layout ? count_structured(*layout, msg) : count_unstructured(msg);
  std::lock_guard lock(mutex_);
  last_record_ = record;
  history_.push_back(record);
  if (history_.size() > kMaxHistory) history_.pop_front();
  return record;
}

}  // namespace ble_device
