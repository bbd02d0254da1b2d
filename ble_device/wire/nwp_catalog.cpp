#include "ble_device/wire/nwp_catalog.hpp"

#include <map>
#include <stdexcept>
#include <string>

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
namespace {

using Layouts = std::map<std::string_view, const tesk::Layout*>;
struct Sized {
  std::string_view name;
  const tesk::Layout& (*layout)(size_t n);
  size_t step;
};

// Every member of `table` in its order, each with the layout named for it; a name that is not a
// member is a mistake in the table below and stops the program at once.
std::vector<NwpMessage> messages(const tesk::EnumTable& table, const Layouts& layouts, std::initializer_list<Sized> sized = {}) {
  for (const auto& [name, layout] : layouts)
    if (!table.value_of(name)) throw std::logic_error("NWP catalog: " + std::string(name) + " is not in " + std::string(table.name()));
  for (const auto& s : sized)
    if (!table.value_of(s.name)) throw std::logic_error("NWP catalog: " + std::string(s.name) + " is not in " + std::string(table.name()));
  std::vector<NwpMessage> out;
  for (const auto& m : table.members()) {
    NwpMessage message;
    message.code = static_cast<uint16_t>(m.value);
    message.name = m.name;
    if (auto it = layouts.find(m.name); it != layouts.end()) message.layout = it->second;
    for (const auto& s : sized)
      if (s.name == m.name) {
        message.sized = s.layout;
        message.step = s.step;
        message.layout = &s.layout(0);
      }
    out.push_back(message);
  }
  return out;
}

std::vector<NwpFeature> make_catalog() {
  using A = AppSpecifier;
  std::vector<NwpFeature> c;
  c.push_back({A::APP_SPECIFIER_CENTRAL, "central", &centralCommandsTable(), &centralEventTypeTable(),
               messages(centralCommandsTable(), {{"CENTRAL_CMD_SCAN_START", &scanStartCmdLayout()},
                                                 {"CENTRAL_CMD_CONNECT", &connectCmdLayout()}}),
               messages(centralEventTypeTable(), {{"NWP_SCAN_DISABLED", &scanDisabledLayout()},
                                                  {"NWP_ADV_REPORT", &advReportLayout()}})});
  c.push_back({A::APP_SPECIFIER_PERIPHERAL, "peripheral", &peripheralCommandsTable(), &peripheralEventTypeTable(),
               messages(peripheralCommandsTable(), {{"PERI_CMD_ADVERTISE_START", &advertiseStartCmdLayout()},
                                                    {"PERI_CMD_ADVERTISE_STOP", &advertiseStopCmdLayout()}}),
               messages(peripheralEventTypeTable(), {})});
  c.push_back({A::APP_SPECIFIER_CONNECTION, "connection", &connectionCommandsTable(), &connectionEventTypeTable(),
               messages(connectionCommandsTable(), {{"CONNECTION_CMD_REGISTER_CONN_EVENT", &registerConnEventCmdLayout()},
                                                    {"CONNECTION_CMD_SET_PHY", &setPhyCmdLayout()},
                                                    {"CONNECTION_CMD_TERMINATE_LINK", &terminateLinkCmdLayout()}}),
               messages(connectionEventTypeTable(), {{"NWP_LINK_ESTABLISHED_EVENT", &linkEstablishedLayout()},
                                                     {"NWP_LINK_TERMINATED_EVENT", &linkTerminatedLayout()},
                                                     {"NWP_CONN_NOTI_CONN_EVENT", &connEventReportLayout()}})});
  c.push_back({A::APP_SPECIFIER_HANDOVER, "handover", &handoverCommandsTable(), &handoverEventTypeTable(),
               messages(handoverCommandsTable(), {{"HANDOVER_CMD_START_SN", &handoverStartSnCmdLayout()},
                                                  {"HANDOVER_CMD_START_CN", &handoverStartCnCmdLayout()},
                                                  {"HANDOVER_CMD_CLOSE_SN", &handoverCloseSnCmdLayout()}}),
               messages(handoverEventTypeTable(), {{"NWP_HANDOVER_SN_DATA", &handoverSnDataLayout()},
                                                   {"NWP_HANDOVER_CN_STATUS", &handoverCnStatusLayout()}})});
  c.push_back({A::APP_SPECIFIER_PAIRING, "pairing", &pairingCommandsTable(), &pairingEventTypeTable(),
               messages(pairingCommandsTable(),
                        {{"PAIRING_CMD_READ_BOND", &readBondCmdLayout()},
                         {"PAIRING_CMD_SET_OOB_ENABLE", &setOobEnableCmdLayout()},
                         {"PAIRING_CMD_SET_REMOTE_OOB_DATA", &setRemoteOobDataCmdLayout()},
                         {"PAIRING_CMD_GET_LOCAL_OOB_DATA", &getLocalOobDataCmdLayout()}},
                        {{"PAIRING_CMD_WRITE_BOND", &bondRecordLayout, kBytesPerCharCfg}}),
               messages(pairingEventTypeTable(),
                        {{"NWP_PAIRING_STATE_COMPLETE", &pairingStateLayout()},
                         {"NWP_PAIRING_STATE_ENCRYPTED", &pairingStateLayout()},
                         {"NWP_PAIRING_STATE_BOND_SAVED", &pairingStateLayout()},
                         {"NWP_PAIRING_MAX_NUM_CHAR_CFG", &maxNumCharCfgLayout()},
                         {"NWP_PAIRING_GET_LOCAL_OOB_DATA", &localOobDataLayout()}},
                        {{"NWP_PAIRING_READ_BOND", &readBondEventLayout, kBytesPerCharCfg}})});
  Layouts cs_events;
  for (const auto& m : csEventTypeTable().members())
    if (const auto* layout = csEventLayout(static_cast<uint16_t>(m.value))) cs_events[m.name] = layout;
  c.push_back({A::APP_SPECIFIER_CS, "cs", &csCommandsTable(), &csEventTypeTable(),
               messages(csCommandsTable(), {{"CS_CMD_READ_REMOTE_CAP", &csConnHandleCmdLayout()},
                                            {"CS_CMD_CREATE_CONFIG", &csCreateConfigCmdLayout()},
                                            {"CS_CMD_SECURITY_ENABLE", &csConnHandleCmdLayout()},
                                            {"CS_CMD_SET_DEFAULT_SETTINGS", &csSetDefaultSettingsCmdLayout()},
                                            {"CS_CMD_READ_FAE_TABLE", &csConnHandleCmdLayout()},
                                            {"CS_CMD_WRITE_FAE_TABLE", &csWriteFaeTableCmdLayout()},
                                            {"CS_CMD_REMOVE_CONFIG", &csRemoveConfigCmdLayout()},
                                            {"CS_CMD_SET_CHNL_CLASS", &csSetChnlClassCmdLayout()},
                                            {"CS_CMD_SET_PROCEDURE_PARAMS", &csSetProcedureParamsCmdLayout()},
                                            {"CS_CMD_PROCEDURE_ENABLE", &csProcedureEnableCmdLayout()},
                                            {"CS_CMD_SET_DEFAULT_ANT", &csSetDefaultAntCmdLayout()}}),
               messages(csEventTypeTable(), cs_events)});
  c.push_back({A::APP_SPECIFIER_L2CAP, "l2cap", &l2capCommandsTable(), &l2capEventTypeTable(),
               messages(l2capCommandsTable(), {{"L2CAP_CMD_CREATE_PSM", &createPsmCmdLayout()},
                                               {"L2CAP_CMD_CLOSE_PSM", &closePsmCmdLayout()},
                                               {"L2CAP_CMD_CONNECT_REQ", &l2capConnectReqCmdLayout()},
                                               {"L2CAP_CMD_SEND_SDU", &sendSduCmdLayout()}}),
               messages(l2capEventTypeTable(), {{"NWP_L2CAP_DATA_RECEIVED", &l2capDataReceivedLayout()},
                                                {"NWP_L2CAP_CHANNEL_ESTABLISHED", &l2capChannelEstablishedLayout()},
                                                {"NWP_L2CAP_CHANNEL_TERMINATED", &l2capChannelTerminatedLayout()},
                                                {"NWP_L2CAP_OUT_OF_CREDIT", &l2capOutOfCreditLayout()}})});
  c.push_back({A::APP_SPECIFIER_COMMON, "common", &commonCommandsTable(), &commonEventTypeTable(),
               messages(commonCommandsTable(), {}),
               messages(commonEventTypeTable(), {{"NWP_COMMON_DEVICE_ADDRESS", &commonDeviceAddressLayout()},
                                                 {"NWP_COMMON_COMMAND_STATUS_EVENT", &commonCommandStatusLayout()},
                                                 {"NWP_COMMON_HCI_COMPLETE_EVENT", &commonHciCompleteLayout()},
                                                 {"NWP_COMMON_HCI_LE_EVENT", &commonHciLeLayout()}})});
  c.push_back({A::APP_SPECIFIER_CM, "cm", &cmCommandsTable(), &cmEventTypeTable(),
               messages(cmCommandsTable(), {{"CM_CMD_START_SERVING", &cmConnHandleCmdLayout()},
                                            {"CM_CMD_START_MONITORING", &cmStartMonitoringCmdLayout()},
                                            {"CM_CMD_STOP_MONITORING", &cmConnHandleCmdLayout()},
                                            {"CM_CMD_UPDATE_CONN", &cmUpdateConnCmdLayout()}}),
               messages(cmEventTypeTable(), {{"NWP_CM_SERVING_DATA", &cmServingDataLayout()},
                                             {"NWP_CM_REPORT", &cmReportLayout()},
                                             {"NWP_CM_START", &cmStartLayout()},
                                             {"NWP_CM_STOP", &cmStopLayout()},
                                             {"NWP_CM_CONN_UPDATE_EVENT", &cmConnUpdateLayout()}})});
  c.push_back({A::APP_SPECIFIER_GATT, "gatt", &gattCommandsTable(), &gattEventTypeTable(),
               messages(gattCommandsTable(), {{"GATT_CMD_MTU_EXCHANGE", &mtuExchangeCmdLayout()}}),
               messages(gattEventTypeTable(), {{"NWP_GATT_MTU_UPDATED_EVENT", &mtuUpdatedLayout()}})});
  c.push_back({A::APP_SPECIFIER_CA_SERVER, "ca_server", &caServerCommandsTable(), &caServerEventTypeTable(),
               messages(caServerCommandsTable(), {{"CA_SERVER_CMD_SEND_INDICATION", &sendIndicationCmdLayout()}}),
               messages(caServerEventTypeTable(), {{"NWP_CA_SERVER_CCC_UPDATE", &cccUpdateLayout()},
                                                   {"NWP_CA_SERVER_INDICATION_CNF", &indicationCnfLayout()},
                                                   {"NWP_CA_SERVER_LONG_WRITE_DONE", &longWriteDoneLayout()}})});
  c.push_back({A::APP_SPECIFIER_RREQ, "rreq", &rreqCommandsTable(), &rreqEventTypeTable(),
               messages(rreqCommandsTable(), {{"RREQ_CMD_ENABLE", &rreqEnableCmdLayout()},
                                              {"RREQ_CMD_DISABLE", &rreqDisableCmdLayout()},
                                              {"RREQ_CMD_GET_RANGING_DATA", &rreqGetRangingDataCmdLayout()}}),
               messages(rreqEventTypeTable(), {{"NWP_RREQ_DATA_READY", &rreqDataReadyLayout()},
                                               {"NWP_RREQ_STATUS", &rreqStatusLayout()}})});
  return c;
}

}  // namespace

const std::vector<NwpFeature>& nwp_catalog() {
  static const std::vector<NwpFeature> catalog = make_catalog();
  return catalog;
}

const tesk::Layout& sized_layout(const NwpMessage& message, size_t size) {
  const size_t base = message.sized(0).fixed_size();
  const size_t n = size > base && message.step ? std::min((size - base) / message.step, kMaxSizedCount) : 0;
  return message.sized(n);
}

NwpFound find_nwp_command(uint8_t app_specifier, uint8_t cmd, std::span<const uint8_t> data) {
  for (const auto& f : nwp_catalog()) {
    if (static_cast<uint8_t>(f.app) != app_specifier) continue;
    for (const auto& m : f.command_messages)
      if (m.code == cmd) return {&f, &m, m.sized ? &sized_layout(m, data.size()) : m.layout};
    return {&f, nullptr, nullptr};
  }
  return {};
}

NwpFound find_nwp_event(std::span<const uint8_t> payload) {
  if (payload.size() < 2) return {};
  const uint16_t type = static_cast<uint16_t>(payload[0] | (payload[1] << 8));
  NwpFound first;
  for (const auto& f : nwp_catalog())
    for (const auto& m : f.event_messages) {
      if (m.code != type) continue;
      if (m.layout) return {&f, &m, m.sized ? &sized_layout(m, payload.size()) : m.layout};
      if (!first.message) first = {&f, &m, nullptr};
    }
  return first;
}

}  // namespace ble_device::wire
