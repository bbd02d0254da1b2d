#pragma once
// The board's command subsystems: RTLS (25), which also tunnels the BLE stack's NWP commands and
// events, and UTIL (7), which reports hardware asserts.
#include <string>
#include <vector>

#include "tesk/lorimrequest.hpp"
#include "tesk/teskparser.hpp"

namespace rtls {

using tesk::EnumTable;
using tesk::ordered_json;
using tesk::Values;

inline constexpr uint8_t kRtlsSubsystem = 25;
inline constexpr uint8_t kUtilSubsystem = 7;

// RTLS command numbers used by code; the full table is `rtlsCommands()`.
enum class Command : uint8_t {
  RTLS_CMD_IDENTIFY = 0,
  RTLS_CMD_CONN_PARAMS = 2,
  RTLS_CMD_CONNECT = 3,
  RTLS_CMD_SCAN = 4,
  RTLS_CMD_SCAN_STOP = 5,
  RTLS_CMD_RESET_DEVICE = 32,
  RTLS_CMD_TERMINATE_LINK = 34,
  RTLS_CMD_CONN_INFO = 39,
  RTLS_CMD_SET_RTLS_PARAM = 40,
  RTLS_CMD_GET_ACTIVE_CONN_INFO = 50,
  RTLS_CMD_HEAP_SIZE = 54,
  RTLS_EVT_ASSERT = 128,
  RTLS_EVT_ERROR = 129,
  RTLS_EVT_DEBUG = 130,
  RTLS_EVT_CONN_INFO = 131,
  NWP = 144,
};
inline constexpr uint8_t kUtilLorimHwAssert = 17;

const EnumTable& rtlsCommands();
const EnumTable& rtlsStatus();
const EnumTable& assertCause();
const EnumTable& rtlsParamType();
const EnumTable& capabilities();
const EnumTable& deviceFamily();
const EnumTable& aoaRole();
const EnumTable& aoaResultMode();
const EnumTable& utilCommands();
const EnumTable& teskAsserts();

const tesk::SubsystemDefinition& rtlsDefinition();
const tesk::SubsystemDefinition& utilDefinition();

// {RTLS → RTLS commands, UTIL → UTIL commands}: what the node's parser cuts.
tesk::SubsystemMap nodeSubsystemMap();

// The capability map of a 32-bit capability value: all twenty flag names in flag order.
ordered_json capability_map(uint32_t value);
uint32_t capability_value(const ordered_json& map);
// The role names of a capability map (flag name → set), in the map's order: the flags that are
// set, "RTLS_CAP_CENTRAL" as "Central", and names ending in CM, CS or GATT as those letters.
std::vector<std::string> capability_roles(const ordered_json& map);

// The RTLS subsystem object with its convenience operations; each takes exactly the fields of
// its definition, positionally in field order or by name, and returns what the sender returns.
template <typename Result>
class RTLS : public tesk::LorimSubSystem<Result> {
 public:
  using Base = tesk::LorimSubSystem<Result>;
  explicit RTLS(typename Base::Sender sender) : Base(rtlsDefinition(), std::move(sender)) {}

  Result identify(const Values& v = {}) const { return this->call("IdentifyReq", v); }
  Result scan(const Values& v = {}) const { return this->call("ScanReq", v); }
  Result reset_device(const Values& v = {}) const { return this->call("ResetDeviceReq", v); }
  Result heap_req(const Values& v = {}) const { return this->call("HeapReq", v); }
  Result connect(const Values& v) const { return this->call("ConnectReq", v); }
  Result terminate_link(const Values& v) const { return this->call("TerminateLinkReq", v); }
  Result get_active_conn_info(const Values& v) const { return this->call("GetActiveConnInfoReq", v); }
  Result get_conn_info(const Values& v) const { return this->call("GetConnInfoReq", v); }
  Result set_ble_conn_info(const Values& v) const { return this->call("SetConnInfoReq", v); }
  Result set_rtls_param(const Values& v) const { return this->call("SetRtlsParamReq", v); }
  Result nwpSyncCmdReq(const Values& v) const { return this->call("NwpSyncReq", v); }
  Result nwpAsyncCmdReq(const Values& v) const { return this->call("NwpAsyncReq", v); }

  Result aoa_set_params(const Values& v) const { return this->call("AoaSetParamsReq", v); }
  Result aoa_start(const Values& v) const { return this->call("AoaStartReq", v); }
  Result connectionless_aoa_enable(const Values& v) const { return this->call("ConnectionlessAoaEnableReq", v); }
  Result create_sync(const Values& v) const { return this->call("CreateSyncReq", v); }
  Result create_sync_cancel(const Values& v = {}) const { return this->call("CreateSyncCancelReq", v); }
  Result terminate_sync(const Values& v) const { return this->call("TerminateSyncReq", v); }
  Result periodic_receive_enable(const Values& v) const { return this->call("PeriodicReceiveEnableReq", v); }
  Result add_device_to_periodic_adv_list(const Values& v) const { return this->call("AddDeviceToPeriodicAdvListReq", v); }
  Result remove_device_from_periodic_adv_list(const Values& v) const {
    return this->call("RemoveDeviceFromPeriodicAdvListReq", v);
  }
  Result read_periodic_adv_list_size(const Values& v = {}) const { return this->call("ReadPeriodicAdvListSizeReq", v); }
  Result clear_periodic_adv_list(const Values& v = {}) const { return this->call("ClearPeriodicAdvListReq", v); }
  // A second name of clear_periodic_adv_list; both send the same request.
  Result clear_periodic_adv_list_size(const Values& v = {}) const { return clear_periodic_adv_list(v); }
};

// The UTIL subsystem object; it has no convenience operations.
template <typename Result>
class UTIL : public tesk::LorimSubSystem<Result> {
 public:
  using Base = tesk::LorimSubSystem<Result>;
  explicit UTIL(typename Base::Sender sender) : Base(utilDefinition(), std::move(sender)) {}
};

}  // namespace rtls
