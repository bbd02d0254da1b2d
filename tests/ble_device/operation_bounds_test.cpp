// Every operation of the device API refuses a value that does not fit its field before anything
// reaches the board: the board's record of received requests shows nothing between two settling
// requests, whatever the table threw at it.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <limits>

#include "ble_device/ble_device.hpp"
#include "ble_device/ble_device_cs.hpp"
#include "ble_device/wire/ca_server_wire.hpp"
#include "ble_device/wire/cs_wire.hpp"
#include "ble_device/wire/gatt_wire.hpp"
#include "ble_device/wire/handover_wire.hpp"
#include "ble_device/wire/l2cap_wire.hpp"
#include "ble_device/wire/pairing_wire.hpp"
#include "tests/ble_device/linked_boards.hpp"

namespace {

namespace wire = ble_device::wire;
using korvane::test::settle;
using korvane::test::TempDir;
using korvane::test::SimProcess;
using ble_device::BleDevice;
using ble_device::ordered_json;


// One operation: the layout of its payload, the fields its arguments fill (all of the layout's
// when empty: the operation takes the record whole) and the call with those values.
struct Operation {
  const char* name;
  const tesk::Layout& layout;
  std::vector<std::string> arguments;
  std::function<void(const ordered_json&)> call;
};

// A value every field takes: zeros, sequences of the field's length, counts of zero.
ordered_json fitting_values(const tesk::Layout& layout) {
  ordered_json v = ordered_json::object();
  for (const auto& f : layout.fields()) {
    switch (f.kind) {
      case tesk::FieldKind::FixedBytes: v[f.name] = std::vector<int>(f.count, 0); break;
      case tesk::FieldKind::CountedBytes:
      case tesk::FieldKind::RestBytes: v[f.name] = ordered_json::array(); break;
      default: v[f.name] = 0;
    }
  }
  return v;
}

const tesk::Field& field(const tesk::Layout& layout, const std::string& name) {
  for (const auto& f : layout.fields())
    if (f.name == name) return f;
  throw std::logic_error("no field " + name);
}

// The values just outside a field: one past its top and, for unsigned fields, -1; for a byte
// sequence, one element of 256.
std::vector<ordered_json> misfits(const tesk::Field& f, const ordered_json& fitting) {
  switch (f.kind) {
    case tesk::FieldKind::UInt:
    case tesk::FieldKind::Enum:
      return {int64_t(1) << (8 * f.width), -1};
    case tesk::FieldKind::SInt:
      return {int64_t(1) << (8 * f.width - 1), -(int64_t(1) << (8 * f.width - 1)) - 1};
    case tesk::FieldKind::FixedBytes:
    case tesk::FieldKind::CountedBytes:
    case tesk::FieldKind::RestBytes: {
      if (fitting.empty()) return {ordered_json::array({256})};
      ordered_json bad = fitting;
      bad[0] = 256;
      return {bad};
    }
    default: return {};
  }
}

std::string all_capabilities_scenario(const TempDir& dir) {
  auto file = dir.path / "scenario.json";
  std::ofstream(file) << R"({"boards": [{"name": "all", "capabilities": ["RTLS_CAP_CENTRAL", "RTLS_CAP_PERIPHERAL",
    "RTLS_CAP_HANDOVER", "RTLS_CAP_CONNECTION", "RTLS_CAP_PAIRING", "RTLS_CAP_CS", "RTLS_CAP_L2CAPCOC", "CM",
    "RTLS_CAP_GATT", "RTLS_CAP_CA_SERVER", "RTLS_CAP_RREQ"]}]})";
  return file.string();
}

int64_t i(const ordered_json& v) { return v.get<int64_t>(); }
tesk::Bytes bytes(const ordered_json& v) {
  tesk::Bytes out;
  for (const auto& e : v) out.push_back(static_cast<uint8_t>(e.get<int64_t>() & 0xFF));
  return out;
}

TEST(DeviceOperations, RefuseEveryValueThatDoesNotFitItsFieldBeforeSending) {
  TempDir dir;
  SimProcess sim({"--scenario", all_capabilities_scenario(dir)});
  BleDevice d(sim.pty("all"), dir.path / "all.txt", ble_device::BleDeviceLoggingLevel::NONE, std::nullopt, 100, false);
  ASSERT_TRUE(d.initialize());
  using BondReadTypes = wire::BondReadTypes;

  // Operations without a payload (get_address, reset_device, stop_scan, unregister_connection_event,
  // get_max_num_char_cfg, read_local_supported_capabilities, rreq start) take no value to refuse.
  const Operation operations[] = {
      {"start_advertising", wire::advertiseStartCmdLayout(), {"adv_handle", "enable_options", "duration_or_max_events"},
       [&](auto& v) { d.peripheral().start_advertising(i(v["adv_handle"]), i(v["enable_options"]), i(v["duration_or_max_events"])); }},
      {"stop_advertising", wire::advertiseStopCmdLayout(), {"adv_handle"},
       [&](auto& v) { d.peripheral().stop_advertising(i(v["adv_handle"])); }},
      {"start_scan", wire::scanStartCmdLayout(), {"scan_period", "scan_duration", "max_num_report"},
       [&](auto& v) { d.central().start_scan(i(v["scan_period"]), i(v["scan_duration"]), i(v["max_num_report"])); }},
      {"connect", wire::connectCmdLayout(), {"address_type", "address", "phy", "timeout"},
       [&](auto& v) { d.central().connect(i(v["address_type"]), v["address"], i(v["phy"]), i(v["timeout"])); }},
      {"register_connection_event", wire::registerConnEventCmdLayout(), {"connection_handle", "event_type", "report_frequency"},
       [&](auto& v) {
         d.connection().register_connection_event(i(v["connection_handle"]), i(v["event_type"]), i(v["report_frequency"]));
       }},
      {"set_connection_phy", wire::setPhyCmdLayout(), {"connection_handle", "phy_opts", "all_phys", "tx_phy", "rx_phy"},
       [&](auto& v) {
         d.connection().set_connection_phy(i(v["connection_handle"]), i(v["phy_opts"]), i(v["all_phys"]), i(v["tx_phy"]),
                                           i(v["rx_phy"]));
       }},
      {"terminate_link", wire::terminateLinkCmdLayout(), {"connection_handle"},
       [&](auto& v) { d.connection().terminate_link(i(v["connection_handle"])); }},
      {"mtu_exchange", wire::mtuExchangeCmdLayout(), {"conn_handle", "mtu_size"},
       [&](auto& v) { d.gatt().mtu_exchange(i(v["conn_handle"]), i(v["mtu_size"])); }},
      {"open_psm", wire::createPsmCmdLayout(), {"psm"}, [&](auto& v) { d.l2cap().open_psm(i(v["psm"])); }},
      {"close_psm", wire::closePsmCmdLayout(), {"psm_num"}, [&](auto& v) { d.l2cap().close_psm(i(v["psm_num"])); }},
      {"connect_request", wire::l2capConnectReqCmdLayout(), {"conn_handle", "psm", "peer_psm"},
       [&](auto& v) { d.l2cap().connect_request(i(v["conn_handle"]), i(v["psm"]), i(v["peer_psm"])); }},
      {"send_data", wire::sendSduCmdLayout(), {"conn_handle", "CID"},
       [&](auto& v) { d.l2cap().send_data(i(v["conn_handle"]), i(v["CID"]), {1, 2, 3}); }},
      {"read_bond_from_nv", wire::readBondCmdLayout(), {"peer_address_type"},
       [&](auto& v) { d.pairing().read_bond_from_nv(BondReadTypes::READ_BOND_BY_INDEX, tesk::Bytes(6, 0), i(v["peer_address_type"])); }},
      {"write_bond_to_nv (record)", wire::bondRecordLayout(0), {}, [&](auto& v) { d.pairing().write_bond_to_nv(v); }},
      {"write_bond_to_nv (Bond)", wire::bondRecordLayout(0),
       {"peer_address_type", "state_flags", "local_div", "local_key_size", "peer_div", "peer_key_size", "sign_count"},
       [&](auto& v) {
         ble_device::Bond bond;
         bond.peer_address = bytes(v["peer_address"]);
         bond.local_ltk = bytes(v["local_ltk"]);
         bond.local_rand = bytes(v["local_rand"]);
         bond.peer_ltk = bytes(v["peer_ltk"]);
         bond.peer_rand = bytes(v["peer_rand"]);
         bond.irk = bytes(v["irk"]);
         bond.srk = bytes(v["srk"]);
         bond.peer_address_type = i(v["peer_address_type"]);
         bond.state_flags = i(v["state_flags"]);
         bond.local_div = i(v["local_div"]);
         bond.local_key_size = i(v["local_key_size"]);
         bond.peer_div = i(v["peer_div"]);
         bond.peer_key_size = i(v["peer_key_size"]);
         bond.sign_count = i(v["sign_count"]);
         d.pairing().write_bond_to_nv(bond);
       }},
      {"set_oob_enable", wire::setOobEnableCmdLayout(), {"conn_handle", "oob_enable"},
       [&](auto& v) { d.pairing().set_oob_enable(i(v["conn_handle"]), i(v["oob_enable"])); }},
      {"set_remote_oob_data", wire::setRemoteOobDataCmdLayout(), {"conn_handle"},
       [&](auto& v) { d.pairing().set_remote_oob_data(i(v["conn_handle"])); }},
      {"get_local_oob_data", wire::getLocalOobDataCmdLayout(), {"conn_handle"},
       [&](auto& v) { d.pairing().get_local_oob_data(i(v["conn_handle"])); }},
      {"read_remote_supported_capabilities", wire::csConnHandleCmdLayout(), {"conn_handle"},
       [&](auto& v) { ble_device::cs_of(d)->read_remote_supported_capabilities(i(v["conn_handle"])); }},
      {"create_config", wire::csCreateConfigCmdLayout(), {}, [&](auto& v) { ble_device::cs_of(d)->create_config(v); }},
      {"security_enable", wire::csConnHandleCmdLayout(), {"conn_handle"},
       [&](auto& v) { ble_device::cs_of(d)->security_enable(i(v["conn_handle"])); }},
      {"set_default_settings", wire::csSetDefaultSettingsCmdLayout(),
       {"conn_handle", "role_enable", "sync_anthenna_selection", "max_tx_power"},
       [&](auto& v) {
         ble_device::cs_of(d)->set_default_settings(i(v["conn_handle"]), i(v["role_enable"]), i(v["sync_anthenna_selection"]),
                                      i(v["max_tx_power"]));
       }},
      {"read_remote_fae_table", wire::csConnHandleCmdLayout(), {"conn_handle"},
       [&](auto& v) { ble_device::cs_of(d)->read_remote_fae_table(i(v["conn_handle"])); }},
      {"write_remote_fae_table", wire::csWriteFaeTableCmdLayout(), {"conn_handle", "reflector_table"},
       [&](auto& v) { ble_device::cs_of(d)->write_remote_fae_table(i(v["conn_handle"]), v["reflector_table"]); }},
      {"remove_config", wire::csRemoveConfigCmdLayout(), {"conn_handle", "config_id"},
       [&](auto& v) { ble_device::cs_of(d)->remove_config(i(v["conn_handle"]), i(v["config_id"])); }},
      {"set_channel_classification", wire::csSetChnlClassCmdLayout(), {"chnl_class"},
       [&](auto& v) { ble_device::cs_of(d)->set_channel_classification(v["chnl_class"]); }},
      {"set_procedure_params", wire::csSetProcedureParamsCmdLayout(), {}, [&](auto& v) { ble_device::cs_of(d)->set_procedure_params(v); }},
      {"procedure_enable", wire::csProcedureEnableCmdLayout(), {"conn_handle", "config_id", "enable"},
       [&](auto& v) { ble_device::cs_of(d)->procedure_enable(i(v["conn_handle"]), i(v["config_id"]), i(v["enable"])); }},
      {"set_default_antenna", wire::csSetDefaultAntCmdLayout(), {"default_antenna_index"},
       [&](auto& v) { ble_device::cs_of(d)->set_default_antenna(i(v["default_antenna_index"])); }},
      {"start_cm_serving", wire::cmConnHandleCmdLayout(), {"conn_handle"},
       [&](auto& v) { d.cm().start_cm_serving(i(v["conn_handle"])); }},
      {"start_monitoring", wire::cmStartMonitoringCmdLayout(), {},
       [&](auto& v) {
         d.cm().start_monitoring(i(v["time_delta"]), i(v["time_delta_err"]), i(v["conn_timeout"]), i(v["max_sync_attempts"]),
                                 i(v["adjustment_events"]), i(v["conn_role"]), i(v["data_len"]), v["data"]);
       }},
      {"stop_monitoring", wire::cmConnHandleCmdLayout(), {"conn_handle"},
       [&](auto& v) { d.cm().stop_monitoring(i(v["conn_handle"])); }},
      {"update_conn", wire::cmUpdateConnCmdLayout(), {}, [&](auto& v) { d.cm().update_conn(v); }},
      {"start_serving_node", wire::handoverStartSnCmdLayout(), {},
       [&](auto& v) {
         d.handover().start_serving_node(i(v["conn_handle"]), i(v["min_gatt_handle"]), i(v["max_gatt_handle"]),
                                         i(v["handover_sn_mode"]));
       }},
      {"start_candidate_node", wire::handoverStartCnCmdLayout(), {},
       [&](auto& v) {
         d.handover().start_candidate_node(i(v["offset"]), i(v["max_err_time"]), i(v["max_num_conn_events"]),
                                           i(v["tx_burst_ratio"]), v["data"]);
       }},
      {"close_serving_node", wire::handoverCloseSnCmdLayout(), {},
       [&](auto& v) { d.handover().close_serving_node(i(v["conn_handle"]), i(v["status"])); }},
      {"send_indication", wire::sendIndicationCmdLayout(), {"conn_handle"},
       [&](auto& v) { d.ca_server().send_indication(i(v["conn_handle"])); }},
      {"rreq enable", wire::rreqEnableCmdLayout(), {"conn_handle", "enable_mode"},
       [&](auto& v) { d.rreq().enable(i(v["conn_handle"]), i(v["enable_mode"])); }},
      {"rreq disable", wire::rreqDisableCmdLayout(), {"conn_handle"}, [&](auto& v) { d.rreq().disable(i(v["conn_handle"])); }},
      {"get_ranging_data", wire::rreqGetRangingDataCmdLayout(), {"conn_handle", "ranging_counter"},
       [&](auto& v) { d.rreq().get_ranging_data(i(v["conn_handle"]), i(v["ranging_counter"])); }},
  };

  settle(d);
  size_t refusals = 0;
  for (const auto& op : operations) {
    const ordered_json fitting = fitting_values(op.layout);
    std::vector<std::string> names = op.arguments;
    if (names.empty())
      for (const auto& f : op.layout.fields()) names.push_back(f.name);
    for (const auto& name : names) {
      const auto& f = field(op.layout, name);
      for (const auto& bad : misfits(f, fitting[name])) {
        ordered_json values = fitting;
        values[name] = bad;
        if (f.kind == tesk::FieldKind::CountedBytes) values[f.count_field] = bad.size();
        SCOPED_TRACE(std::string(op.name) + " with " + name + " = " + bad.dump());
        try {
          op.call(values);
          ADD_FAILURE() << "accepted";
        } catch (const std::exception& e) {
          EXPECT_NE(dynamic_cast<const std::invalid_argument*>(&e), nullptr) << "refused as a bad argument: " << e.what();
          EXPECT_NE(std::string(e.what()).find("'" + name + "'"), std::string::npos) << "the refusal names the field: " << e.what();
          ++refusals;
        }
      }
    }
  }
  EXPECT_GT(refusals, 100u);
  settle(d);
  const auto last = korvane::test::received(sim, "all", 2);
  ASSERT_EQ(last.size(), 2u);
  for (const auto& request : last) EXPECT_EQ(request["app"], 7) << "only the two settling requests reached the board: " << last.dump();
  EXPECT_EQ(last[0], last[1]);
}

}  // namespace
