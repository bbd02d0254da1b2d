// Handover: the serving board exports a live link's state block; a candidate given that block
// takes its end of the link over in the virtual radio (link established with status 0xFC, then
// its status event); closing the serving node drops the serving board's side. On demand a
// candidate refuses with a status or never answers.
#include "ble_device/wire/handover_wire.hpp"
#include "tools/boardsim/connection_feature.hpp"
#include "tools/boardsim/link_block.hpp"

namespace boardsim {
namespace {

using namespace ble_device::wire;

constexpr uint8_t kEstablishedByHandover = 0xFC;
constexpr uint32_t kSyncFailed = kConnectionFailed;
// The candidate gives up on an anchor further away than this.
constexpr uint32_t kMaxOffsetUs = 5'000'000;

class HandoverFeature : public Feature {
 public:
  using Feature::Feature;
  AppSpecifier app_specifier() const override { return AppSpecifier::APP_SPECIFIER_HANDOVER; }

  uint8_t handle(uint8_t cmd, std::span<const uint8_t> data) override {
    switch (static_cast<HandoverCommands>(cmd)) {
      case HandoverCommands::HANDOVER_CMD_START_SN: return start_serving(data);
      case HandoverCommands::HANDOVER_CMD_START_CN: return start_candidate(data);
      case HandoverCommands::HANDOVER_CMD_CLOSE_SN: return close_serving(data);
    }
    return kUnknownCommand;
  }

  void reset() override {
    serving_.reset();
    ++epoch_;
  }

  std::optional<std::string> control(const std::vector<std::string>& w) override {
    if (w.empty() || w[0] != "handover") return std::nullopt;
    if (w.size() == 3 && w[1] == "refuse") {
      if (w[2] == "off") return refuse_status_ = 0, "ok";
      try {
        size_t used = 0;
        const long long v = std::stoll(w[2], &used, 0);
        if (used == w[2].size() && v >= 0 && v <= 0xFFFFFFFFLL) return refuse_status_ = uint32_t(v), "ok";
      } catch (...) {
      }
      return "error: handover refuse takes a status 0..4294967295 or off";
    }
    if (w.size() == 3 && w[1] == "silent" && (w[2] == "on" || w[2] == "off")) return silent_ = w[2] == "on", "ok";
    return "error: usage: handover refuse STATUS|off | handover silent on|off";
  }

 private:
  uint8_t start_serving(std::span<const uint8_t> data) {
    auto r = handoverStartSnCmdLayout().decode(data);
    if (!r.ok()) return kInvalidParameters;
    const uint16_t h = r.record["conn_handle"].get<uint16_t>();
    auto block = board_.connection() && board_.connection()->has_link(h)
                     ? block_of(board_.radio(), h, &board_, BlockKind::Handover)
                     : std::nullopt;
    if (!block) {
      send_sn_data(h, kUnknownConnection, {});
      return kAccepted;
    }
    serving_ = h;
    send_sn_data(h, 0, encode_block(*block));
    return kAccepted;
  }

  void send_sn_data(uint16_t h, uint32_t status, const tesk::Bytes& block) {
    board_.send_event(handoverSnDataLayout(), {{"event", static_cast<uint16_t>(HandoverEventType::NWP_HANDOVER_SN_DATA)},
                                               {"connection_handle", h},
                                               {"status", status},
                                               {"data_len", block.size()},
                                               {"data", block}});
  }

  void send_cn_status(uint16_t h, uint32_t status) {
    board_.send_event(handoverCnStatusLayout(), {{"event", static_cast<uint16_t>(HandoverEventType::NWP_HANDOVER_CN_STATUS)},
                                                 {"connection_handle", h},
                                                 {"status", status}});
  }

  uint8_t start_candidate(std::span<const uint8_t> data) {
    auto r = handoverStartCnCmdLayout().decode(data);
    if (!r.ok()) return kInvalidParameters;
    if (!board_.connection()) return kCommandDisallowed;
    if (silent_) return kAccepted;
    const tesk::Bytes bytes = r.record["data"].get<tesk::Bytes>();
    auto block = decode_block(bytes, BlockKind::Handover);
    if (!block) {
      // Not a block this board can follow: refused at once, no link is started.
      send_cn_status(0, kInvalidParameters);
      return kAccepted;
    }
    const uint32_t offset = r.record["offset"].get<uint32_t>();
    const uint32_t max_events = std::max<uint32_t>(1, r.record["max_num_conn_events"].get<uint32_t>());
    const uint64_t epoch = epoch_;
    board_.after(std::chrono::microseconds(std::min(offset, kMaxOffsetUs)), [this, epoch, b = *block, offset, max_events] {
      if (epoch == epoch_) take_over(b, offset, max_events);
    });
    return kAccepted;
  }

  // At the anchor: the candidate starts the link as established by handover, then reports
  // whether it got in step with the peer.
  void take_over(const LinkBlock& b, uint32_t offset, uint32_t max_events) {
    auto* conn = board_.connection();
    const auto interval = std::chrono::microseconds(int64_t(b.interval) * 1250);
    std::optional<Link> link;
    if (refuse_status_ == 0 && offset <= kMaxOffsetUs) {
      SimBoard* serving = nullptr;
      if (auto current = board_.radio().link(b.handle); current && current->id == b.link_id)
        serving = b.serving_central ? current->central : current->peripheral;
      if (serving == &board_) {
        // A board cannot hand a link over to itself; its own link stays as it is.
        send_cn_status(b.handle, kCommandDisallowed);
        return;
      }
      if (serving) link = board_.radio().take_over(b.handle, b.link_id, serving, &board_);
    }
    Link shown = link.value_or(Link{b.handle, nullptr, nullptr, b.phy, b.interval});
    conn->link_up(shown, b.serving_central, b.peer_address, b.peer_address_type, kEstablishedByHandover);
    const uint64_t epoch = epoch_;
    if (link) {
      board_.after(interval, [this, epoch, h = b.handle] {
        if (epoch == epoch_) send_cn_status(h, 0);
      });
      return;
    }
    const uint32_t status = refuse_status_ ? refuse_status_ : kSyncFailed;
    board_.after(interval * max_events, [this, epoch, h = b.handle, status] {
      if (epoch != epoch_) return;
      send_cn_status(h, status);
      board_.connection()->link_down(h, kConnectionFailed, false);
    });
  }

  uint8_t close_serving(std::span<const uint8_t> data) {
    auto r = handoverCloseSnCmdLayout().decode(data);
    if (!r.ok()) return kInvalidParameters;
    // The close names no link reliably (hosts send handle 0), so it ends the export in progress.
    if (!serving_) return kCommandDisallowed;
    const uint16_t h = *serving_;
    serving_.reset();
    if (r.record["status"].get<uint32_t>() != 0) return kAccepted;  // the candidate failed: keep serving
    if (board_.radio().peer(h, &board_)) board_.radio().terminate(h, &board_);
    else if (board_.connection()) board_.connection()->link_down(h, kReasonLocalHost, false);
    return kAccepted;
  }

  std::optional<uint16_t> serving_;
  uint64_t epoch_ = 0;
  // Survive resets, as the scenario's faults do.
  uint32_t refuse_status_ = 0;
  bool silent_ = false;
};

}  // namespace

std::unique_ptr<Feature> make_handover_feature(SimBoard& board) { return std::make_unique<HandoverFeature>(board); }

}  // namespace boardsim
