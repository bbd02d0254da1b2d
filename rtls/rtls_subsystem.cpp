#include "rtls/rtls_subsystem.hpp"

#include <cctype>

namespace rtls {

using namespace tesk::fields;
using tesk::AsyncReq;
using tesk::FromAp;
using tesk::FromNwp;
using tesk::Layout;
using tesk::LorimRequest;
using tesk::SyncReq;
using tesk::SyncRsp;

const EnumTable& rtlsCommands() {
  static const EnumTable t("Commands", {
      {"RTLS_CMD_IDENTIFY", 0}, {"RTLS_CMD_CONN_PARAMS", 2}, {"RTLS_CMD_CONNECT", 3}, {"RTLS_CMD_SCAN", 4},
      {"RTLS_CMD_SCAN_STOP", 5}, {"RTLS_CMD_RESERVED0", 6}, {"RTLS_CMD_RESERVED1", 7}, {"RTLS_CMD_RESERVED2", 8},
      {"RTLS_CMD_CREATE_SYNC", 9}, {"RTLS_CMD_CREATE_SYNC_CANCEL", 10}, {"RTLS_CMD_TERMINATE_SYNC", 11},
      {"RTLS_CMD_PERIODIC_RECEIVE_ENABLE", 12}, {"RTLS_CMD_ADD_DEVICE_ADV_LIST", 13},
      {"RTLS_CMD_REMOVE_DEVICE_ADV_LIST", 14}, {"RTLS_CMD_READ_ADV_LIST_SIZE", 15}, {"RTLS_CMD_CLEAR_ADV_LIST", 16},
      {"RTLS_CMD_RESERVED3", 17}, {"RTLS_CMD_RESERVED31", 18}, {"RTLS_CMD_AOA_SET_PARAMS", 19},
      {"RTLS_CMD_AOA_ENABLE", 20}, {"RTLS_CMD_CL_AOA_ENABLE", 21}, {"RTLS_CMD_RESET_DEVICE", 32},
      {"RTLS_CMD_TERMINATE_LINK", 34}, {"RTLS_CMD_RESERVED4", 35}, {"RTLS_CMD_AOA_RESULT_RAW", 36},
      {"RTLS_CMD_RESERVED5", 37}, {"RTLS_CMD_RESERVED6", 38}, {"RTLS_CMD_CONN_INFO", 39},
      {"RTLS_CMD_SET_RTLS_PARAM", 40}, {"RTLS_CMD_GET_RTLS_PARAM", 41}, {"RTLS_CMD_RESERVED7", 48},
      {"RTLS_CMD_RESERVED8", 49}, {"RTLS_CMD_GET_ACTIVE_CONN_INFO", 50}, {"RTLS_CMD_CL_AOA_RESULT_RAW", 51},
      {"RTLS_CMD_RESERVED9", 52}, {"RTLS_CMD_RESERVED10", 53}, {"RTLS_CMD_HEAP_SIZE", 54},
      {"RTLS_EVT_ASSERT", 128}, {"RTLS_EVT_ERROR", 129}, {"RTLS_EVT_DEBUG", 130}, {"RTLS_EVT_CONN_INFO", 131},
      {"RTLS_EVT_SYNC_EST", 132}, {"RTLS_EVT_SYNC_LOST", 133}, {"RTLS_EVT_PERIODIC_ADV_RPT", 134},
      {"RTLS_EVT_TERMINATE_SYNC", 135}, {"RTLS_EVT_CL_AOA_ENABLE", 136}, {"NWP", 144},
  });
  return t;
}

const EnumTable& rtlsStatus() {
  static const EnumTable t("RtlsStatus", {
      {"RTLS_SUCCESS", 0}, {"RTLS_FAIL", 1}, {"RTLS_LINK_ESTAB_FAIL", 2}, {"RTLS_LINK_TERMINATED", 3},
      {"RTLS_OUT_OF_MEMORY", 4}, {"RTLS_CONFIG_NOT_SUPPORTED", 5}, {"RTLS_ILLEGAL_CMD", 6},
      {"RTLS_SYNC_CANCELED_BY_HOST", 68}, {"RTLS_SYNC_FAILED_TO_BE_EST", 62},
  });
  return t;
}

const EnumTable& assertCause() {
  static const EnumTable t("AssertCause", {
      {"HAL_ASSERT_CAUSE_FALSE", 0}, {"HAL_ASSERT_CAUSE_TRUE", 1}, {"HAL_ASSERT_CAUSE_INTERNAL_ERROR", 2},
      {"HAL_ASSERT_CAUSE_HW_ERROR", 3}, {"HAL_ASSERT_CAUSE_OUT_OF_MEMORY", 4}, {"HAL_ASSERT_CAUSE_TRELL_ABORT", 5},
      {"HAL_ASSERT_CAUSE_TRELL_TIMEOUT", 6}, {"HAL_ASSERT_CAUSE_WRONG_API_CALL", 7},
      {"HAL_ASSERT_CAUSE_HARDWARE_ERROR", 8}, {"HAL_ASSERT_CAUSE_RF_DRIVER_ERROR", 9},
  });
  return t;
}

const EnumTable& rtlsParamType() {
  static const EnumTable t("RtlsParamType",
                           {{"RTLS_PARAM_CONNECTION_INTERVAL", 1}, {"RTLS_PARAM_2", 2}, {"RTLS_PARAM_3", 3}});
  return t;
}

const EnumTable& capabilities() {
  static const EnumTable t("Capabilities", {
      {"CM", 0x1}, {"AOA_TX", 0x2}, {"AOA_RX", 0x4}, {"RESERVED1", 0x8}, {"RTLS_CAP_CL_AOA", 0x10},
      {"RESERVED2", 0x20}, {"RTLS_RESPONDER", 0x40}, {"RTLS_COORDINATOR", 0x80}, {"RTLS_PASSIVE", 0x100},
      {"RTLS_CONNECTION_MONITOR", 0x200}, {"RTLS_CAP_CENTRAL", 0x400}, {"RTLS_CAP_PERIPHERAL", 0x800},
      {"RTLS_CAP_HANDOVER", 0x1000}, {"RTLS_CAP_CONNECTION", 0x2000}, {"RTLS_CAP_PAIRING", 0x4000},
      {"RTLS_CAP_L2CAPCOC", 0x8000}, {"RTLS_CAP_CS", 0x10000}, {"RTLS_CAP_GATT", 0x20000},
      {"RTLS_CAP_CA_SERVER", 0x40000}, {"RTLS_CAP_RREQ", 0x80000},
  });
  return t;
}

const EnumTable& deviceFamily() {
  static const EnumTable t("DeviceFamily", {
      {"DeviceFamily_ID_KA1", 1}, {"DeviceFamily_ID_KB1", 2}, {"DeviceFamily_ID_KB1R", 3},
      {"DeviceFamily_ID_KA2", 4}, {"DeviceFamily_ID_KB2", 5}, {"DeviceFamily_ID_KW1", 6},
      {"DeviceFamily_ID_KW2", 7}, {"DeviceFamily_ID_KA3", 8}, {"DeviceFamily_ID_KB3", 9},
      {"DeviceFamily_ID_KA2M", 10}, {"DeviceFamily_ID_KB2M", 11}, {"DeviceFamily_ID_KA3_KB3", 12},
      {"DeviceFamily_ID_KA2_KB2", 13}, {"DeviceFamily_ID_KA2M_KB2M", 14}, {"DeviceFamily_ID_KA4_KB4", 15},
      {"DeviceFamily_ID_KA4", 16}, {"DeviceFamily_ID_KB4", 17}, {"DeviceFamily_ID_KB5", 18},
      {"DeviceFamily_ID_KC1L", 19}, {"DeviceFamily_ID_KC1S", 20}, {"DeviceFamily_ID_KD1", 21},
      {"DeviceFamily_ID_KE1", 22},
  });
  return t;
}

const EnumTable& aoaRole() {
  static const EnumTable t("AoaRole", {{"AOA_RESPONDER", 0}, {"AOA_COORDINATOR", 1}, {"AOA_PASSIVE", 2}});
  return t;
}

const EnumTable& aoaResultMode() {
  static const EnumTable t("AoaResultMode", {{"AOA_MODE_RAW", 0}});
  return t;
}

const EnumTable& utilCommands() {
  static const EnumTable t("Commands", {{"UTIL_LORIM_HW_ASSERT", 17}});
  return t;
}

const EnumTable& teskAsserts() {
  static const EnumTable t("TESKAsserts", {{"OUT_OF_MEMORY", 129}});
  return t;
}

namespace {

// Field kinds of the definition tables. An "u8-enum" (an enumeration without a table) decodes as
// a plain number and builds from one, which is what u8 does.
tesk::Field status() { return enum8("status", rtlsStatus()); }
Layout status_only() { return Layout{status()}; }

template <typename Kind, typename From>
LorimRequest def(std::string name, std::string_view command, std::optional<Layout> layout = std::nullopt) {
  return tesk::define<Kind, From>(std::move(name), rtlsCommands(), command, std::move(layout));
}

Layout conn_params_fields(bool with_peer) {
  std::vector<tesk::Field> f{u16("connHandle"), u32("accessAddress"), u8("connRole"), u16("connInterval"),
                             u8("hopValue"),    u16("mSCA"),          u8("currChan"), bytes("chanMap", 5),
                             u32("crcInit")};
  if (with_peer) f.push_back(address("peerAddr"));
  return Layout(std::move(f));
}

Layout nwp_request() { return Layout{u8("appSpecifier"), u8("cmd"), u16("len"), counted_bytes("data", "len")}; }

Layout aoa_samples_result(const char* handle) {
  return Layout{u16(handle),    i8("rssi"),         u8("antenna"), u8("channel"), u16("offset"),
                u16("samplesLength"), rest_records("samples", Layout{i16("i"), i16("q")})};
}

std::vector<LorimRequest> rtls_definitions() {
  std::vector<LorimRequest> d;
  // Core requests.
  d.push_back(def<SyncReq, FromAp>("IdentifyReq", "RTLS_CMD_IDENTIFY"));
  d.push_back(def<SyncReq, FromAp>("ScanReq", "RTLS_CMD_SCAN"));
  d.push_back(def<SyncReq, FromAp>("ResetDeviceReq", "RTLS_CMD_RESET_DEVICE"));
  d.push_back(def<SyncReq, FromAp>("HeapReq", "RTLS_CMD_HEAP_SIZE"));
  d.push_back(def<SyncReq, FromAp>("ConnectReq", "RTLS_CMD_CONNECT",
                                   Layout{u8("addrType"), address("peerAddr"), u16("connInterval")}));
  d.push_back(def<SyncReq, FromAp>("TerminateLinkReq", "RTLS_CMD_TERMINATE_LINK", Layout{u16("connHandle")}));
  d.push_back(def<SyncReq, FromAp>("GetActiveConnInfoReq", "RTLS_CMD_GET_ACTIVE_CONN_INFO", Layout{u16("connHandle")}));
  d.push_back(def<SyncReq, FromAp>("GetConnInfoReq", "RTLS_CMD_CONN_INFO", Layout{u16("connHandle"), u8("enable")}));
  d.push_back(def<SyncReq, FromAp>("SetConnInfoReq", "RTLS_CMD_CONN_PARAMS", conn_params_fields(false)));
  d.push_back(def<SyncReq, FromAp>(
      "SetRtlsParamReq", "RTLS_CMD_SET_RTLS_PARAM",
      Layout{u16("connHandle"), enum8("rtlsParamType", rtlsParamType()), u8("len"), counted_bytes("data", "len")}));
  d.push_back(def<SyncReq, FromAp>("NwpSyncReq", "NWP", nwp_request()));
  d.push_back(def<AsyncReq, FromAp>("NwpAsyncReq", "NWP", nwp_request()));

  // Core responses and events of one status byte.
  d.push_back(def<SyncRsp, FromNwp>("ScanRsp", "RTLS_CMD_SCAN", status_only()));
  d.push_back(def<SyncRsp, FromNwp>("ResetDeviceRes", "RTLS_CMD_RESET_DEVICE", status_only()));
  d.push_back(def<SyncRsp, FromNwp>("ConnectRsp", "RTLS_CMD_CONNECT", status_only()));
  d.push_back(def<SyncRsp, FromNwp>("SetConnParamsRsp", "RTLS_CMD_CONN_PARAMS", status_only()));
  d.push_back(def<SyncRsp, FromNwp>("GetActiveConnInfoRsp", "RTLS_CMD_GET_ACTIVE_CONN_INFO", status_only()));
  d.push_back(def<SyncRsp, FromNwp>("ConnInfoRsp", "RTLS_CMD_CONN_INFO", status_only()));
  d.push_back(def<AsyncReq, FromNwp>("ScanStopRsp", "RTLS_CMD_SCAN_STOP", status_only()));
  d.push_back(def<AsyncReq, FromNwp>("ErrorRsp", "RTLS_EVT_ERROR", status_only()));

  // Other core responses and events.
  d.push_back(def<SyncRsp, FromNwp>("IdentifyRsp", "RTLS_CMD_IDENTIFY",
                                    Layout{flags32("capabilities", capabilities()), u16("revNum"),
                                           enum8("devId", deviceFamily()), address("identifier")}));
  d.push_back(def<SyncRsp, FromNwp>("HeapRsp", "RTLS_CMD_HEAP_SIZE", Layout{u32("totalHeap"), u32("freeHeap")}));
  d.push_back(def<SyncRsp, FromNwp>("SetRtlsParamRsp", "RTLS_CMD_SET_RTLS_PARAM",
                                    Layout{u16("connHandle"), enum8("rtlsParamType", rtlsParamType()), status()}));
  d.push_back(def<AsyncReq, FromNwp>("ConnRsp", "RTLS_CMD_CONNECT", Layout{u16("connHandle"), status()}));
  d.push_back(def<AsyncReq, FromNwp>("ConnParamsRsp", "RTLS_CMD_CONN_PARAMS", conn_params_fields(true)));
  d.push_back(def<AsyncReq, FromNwp>("DeviceInfoRsp", "RTLS_CMD_SCAN",
                                     Layout{u8("eventType"), u8("addrType"), address("addr"), i8("rssi"), u8("advSID"),
                                            u16("periodicAdvInt"), u8("dataLen"), counted_hex("data", "dataLen")}));
  d.push_back(def<AsyncReq, FromNwp>("ConnInfoEvtRsp", "RTLS_EVT_CONN_INFO",
                                     Layout{u16("connHandle"), i8("rssi"), u8("channel")}));
  d.push_back(def<AsyncReq, FromNwp>("AssertRsp", "RTLS_EVT_ASSERT", Layout{enum8("cause", assertCause())}));
  d.push_back(def<AsyncReq, FromNwp>("DebugRsp", "RTLS_EVT_DEBUG", Layout{u32("debug_value"), cstring("debug_string")}));
  d.push_back(def<AsyncReq, FromNwp>("NwpAsyncRsp", "NWP", Layout{u16("event_type"), rest_hex("data")}));

  // Angle-of-arrival and periodic-advertising requests.
  d.push_back(def<SyncReq, FromAp>(
      "AoaSetParamsReq", "RTLS_CMD_AOA_SET_PARAMS",
      Layout{enum8("aoaRole", aoaRole()), enum8("aoaResultMode", aoaResultMode()), u16("connHandle"),
             u8("slotDurations"), u8("sampleRate"), u8("sampleSize"), u8("sampleCtrl"), u8("samplingEnable"),
             u8("numAnt"), counted_bytes("antArray", "numAnt")}));
  d.push_back(def<SyncReq, FromAp>("AoaStartReq", "RTLS_CMD_AOA_ENABLE",
                                   Layout{u16("connHandle"), u8("enable"), u16("cteInterval"), u8("cteLength")}));
  d.push_back(def<SyncReq, FromAp>(
      "ConnectionlessAoaEnableReq", "RTLS_CMD_CL_AOA_ENABLE",
      Layout{enum8("aoaRole", aoaRole()), enum8("aoaResultMode", aoaResultMode()), u16("syncHandle"), u8("enable"),
             u8("slotDuration"), u8("sampleRate"), u8("sampleSize"), u8("sampleCtrl"), u8("maxSampleCte"),
             u8("numAnt"), counted_bytes("pAntPattern", "numAnt")}));
  d.push_back(def<SyncReq, FromAp>("CreateSyncReq", "RTLS_CMD_CREATE_SYNC",
                                   Layout{u8("advSID"), u8("options"), u8("advAddrType"), address("advAddress"),
                                          u16("skip"), u16("syncTimeout"), u8("syncCteType")}));
  d.push_back(def<SyncReq, FromAp>("CreateSyncCancelReq", "RTLS_CMD_CREATE_SYNC_CANCEL"));
  d.push_back(def<SyncReq, FromAp>("TerminateSyncReq", "RTLS_CMD_TERMINATE_SYNC", Layout{u16("syncHandle")}));
  d.push_back(def<SyncReq, FromAp>("PeriodicReceiveEnableReq", "RTLS_CMD_PERIODIC_RECEIVE_ENABLE",
                                   Layout{u16("syncHandle"), u8("enable")}));
  d.push_back(def<SyncReq, FromAp>("AddDeviceToPeriodicAdvListReq", "RTLS_CMD_ADD_DEVICE_ADV_LIST",
                                   Layout{u8("advAddrType"), address("advAddress"), u8("advSID")}));
  d.push_back(def<SyncReq, FromAp>("RemoveDeviceFromPeriodicAdvListReq", "RTLS_CMD_REMOVE_DEVICE_ADV_LIST",
                                   Layout{u8("advAddrType"), address("advAddress"), u8("advSID")}));
  d.push_back(def<SyncReq, FromAp>("ReadPeriodicAdvListSizeReq", "RTLS_CMD_READ_ADV_LIST_SIZE"));
  d.push_back(def<SyncReq, FromAp>("ClearPeriodicAdvListReq", "RTLS_CMD_CLEAR_ADV_LIST"));

  // Their one-status responses.
  for (auto [name, command] : std::initializer_list<std::pair<const char*, const char*>>{
           {"AoaSetParamsRsp", "RTLS_CMD_AOA_SET_PARAMS"},
           {"AoaStartRsp", "RTLS_CMD_AOA_ENABLE"},
           {"ConnectionlessAoaEnableRsp", "RTLS_CMD_CL_AOA_ENABLE"},
           {"CreateSyncRsp", "RTLS_CMD_CREATE_SYNC"},
           {"CreateSyncCancelRsp", "RTLS_CMD_CREATE_SYNC_CANCEL"},
           {"TerminateSyncRsp", "RTLS_CMD_TERMINATE_SYNC"},
           {"PeriodicReceiveEnableRsp", "RTLS_CMD_PERIODIC_RECEIVE_ENABLE"},
           {"AddDeviceToPeriodicAdvListRsp", "RTLS_CMD_ADD_DEVICE_ADV_LIST"},
           {"RemoveDeviceFromPeriodicAdvListRsp", "RTLS_CMD_REMOVE_DEVICE_ADV_LIST"},
           {"ReadPeriodicAdvListSizeRsp", "RTLS_CMD_READ_ADV_LIST_SIZE"},
           {"ClearPeriodicAdvListRsp", "RTLS_CMD_CLEAR_ADV_LIST"},
       })
    d.push_back(def<SyncRsp, FromNwp>(name, command, status_only()));
  d.push_back(def<AsyncReq, FromNwp>("TermSyncRsp", "RTLS_EVT_TERMINATE_SYNC", status_only()));

  // Their other events.
  d.push_back(def<AsyncReq, FromNwp>("AoaResultRaw", "RTLS_CMD_AOA_RESULT_RAW", aoa_samples_result("connHandle")));
  d.push_back(def<AsyncReq, FromNwp>("ClAoaResultRaw", "RTLS_CMD_CL_AOA_RESULT_RAW", aoa_samples_result("syncHandle")));
  d.push_back(def<AsyncReq, FromNwp>("ReadAdvListSizeRsp", "RTLS_CMD_READ_ADV_LIST_SIZE",
                                     Layout{status(), u8("listSize")}));
  d.push_back(def<AsyncReq, FromNwp>("SyncEstRsp", "RTLS_EVT_SYNC_EST",
                                     Layout{u8("opcode"), status(), u16("syncHandle"), u8("advSid"), u8("advAddrType"),
                                            address("advAddress"), u8("advPhy"), u16("periodicAdvInt"),
                                            u8("advClockAccuracy")}));
  d.push_back(def<AsyncReq, FromNwp>("SyncLostRsp", "RTLS_EVT_SYNC_LOST", Layout{u8("opcode"), u16("syncHandle")}));
  d.push_back(def<AsyncReq, FromNwp>("EnableClAoaRsp", "RTLS_EVT_CL_AOA_ENABLE", Layout{status(), u16("syncHandle")}));
  d.push_back(def<AsyncReq, FromNwp>("PeriodicAdvReportRsp", "RTLS_EVT_PERIODIC_ADV_RPT",
                                     Layout{u8("opcode"), u16("syncHandle"), i8("txPower"), i8("rssi"), u8("cteType"),
                                            u8("dataStatus"), u8("dataLen"), counted_hex("data", "dataLen")}));
  return d;
}

}  // namespace

const tesk::SubsystemDefinition& rtlsDefinition() {
  static const tesk::SubsystemDefinition d("RTLS", kRtlsSubsystem, rtlsCommands(), rtls_definitions());
  return d;
}

const tesk::SubsystemDefinition& utilDefinition() {
  static const tesk::SubsystemDefinition d(
      "UTIL", kUtilSubsystem, utilCommands(),
      {tesk::define<AsyncReq, FromNwp>("AssertRsp", utilCommands(), "UTIL_LORIM_HW_ASSERT",
                                       Layout{enum8("subcause", teskAsserts())})});
  return d;
}

tesk::SubsystemMap nodeSubsystemMap() { return {{kRtlsSubsystem, &rtlsCommands()}, {kUtilSubsystem, &utilCommands()}}; }

ordered_json capability_map(uint32_t value) {
  ordered_json map = ordered_json::object();
  for (const auto& m : capabilities().members()) map[std::string(m.name)] = (value & uint32_t(m.value)) != 0;
  return map;
}

uint32_t capability_value(const ordered_json& map) {
  uint32_t v = 0;
  if (!map.is_object()) return 0;
  for (const auto& m : capabilities().members()) {
    auto it = map.find(std::string(m.name));
    if (it != map.end() && it->is_boolean() && it->get<bool>()) v |= uint32_t(m.value);
  }
  return v;
}

std::vector<std::string> capability_roles(const ordered_json& map) {
  const auto lower = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  };
  std::vector<std::string> roles;
  if (!map.is_object()) return roles;
  for (const auto& [name, set] : map.items()) {
    if (!set.is_boolean() || !set.get<bool>()) continue;
    const std::string low = lower(name);
    if (low.ends_with("cm")) roles.push_back("CM");
    else if (low.ends_with("cs")) roles.push_back("CS");
    else if (low.ends_with("gatt")) roles.push_back("GATT");
    else {
      std::string role = name;
      if (role.starts_with("RTLS_CAP_")) role.erase(0, 9);
      role = lower(role);
      if (!role.empty()) role[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(role[0])));
      roles.push_back(role);
    }
  }
  return roles;
}

}  // namespace rtls
