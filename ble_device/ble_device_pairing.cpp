#include "ble_device/ble_device_pairing.hpp"

#include <fmt/format.h>

#include "ble_device/ble_device.hpp"

namespace ble_device {

namespace {

ordered_json byte_array(std::span<const uint8_t> b) { return ordered_json(std::vector<uint8_t>(b.begin(), b.end())); }

uint8_t code(PairingCommands c) { return static_cast<uint8_t>(c); }

}  // namespace

ordered_json Bond::values() const {
  return ordered_json{{"peer_address", byte_array(peer_address)},
                      {"peer_address_type", peer_address_type},
                      {"state_flags", state_flags},
                      {"local_ltk", byte_array(local_ltk)},
                      {"local_div", local_div},
                      {"local_rand", byte_array(local_rand)},
                      {"local_key_size", local_key_size},
                      {"peer_ltk", byte_array(peer_ltk)},
                      {"peer_div", peer_div},
                      {"peer_rand", byte_array(peer_rand)},
                      {"peer_key_size", peer_key_size},
                      {"irk", byte_array(irk)},
                      {"srk", byte_array(srk)},
                      {"sign_count", sign_count},
                      {"char_cfg", byte_array(char_cfg)}};
}

BleDevicePairing::BleDevicePairing(std::shared_ptr<spdlog::logger> logger, BleDevice* ble_device, bool sync_command,
                                   size_t max_event_list_size)
    : BleDeviceBasic(std::move(logger), wire::pairingEventTypeTable(), max_event_list_size) {
  ble_device_ = ble_device;
  sync_command_ = sync_command;
  app_specifier_ = AppSpecifier::APP_SPECIFIER_PAIRING;
}

void BleDevicePairing::get_max_num_char_cfg() {
  send_command(code(PairingCommands::PAIRING_CMD_GET_MAX_NUM_CHAR_CFG), nullptr, std::nullopt);
}

void BleDevicePairing::read_bond_from_nv(BondReadTypes mode, std::span<const uint8_t> peer_address,
                                         int64_t peer_address_type) {
  send_command(code(PairingCommands::PAIRING_CMD_READ_BOND), &wire::readBondCmdLayout(),
               ordered_json{{"mode", static_cast<uint8_t>(mode)},
                            {"peer_address", byte_array(peer_address)},
                            {"peer_address_type", peer_address_type}});
}

void BleDevicePairing::write_bond_to_nv(const Bond& bond) { write_bond_to_nv(bond.values()); }

void BleDevicePairing::write_bond_to_nv(const ordered_json& bond) {
  ordered_json values = bond;
  if (values.is_object() && !values.contains("sign_count")) values["sign_count"] = 0;
  // Sized by the count known now; a char_cfg of another length is refused before sending.
  send_command(code(PairingCommands::PAIRING_CMD_WRITE_BOND), &wire::bondRecordLayout(max_num_char_cfg()), values);
}

void BleDevicePairing::set_oob_enable(int64_t conn_handle, int64_t oob_enable) {
  send_command(code(PairingCommands::PAIRING_CMD_SET_OOB_ENABLE), &wire::setOobEnableCmdLayout(),
               ordered_json{{"conn_handle", conn_handle}, {"oob_enable", oob_enable}});
}

void BleDevicePairing::set_remote_oob_data(int64_t conn_handle, std::optional<tesk::Bytes> oob_confirm,
                                           std::optional<tesk::Bytes> oob_random) {
  const tesk::Bytes zeros(wire::kOobValueSize, 0);
  send_command(code(PairingCommands::PAIRING_CMD_SET_REMOTE_OOB_DATA), &wire::setRemoteOobDataCmdLayout(),
               ordered_json{{"conn_handle", conn_handle},
                            {"oob_confirm", byte_array(oob_confirm.value_or(zeros))},
                            {"oob_random", byte_array(oob_random.value_or(zeros))}});
}

void BleDevicePairing::get_local_oob_data(int64_t conn_handle) {
  send_command(code(PairingCommands::PAIRING_CMD_GET_LOCAL_OOB_DATA), &wire::getLocalOobDataCmdLayout(),
               ordered_json{{"conn_handle", conn_handle}});
}

std::vector<ordered_json> BleDevicePairing::pairing_history() const {
  std::lock_guard lock(history_mutex_);
  return {history_.begin(), history_.end()};
}

std::optional<ordered_json> BleDevicePairing::last_pairing_record() const {
  std::lock_guard lock(history_mutex_);
  if (history_.empty()) return std::nullopt;
  return history_.back();
}

void BleDevicePairing::remember(const ordered_json& record) {
  std::lock_guard lock(history_mutex_);
  history_.push_back(record);
  if (history_.size() > kMaxHistory) history_.pop_front();
}

ordered_json BleDevicePairing::unknown(const tesk::TESKMessage& msg, size_t wanted) {
  const auto type = nwp_event_type(msg).value_or(0);
  // Names the sizes only: the bytes may hold keys.
  if (logger_)
    logger_->warn("Pairing event {} of {} bytes is shorter than its layout of {} bytes (max_num_char_cfg {}); kept as an "
                     "unknown event",
                     type, msg.data.size(), wanted, max_num_char_cfg());
  ordered_json record = nwp_data_text(msg);
  ble_device_->unknown_event_list().add_event(type, record, parsing_seq_);
  return record;
}

ordered_json BleDevicePairing::message_parser(const tesk::TESKMessage& msg) {
  const auto type = nwp_event_type(msg).value_or(0);
  const tesk::Layout* layout = nullptr;
  bool in_history = true;
  switch (static_cast<PairingEventType>(type)) {
    case PairingEventType::NWP_PAIRING_STATE_COMPLETE:
    case PairingEventType::NWP_PAIRING_STATE_ENCRYPTED:
    case PairingEventType::NWP_PAIRING_STATE_BOND_SAVED: layout = &wire::pairingStateLayout(); break;
    case PairingEventType::NWP_PAIRING_MAX_NUM_CHAR_CFG:
      layout = &wire::maxNumCharCfgLayout();
      in_history = false;
      break;
    case PairingEventType::NWP_PAIRING_READ_BOND: layout = &wire::readBondEventLayout(max_num_char_cfg()); break;
    case PairingEventType::NWP_PAIRING_GET_LOCAL_OOB_DATA: layout = &wire::localOobDataLayout(); break;
    case PairingEventType::NWP_PAIRING_STATE_STARTED:
    case PairingEventType::NWP_PAIRING_WRITE_BOND: break;
  }
  if (!layout) return count_unstructured(msg);
  auto record = parse_struct(*layout, msg);
  if (!record) return unknown(msg, layout->fixed_size());
  if (type == static_cast<uint16_t>(PairingEventType::NWP_PAIRING_MAX_NUM_CHAR_CFG))
    max_num_char_cfg_ = (*record)["max_num_char_cfg"].get<size_t>();
  if (in_history) remember(*record);
  count(type, *record);
  return *record;
}

}  // namespace ble_device
