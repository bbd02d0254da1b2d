#include "tools/boardsim/cs_feature.hpp"

#include <fmt/format.h>

#include <cmath>

#include "ble_device/wire/cs_wire.hpp"

namespace boardsim {

using namespace ble_device::wire;
using namespace std::chrono_literals;

namespace {

constexpr uint8_t kUnsupportedFeature = 0x11;
// One procedure as the controller paces it: enable complete, the first subevent, its
// continuations, then the ranging application's distance.
constexpr auto kEnableDelay = 8ms, kFirstSubevent = 20ms, kSubeventGap = 8ms, kDistanceAfter = 10ms;
constexpr int kContinuations = 2;
constexpr uint8_t kStepsPerSubevent = 6;
constexpr uint8_t kStepBytes = 7;  // mode, channel, length and four bytes of tone data per step

uint16_t ev(CsEventType t) { return static_cast<uint16_t>(t); }

std::optional<double> parse_number(const std::string& s, double lo, double hi) {
  try {
    size_t used = 0;
    double v = std::stod(s, &used);
    if (used != s.size() || !(v >= lo) || !(v <= hi)) return std::nullopt;
    return v;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<bool> on_off(const std::string& s) {
  if (s == "on") return true;
  if (s == "off") return false;
  return std::nullopt;
}

}  // namespace

CsFeature::CsFeature(SimBoard& board)
    : Feature(board),
      model_(0x5EED ^ uint32_t(std::hash<std::string>{}(board.name()))),
      started_(Clock::now()),
      step_seed_(0xC0FFEEu ^ uint32_t(std::hash<std::string>{}(board.name()))) {}

void CsFeature::reset() {
  ++epoch_;
  configs_.clear();
  security_ = false;
  procedure_counter_ = 0;
}

void CsFeature::procedure_later(std::chrono::microseconds delay, std::function<void()> fn) {
  board_.after(delay, [this, epoch = epoch_, procedure = procedure_epoch_, fn = std::move(fn)] {
    if (epoch == epoch_ && procedure == procedure_epoch_) fn();
  });
}

double CsFeature::seconds_since_start() const { return std::chrono::duration<double>(Clock::now() - started_).count(); }

uint8_t CsFeature::link_status(uint16_t conn_handle) const {
  auto link = board_.radio().link(conn_handle);
  if (!link || (link->central != &board_ && link->peripheral != &board_)) return kUnknownConnection;
  SimBoard* peer = link->central == &board_ ? link->peripheral : link->central;
  if (!peer || !peer->config().has(capability_value_of("RTLS_CAP_CS"))) return kUnsupportedFeature;
  return kAccepted;
}

uint8_t CsFeature::handle(uint8_t cmd, std::span<const uint8_t> data) {
  auto decoded = [&](const tesk::Layout& layout) -> std::optional<ordered_json> {
    auto r = layout.decode(data);
    if (!r.ok() || data.size() != layout.fixed_size()) return std::nullopt;
    return std::move(r.record);
  };
  const uint64_t epoch = epoch_;
  auto later = [this, epoch](std::chrono::microseconds delay, std::function<void()> fn) {
    board_.after(delay, [this, epoch, fn = std::move(fn)] {
      if (epoch == epoch_) fn();
    });
  };
  switch (static_cast<CsCommands>(cmd)) {
    case CsCommands::CS_CMD_READ_LOCAL_CAP:
      return data.empty() ? kAccepted : kInvalidParameters;
    case CsCommands::CS_CMD_READ_REMOTE_CAP: {
      auto v = decoded(csConnHandleCmdLayout());
      if (!v) return kInvalidParameters;
      const uint16_t h = (*v)["conn_handle"].get<uint16_t>();
      later(12ms, [this, h] { remote_caps(h); });
      return kAccepted;
    }
    case CsCommands::CS_CMD_SECURITY_ENABLE: {
      auto v = decoded(csConnHandleCmdLayout());
      if (!v) return kInvalidParameters;
      const uint16_t h = (*v)["conn_handle"].get<uint16_t>();
      uint8_t status = link_status(h);
      // Only the link's central starts the CS security exchange.
      if (status == kAccepted && board_.radio().link(h)->central != &board_) status = kCommandDisallowed;
      later(30ms, [this, h, status] {
        if (status == kAccepted) security_ = true;
        board_.send_event(csSecurityEnableCompleteLayout(),
                          {{"event", ev(CsEventType::NWP_CS_SECURITY_ENABLE_COMPLETE)}, {"conn_handle", h}, {"status", status}});
      });
      return kAccepted;
    }
    case CsCommands::CS_CMD_SET_DEFAULT_SETTINGS:
      return decoded(csSetDefaultSettingsCmdLayout()) ? kAccepted : kInvalidParameters;
    case CsCommands::CS_CMD_READ_FAE_TABLE: {
      auto v = decoded(csConnHandleCmdLayout());
      if (!v) return kInvalidParameters;
      const uint16_t h = (*v)["conn_handle"].get<uint16_t>();
      later(15ms, [this, h] {
        std::vector<uint8_t> table(kCsFaeTableLen);
        // Small frequency-actuation errors in 0.5 ppm steps, two's complement.
        for (size_t i = 0; i < table.size(); ++i) table[i] = static_cast<uint8_t>(int8_t((int(i) * 7) % 9 - 4));
        board_.send_event(csReadRemoteFaeTableLayout(), {{"event", ev(CsEventType::NWP_CS_READ_REMOTE_FAE_TABLE)},
                                                         {"conn_handle", h},
                                                         {"status", link_status(h)},
                                                         {"fae_table", table}});
      });
      return kAccepted;
    }
    case CsCommands::CS_CMD_WRITE_FAE_TABLE:
      return decoded(csWriteFaeTableCmdLayout()) ? kAccepted : kInvalidParameters;
    case CsCommands::CS_CMD_CREATE_CONFIG: {
      auto v = decoded(csCreateConfigCmdLayout());
      if (!v) return kInvalidParameters;
      const uint16_t h = (*v)["conn_handle"].get<uint16_t>();
      const uint8_t id = (*v)["config_id"].get<uint8_t>();
      const uint8_t status = link_status(h);
      later(20ms, [this, h, id, status, p = *v] {
        if (status == kAccepted) configs_[id] = Config{p, std::nullopt};
        board_.send_event(csConfigCompleteLayout(), {{"event", ev(CsEventType::NWP_CS_CONFIG_COMPLETE)},
                                                     {"conn_handle", h},
                                                     {"status", status},
                                                     {"config_id", id},
                                                     {"state", status == kAccepted ? 1 : 0},
                                                     {"main_mode", p["main_mode"]},
                                                     {"sub_mode", p["sub_mode"]},
                                                     {"main_mode_min_steps", p["main_mode_min_steps"]},
                                                     {"main_mode_max_steps", p["main_mode_max_steps"]},
                                                     {"main_mode_repetition", p["main_mode_repetition"]},
                                                     {"mode_zero_steps", p["mode_zero_steps"]},
                                                     {"role", p["role"]},
                                                     {"rtt_type", p["rtt_type"]},
                                                     {"cs_sync_phy", p["cs_sync_phy"]},
                                                     {"channel_map", p["channel_map"]},
                                                     {"ch_m_repetition", p["channel_map_repetition"]},
                                                     {"ch_sel", p["ch_sel"]},
                                                     {"ch3c_shape", p["ch3c_shape"]},
                                                     {"ch3c_jump", p["ch3C_jump"]},
                                                     {"rfu0", 0},
                                                     {"t_ip1", 145},
                                                     {"t_ip2", 145},
                                                     {"t_fcs", 150},
                                                     {"t_pm", 40},
                                                     {"rfu", 0}});
      });
      return kAccepted;
    }
    case CsCommands::CS_CMD_REMOVE_CONFIG: {
      auto v = decoded(csRemoveConfigCmdLayout());
      if (!v) return kInvalidParameters;
      configs_.erase((*v)["config_id"].get<uint8_t>());
      return kAccepted;
    }
    case CsCommands::CS_CMD_SET_CHNL_CLASS:
      return decoded(csSetChnlClassCmdLayout()) ? kAccepted : kInvalidParameters;
    case CsCommands::CS_CMD_SET_PROCEDURE_PARAMS: {
      auto v = decoded(csSetProcedureParamsCmdLayout());
      if (!v) return kInvalidParameters;
      const uint8_t status = link_status((*v)["conn_handle"].get<uint16_t>());
      if (status != kAccepted) return status;
      auto it = configs_.find((*v)["config_id"].get<uint8_t>());
      if (it == configs_.end()) return kInvalidParameters;
      it->second.procedure = *v;
      return kAccepted;
    }
    case CsCommands::CS_CMD_PROCEDURE_ENABLE: {
      auto v = decoded(csProcedureEnableCmdLayout());
      if (!v) return kInvalidParameters;
      if (silent_) return kAccepted;  // a board that stopped answering: the command is swallowed
      const uint16_t h = (*v)["conn_handle"].get<uint16_t>();
      const uint8_t id = (*v)["config_id"].get<uint8_t>();
      ++procedure_epoch_;  // a new enable or a disable ends the procedure under way
      if ((*v)["enable"].get<uint8_t>() == 0) {
        board_.send_event(csProcedureEnableCompleteLayout(), {{"event", ev(CsEventType::NWP_CS_PROCEDURE_ENABLE_COMPLETE)},
                                                              {"status", 0}, {"conn_handle", h}, {"config_id", id},
                                                              {"enable", 0}, {"aci", 0}, {"pwr_delta", 0},
                                                              {"sub_event_len", 0}, {"sub_events_per_event", 0},
                                                              {"sub_event_interval", 0}, {"event_interval", 0},
                                                              {"procedure_interval", 0}, {"procedure_count", 0}});
        return kAccepted;
      }
      procedure_later(kEnableDelay, [this, h, id] { run_procedure(h, id); });
      return kAccepted;
    }
    case CsCommands::CS_CMD_SET_DEFAULT_ANT: {
      auto v = decoded(csSetDefaultAntCmdLayout());
      if (!v || (*v)["default_antenna_index"].get<uint8_t>() > 3) return kInvalidParameters;
      return kAccepted;
    }
  }
  return kUnknownCommand;
}

void CsFeature::remote_caps(uint16_t h) {
  board_.send_event(csReadRemoteCapsLayout(), {{"event", ev(CsEventType::NWP_CS_READ_REMOTE_CAPS)},
                                               {"conn_handle", h},
                                               {"status", link_status(h)},
                                               {"num_config", 4},
                                               {"max_procedures", 1},
                                               {"num_antennas", 1},
                                               {"max_ant_path", 1},
                                               {"role", 3},  // initiator and reflector
                                               {"optional_modes", 1},
                                               {"rtt_cap", 1},
                                               {"rtt_aa_only_n", 1},
                                               {"rtt_sounding_n", 0},
                                               {"rtt_random_payload_n", 0},
                                               {"nadm_sounding", 0},
                                               {"nadm_random_seq", 0},
                                               {"optional_cs_sync_phy", 2},
                                               {"no_fae", 0},
                                               {"ch_sel_3c", 1},
                                               {"cs_based_ranging", 1},
                                               {"t_ip1_cap", 0x00FF},
                                               {"t_ip2_cap", 0x00FF},
                                               {"t_fcs_cap", 0x03FF},
                                               {"t_pm_csap", 0x0007},
                                               {"t_sw_cap", 10},
                                               {"snr_tx_cap", 0x1F}});
}

void CsFeature::run_procedure(uint16_t h, uint8_t id) {
  uint8_t status = link_status(h);
  auto config = configs_.find(id);
  if (status == kAccepted && config == configs_.end()) status = kInvalidParameters;
  const ordered_json params = status == kAccepted && config->second.procedure ? *config->second.procedure : ordered_json::object();
  const uint32_t sub_event_len = params.value("max_sub_event_length", 55000u);
  board_.send_event(csProcedureEnableCompleteLayout(), {{"event", ev(CsEventType::NWP_CS_PROCEDURE_ENABLE_COMPLETE)},
                                                        {"status", status},
                                                        {"conn_handle", h},
                                                        {"config_id", id},
                                                        {"enable", status == kAccepted ? 1 : 0},
                                                        {"aci", params.value("aci", 0)},
                                                        {"pwr_delta", params.value("tx_power_delta", 0)},
                                                        {"sub_event_len", sub_event_len},
                                                        {"sub_events_per_event", 1},
                                                        {"sub_event_interval", 0},
                                                        {"event_interval", 2},
                                                        {"procedure_interval", params.value("max_procedure_interval", 0)},
                                                        {"procedure_count", params.value("max_procedure_count", 1)}});
  if (status != kAccepted) return;
  const uint16_t counter = procedure_counter_++;
  procedure_later(kFirstSubevent - kEnableDelay, [this, h, id, counter] { send_results(h, id, counter); });
}

void CsFeature::send_results(uint16_t h, uint8_t id, uint16_t counter) {
  auto steps = [this] {
    std::vector<uint8_t> d;
    d.reserve(kStepsPerSubevent * kStepBytes);
    for (uint8_t s = 0; s < kStepsPerSubevent; ++s) {
      step_seed_ = step_seed_ * 1664525u + 1013904223u;
      d.push_back(s == 0 ? 0 : 2);                               // mode 0 first, then tone steps
      d.push_back(static_cast<uint8_t>(2 + (step_seed_ >> 8) % 77));  // channel
      d.push_back(4);
      for (int k = 0; k < 4; ++k) d.push_back(static_cast<uint8_t>(step_seed_ >> (k * 8)));
    }
    return tesk::nice_bytes(d);
  };
  const size_t data_len = size_t(kStepsPerSubevent) * kStepBytes;
  // Done statuses: 0 complete, 1 partial results with more to follow.
  board_.send_event(csSubeventResultsLayout(), {{"event", ev(CsEventType::NWP_CS_SUBEVENT_RESULTS)},
                                                {"conn_handle", h},
                                                {"config_id", id},
                                                {"start_acl_connection_event", static_cast<uint16_t>(counter * 4u)},
                                                {"procedure_counter", counter},
                                                {"frequency_compensation", -12},
                                                {"reference_power_level", -20},
                                                {"procedure_done_status", 1},
                                                {"subevent_done_status", 1},
                                                {"abort_reason", 0},
                                                {"num_antenna_path", 1},
                                                {"num_steps_reported", kStepsPerSubevent},
                                                {"data_len", data_len},
                                                {"data", steps()}});
  for (int c = 1; c <= kContinuations; ++c) {
    const bool last = c == kContinuations;
    procedure_later(kSubeventGap * c, [this, h, id, last, steps, data_len] {
      board_.send_event(csSubeventResultsContinueLayout(), {{"event", ev(CsEventType::NWP_CS_SUBEVENT_RESULTS_CONTINUE)},
                                                            {"conn_handle", h},
                                                            {"config_id", id},
                                                            {"procedure_done_status", last ? 0 : 1},
                                                            {"subevent_done_status", last ? 0 : 1},
                                                            {"abort_reason", 0},
                                                            {"num_antenna_path", 1},
                                                            {"num_steps_reported", kStepsPerSubevent},
                                                            {"data_len", data_len},
                                                            {"data", steps()}});
    });
  }
  procedure_later(kSubeventGap * kContinuations + kDistanceAfter, [this] {
    const RangingSample s = model_.sample(seconds_since_start());
    last_ = s;
    ++procedures_;
    // The ranging application reports centimetres and percentages.
    const uint32_t cm = static_cast<uint32_t>(std::lround(s.measured_m * 100));
    if (!extended_) {
      board_.send_event(csDistanceResultsLayout(), {{"event", ev(CsEventType::NWP_CS_APP_DISTANCE_RESULTS)},
                                                    {"distance", cm},
                                                    {"quality", s.quality},
                                                    {"confidence", s.confidence}});
      return;
    }
    // Per-path estimates: the direct path first, then weaker reflections farther away.
    ordered_json music = ordered_json::array(), nn = ordered_json::array(), paths = ordered_json::array(),
                 qualities = ordered_json::array(), confidences = ordered_json::array();
    for (uint32_t p = 0; p < 4; ++p) {
      music.push_back(cm + p * 85);
      nn.push_back(cm + p * 90 + 3);
      paths.push_back(p == 0 ? 2 : 1);
      qualities.push_back(s.quality / (p + 1));
      confidences.push_back(s.confidence / (p + 1));
    }
    auto filler = [this](size_t n) {
      std::vector<uint8_t> b(n);
      for (auto& x : b) {
        step_seed_ = step_seed_ * 1664525u + 1013904223u;
        x = static_cast<uint8_t>(step_seed_ >> 24);
      }
      return b;
    };
    board_.send_event(csDistanceExtendedResultsLayout(), {{"event", ev(CsEventType::NWP_CS_APP_DISTANCE_EXTENDED_RESULTS)},
                                                          {"status", 0},
                                                          {"distance", cm},
                                                          {"quality", s.quality},
                                                          {"confidence", s.confidence},
                                                          {"numMpc", 4},
                                                          {"distanceMusic", music},
                                                          {"distanceNN", nn},
                                                          {"numMpcPaths", paths},
                                                          {"qualityPaths", qualities},
                                                          {"confidencePaths", confidences},
                                                          {"modeZeroStepsInit", filler(480)},
                                                          {"modeZeroStepsRef", filler(288)},
                                                          {"permutationIndexLocal", filler(75)},
                                                          {"stepsDataLocal", filler(1200)},
                                                          {"permutationIndexRemote", filler(75)},
                                                          {"stepsDataRemote", filler(1200)}});
  });
}

std::string CsFeature::status_text() const {
  ordered_json s{{"path", model_.path() == RangingModel::Path::Walk ? "walk" : "fixed"},
                 {"speed", model_.speed()},
                 {"fixed", model_.fixed_distance()},
                 {"noise", model_.noise()},
                 {"extended", extended_},
                 {"silent", silent_},
                 {"security", security_},
                 {"configs", configs_.size()},
                 {"procedures", procedures_}};
  s["last_distance"] = last_ ? ordered_json(last_->measured_m) : ordered_json(nullptr);
  s["last_true_distance"] = last_ ? ordered_json(last_->true_m) : ordered_json(nullptr);
  s["true_distance"] = model_.true_distance(seconds_since_start());
  return "ok " + korvane::json_text(s);
}

std::optional<std::string> CsFeature::control(const std::vector<std::string>& w) {
  if (w.empty() || w[0] != "ranging") return std::nullopt;
  static const std::string usage =
      "error: usage: ranging status | walk [SPEED_M_S] | fixed METRES | noise SIGMA_METRES | extended on|off | "
      "silent on|off";
  if (w.size() < 2) return usage;
  const std::string& what = w[1];
  if (what == "status" && w.size() == 2) return status_text();
  if (what == "walk" && w.size() <= 3) {
    double speed = 1.2;
    if (w.size() == 3) {
      auto v = parse_number(w[2], 0, 20);
      if (!v) return "error: walking speed must be 0..20 metres a second";
      speed = *v;
    }
    model_.walk(speed);
    return "ok";
  }
  if (what == "fixed" && w.size() == 3) {
    auto v = parse_number(w[2], 0, 1000);
    if (!v) return "error: distance must be 0..1000 metres";
    model_.fixed(*v);
    return "ok";
  }
  if (what == "noise" && w.size() == 3) {
    auto v = parse_number(w[2], 0, 10);
    if (!v) return "error: noise must be a standard deviation of 0..10 metres";
    model_.set_noise(*v);
    return "ok";
  }
  if ((what == "extended" || what == "silent") && w.size() == 3) {
    auto b = on_off(w[2]);
    if (!b) return "error: ranging " + what + " takes on or off";
    (what == "extended" ? extended_ : silent_) = *b;
    return "ok";
  }
  return usage;
}

std::unique_ptr<Feature> make_cs_feature(SimBoard& board) { return std::make_unique<CsFeature>(board); }

}  // namespace boardsim
