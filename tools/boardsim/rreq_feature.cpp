#include "tools/boardsim/rreq_feature.hpp"

#include <algorithm>

#include "ble_device/wire/rreq_wire.hpp"
#include "tools/boardsim/connection_feature.hpp"

namespace boardsim {

using namespace ble_device::wire;

uint8_t RreqFeature::handle(uint8_t cmd, std::span<const uint8_t> data) {
  switch (static_cast<RREQCommands>(cmd)) {
    case RREQCommands::RREQ_CMD_START:
      started_ = true;
      return kAccepted;
    case RREQCommands::RREQ_CMD_ENABLE: {
      auto r = rreqEnableCmdLayout().decode(data);
      if (!r.ok()) return kInvalidParameters;
      const uint16_t h = r.record["conn_handle"].get<uint16_t>();
      const uint8_t mode = r.record["enable_mode"].get<uint8_t>();
      if (!started_) return kCommandDisallowed;
      if (mode != static_cast<uint8_t>(RREQEnableModes::RREQ_ON_DEMAND) &&
          mode != static_cast<uint8_t>(RREQEnableModes::RREQ_REAL_TIME))
        return kInvalidParameters;
      if (!board_.connection() || !board_.connection()->has_link(h)) return kUnknownConnection;
      enabled_[h].mode = mode;
      return kAccepted;
    }
    case RREQCommands::RREQ_CMD_DISABLE: {
      auto r = rreqDisableCmdLayout().decode(data);
      if (!r.ok()) return kInvalidParameters;
      const uint16_t h = r.record["conn_handle"].get<uint16_t>();
      if (!enabled_.erase(h)) return kUnknownConnection;
      status(h, static_cast<uint8_t>(RREQStatus::RREQ_STATUS_ABORTED_SUCCESSFULLY));
      return kAccepted;
    }
    case RREQCommands::RREQ_CMD_GET_RANGING_DATA: {
      auto r = rreqGetRangingDataCmdLayout().decode(data);
      if (!r.ok()) return kInvalidParameters;
      const uint16_t h = r.record["conn_handle"].get<uint16_t>();
      const uint16_t counter = r.record["ranging_counter"].get<uint16_t>();
      auto it = enabled_.find(h);
      if (it == enabled_.end()) return kUnknownConnection;
      auto& kept = it->second.kept;
      auto found = std::find(kept.begin(), kept.end(), counter);
      if (found != kept.end()) {
        // Fetched: the peer releases the procedure's data; it travels with the ranging results.
        kept.erase(found);
        return kAccepted;
      }
      const bool produced = counter < it->second.next_counter;
      status(h, static_cast<uint8_t>(produced ? RREQStatus::RREQ_STATUS_DATA_OVERWRITTEN
                                              : RREQStatus::RREQ_STATUS_NO_RECORDS));
      return kAccepted;
    }
  }
  return kUnknownCommand;
}

void RreqFeature::procedure_done(uint16_t conn_handle) {
  auto it = enabled_.find(conn_handle);
  if (it == enabled_.end()) return;
  if (!board_.connection() || !board_.connection()->has_link(conn_handle)) {
    enabled_.erase(it);
    return;
  }
  auto& e = it->second;
  const uint16_t counter = e.next_counter++;
  e.kept.push_back(counter);
  if (e.kept.size() > kKeptProcedures) e.kept.pop_front();
  board_.send_event(rreqDataReadyLayout(), {{"event", static_cast<uint16_t>(RREQEventType::NWP_RREQ_DATA_READY)},
                                            {"conn_handle", conn_handle},
                                            {"ranging_counter", counter}});
}

void RreqFeature::status(uint16_t conn_handle, uint8_t value) {
  board_.send_event(rreqStatusLayout(), {{"event", static_cast<uint16_t>(RREQEventType::NWP_RREQ_STATUS)},
                                         {"conn_handle", conn_handle},
                                         {"status", value},
                                         {"statusDataLen", 0},
                                         {"statusData", ordered_json::array()}});
}

void RreqFeature::reset() {
  started_ = false;
  enabled_.clear();
}

std::optional<std::string> RreqFeature::control(const std::vector<std::string>& w) {
  if (w.empty() || w[0] != "rreq") return std::nullopt;
  if ((w.size() != 3 && w.size() != 4) || w[1] != "procedure") return "error: usage: rreq procedure HANDLE [COUNT]";
  long long h = -1, count = 1;
  try {
    size_t used = 0;
    h = std::stoll(w[2], &used, 0);
    if (used != w[2].size()) h = -1;
    if (w.size() == 4) {
      count = std::stoll(w[3], &used, 0);
      if (used != w[3].size()) count = -1;
    }
  } catch (...) {
    return "error: handle and count must be numbers";
  }
  if (h < 0 || h > 0xFFFF) return "error: handle must be 0..65535";
  if (count < 1 || count > 1000) return "error: count must be 1..1000";
  if (!enabled_.count(uint16_t(h))) return "error: the requester is not enabled on handle " + w[2];
  for (long long i = 0; i < count; ++i) procedure_done(uint16_t(h));
  return "ok";
}

std::unique_ptr<Feature> make_rreq_feature(SimBoard& board) { return std::make_unique<RreqFeature>(board); }

}  // namespace boardsim
