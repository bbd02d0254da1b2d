#pragma once
// Devices opened on simulated boards, the event codes and scenario files their tests share, and
// the link between two of them that the handover and monitoring procedures work on. The link is made with the boards' own advertise and connect
// commands; the simulator's NWP log shows what reached a board.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "ble_device/ble_device.hpp"
#include "ble_device/wire/central_wire.hpp"
#include "ble_device/wire/connection_wire.hpp"
#include "ble_device/wire/peripheral_wire.hpp"
#include "rtls/rtls_node.hpp"
#include "tests/support/sim_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace korvane::test {

using ble_device::BleDevice;
using ble_device::ordered_json;

constexpr int64_t kLinkEstablished = 6;
constexpr int64_t kLinkTerminated = 7;
constexpr int64_t kAddress = 32;
constexpr int64_t kCommandStatus = 33;
// The wire address of the run's first board (66:55:44:33:22:11).
inline const tesk::Bytes kFirstBoardWire{0x11, 0x22, 0x33, 0x44, 0x55, 0x66};

inline std::unique_ptr<BleDevice> open_device(const SimProcess& sim, const std::string& board, const TempDir& dir,
                                              bool sync_command = true) {
  auto d = std::make_unique<BleDevice>(sim.pty(board), dir.path / (board + ".txt"), ble_device::BleDeviceLoggingLevel::NONE,
                                       std::nullopt, 100, sync_command);
  if (!d->initialize()) throw std::runtime_error("board " + board + " did not initialise");
  return d;
}

// A scenario of the boards in `boards_json` (board objects, comma-separated), written to the
// temporary folder.
inline std::string scenario(const TempDir& dir, const std::string& boards_json) {
  auto file = dir.path / "scenario.json";
  std::ofstream(file) << "{\"boards\": [" << boards_json << "]}";
  return file.string();
}

// Every command sent before this call has reached the board once the address answer is back.
inline void settle(BleDevice& d) {
  const auto mark = d.event_mark();
  d.common()->get_address();
  ASSERT_TRUE(d.wait_for_event(kAddress, 20, mark));
}

// An NWP command sent as the board's feature would send it.
inline void send_nwp(BleDevice& d, ble_device::wire::AppSpecifier app, uint8_t cmd, const tesk::Layout& layout,
                     const ordered_json& values) {
  const tesk::Bytes payload = layout.encode(values);
  ordered_json data = payload;
  d.device_node()->rtls().nwpAsyncCmdReq({ble_device::wire::to_u8(app), cmd, payload.size(), data});
}

// A link event as a record: boards without a connection feature object keep such events as
// their data text, which is read here with the event's layout.
inline std::optional<ordered_json> link_event(BleDevice& d, int64_t type, double timeout) {
  auto r = d.wait_for_event(type, timeout);
  if (!r || !r->is_string()) return r;
  tesk::Bytes bytes{uint8_t(type & 0xFF), uint8_t(type >> 8)};
  auto data = tesk::parse_nice_bytes(r->get<std::string>()).value_or(tesk::Bytes{});
  bytes.insert(bytes.end(), data.begin(), data.end());
  const auto& layout = type == kLinkEstablished ? ble_device::wire::linkEstablishedLayout()
                                                : ble_device::wire::linkTerminatedLayout();
  auto decoded = layout.decode(bytes);
  if (!decoded.ok()) return r;
  return decoded.record;
}

// Links `central` to the first board of the run, which advertises; returns the handle.
inline int64_t link_to_first_board(BleDevice& first, BleDevice& central) {
  using namespace ble_device::wire;
  send_nwp(first, AppSpecifier::APP_SPECIFIER_PERIPHERAL, static_cast<uint8_t>(PeripheralCommands::PERI_CMD_ADVERTISE_START),
           advertiseStartCmdLayout(), {{"duration_or_max_events", 0}, {"enable_options", 0}, {"adv_handle", 0}});
  send_nwp(central, AppSpecifier::APP_SPECIFIER_CENTRAL, static_cast<uint8_t>(CentralCommands::CENTRAL_CMD_CONNECT),
           connectCmdLayout(), {{"address_type", 0}, {"address", kFirstBoardWire}, {"phy", 1}, {"timeout", 0}});
  auto up = link_event(central, kLinkEstablished, 10);
  if (!up || !up->is_object()) throw std::runtime_error("the boards did not link");
  return (*up)["connection_handle"].get<int64_t>();
}

// The latest `count` NWP commands a board received, oldest first, each {"app", "cmd", "data"}
// with the payload as hex text.
inline nlohmann::json received(const SimProcess& sim, const std::string& board, size_t count) {
  const std::string answer = sim.control(board, "received " + std::to_string(count));
  if (answer.rfind("ok ", 0) != 0) throw std::runtime_error("received: " + answer);
  nlohmann::json out = nlohmann::json::array();
  for (const auto& body : nlohmann::json::parse(answer.substr(3))) {
    auto bytes = tesk::parse_nice_bytes(body.get<std::string>()).value_or(tesk::Bytes{});
    if (bytes.size() < 4) throw std::runtime_error("received: a short request body");
    out.push_back({{"app", bytes[0]},
                   {"cmd", bytes[1]},
                   {"data", tesk::nice_bytes(std::span<const uint8_t>(bytes).subspan(4))}});
  }
  return out;
}

inline size_t hex_length(const std::string& hex) { return hex.empty() ? 0 : (hex.size() + 1) / 3; }

}  // namespace korvane::test
