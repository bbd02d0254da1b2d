#include "car_access/handover.hpp"

#include <cfenv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>

#include "ble_device/ble_device.hpp"
#include "ble_device/ble_device_handover.hpp"
#include "car_access/car_access_device.hpp"
#include "car_access/resource.hpp"

namespace car_access {
namespace {

using namespace std::chrono_literals;
using ble_device::BleDeviceHandover;
using ble_device::Feature;

constexpr int64_t kSnData = 11;            // NWP_HANDOVER_SN_DATA
constexpr int64_t kCnStatus = 16;          // NWP_HANDOVER_CN_STATUS
constexpr int64_t kLinkEstablished = 6;    // NWP_LINK_ESTABLISHED_EVENT
constexpr int64_t kLinkTerminated = 7;     // NWP_LINK_TERMINATED_EVENT
constexpr int64_t kEstablishByHandover = 0xFC;

std::string number_text(const ordered_json& record, const char* key) {
  const auto it = record.find(key);
  return it == record.end() ? "none" : it->dump();
}

}  // namespace

int64_t Handover::calculate_time_offset(double rtt_seconds) {
  // nearbyint rounds in the current mode, which is to nearest with halves to even by default.
  const int mode = std::fegetround();
  std::fesetround(FE_TONEAREST);
  const double offset = std::nearbyint((2 * rtt_seconds * 1000 + 5) * 1000);
  std::fesetround(mode);
  return static_cast<int64_t>(offset);
}

Task<HttpResponse> Handover::post(const HttpRequest& request, Waiting& waiting) {
  const ordered_json body = body_object(request);
  const auto from_port = text_of(body, "fromComPort");
  const auto to_port = text_of(body, "toComPort");
  if (!from_port || !to_port) co_return failure("fromComPort and toComPort are required");
  auto serving = DEVICES().find_last(*from_port);
  auto candidate = DEVICES().find_last(*to_port);
  if (!serving || !candidate) co_return failure("fromComPort and toComPort are required");
  const int64_t handle = required_integer(body, "connectionHandle", 0, 0xFFFF);

  auto& sn = (*serving)->require_as<BleDeviceHandover>(Feature::handover);
  auto& cn = (*candidate)->require_as<BleDeviceHandover>(Feature::handover);
  const std::string& sn_port = (*serving)->device_comport();
  const std::string& cn_port = (*candidate)->device_comport();
  auto closed = [&] { return (*serving)->closing() || (*candidate)->closing(); };
  auto failed = [&](const std::string& message) {
    return failure(closed() ? "Error: the boards were closed during the handover" : message);
  };

  // Each wait takes only an event that came after its command, so a block or status left over
  // from an earlier attempt cannot answer for this one.
  const uint64_t sn_mark = (*serving)->event_mark();
  sn.start_serving_node(handle, 0, 0, 1);
  const auto sn_data = co_await waiting.event(**serving, kSnData, 10s, sn_mark);
  if (!sn_data || !sn_data->is_object() || !sn_data->contains("status") || (*sn_data)["status"] != 0)
    co_return failed("Error: Serving node '" + sn_port + "' did not receive NWP_HANDOVER_SN_DATA event");

  const int64_t offset = calculate_time_offset((*candidate)->get_rtt());
  print_line("Start Candidate Node with time offset " + std::to_string(offset));
  const uint64_t cn_mark = (*candidate)->event_mark();
  cn.start_candidate_node(offset, 0, 6, 30, sn_data->value("data", ordered_json::array()));
  print_line("Wait for NWP_LINK_ESTABLISHED_EVENT event");

  const auto established = co_await waiting.event(**candidate, kLinkEstablished, 10s, cn_mark);
  if (!established || established->empty())
    co_return failed("Error: Candidate '" + cn_port + "' did not receive connection_data");
  if (!established->is_object() || established->value("status", ordered_json()) != kEstablishByHandover)
    co_return failure("Error: Candidate '" + cn_port + "' received NWP_LINK_ESTABLISHED_EVENT with status " +
                      number_text(*established, "status") + " Expected: LL_STATUS_ESTABLISH_WITH_HANDOVER=0xFC");

  print_line("Wait for NWP_HANDOVER_CN_STATUS event");
  const auto cn_status = co_await waiting.event(**candidate, kCnStatus, 30s, cn_mark);
  if (!cn_status || !cn_status->is_object() || !(*cn_status)["status"].is_number_integer())
    co_return failed("Error in node '" + cn_port + "': Did not receive NWP_HANDOVER_CN_STATUS event");

  const int64_t status = (*cn_status)["status"].get<int64_t>();
  const uint64_t close_mark = (*serving)->event_mark();
  // The close command carries handle 0, not the handover's connection handle.
  sn.close_serving_node(0, status);
  if (status != 0)
    co_return failure("Error: Candidate node '" + cn_port + "' status is " + std::to_string(status) + ". Expected: 0");

  print_line("Wait for NWP_LINK_TERMINATED_EVENT event");
  if (!co_await waiting.event(**serving, kLinkTerminated, 10s, close_mark))
    co_return failed("Error: Serving node '" + sn_port + "' did not receive Link Terminated event");
  co_return answer(ordered_json{{"success", true}});
}

}  // namespace car_access
