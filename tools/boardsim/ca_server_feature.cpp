// Car-access server feature: the peer (the car's GATT client) subscribes to indications once the
// link is up, confirms every indication one connection interval after it was sent, and can be
// made to write its CCC or finish a long write through the control interface.
#include <map>

#include "ble_device/wire/ca_server_wire.hpp"
#include "tools/boardsim/connection_feature.hpp"
#include "tools/boardsim/sim_board.hpp"

namespace boardsim {
namespace {

using namespace ble_device::wire;

// The CCC is a bit field, so both bits can be set at once, which makes 3 the largest value `ca
// ccc` accepts.
constexpr uint16_t kIndicationsEnabled = 0x0002;
constexpr uint16_t kNotificationsEnabled = 0x0001;
// ATT's longest attribute value; a long write carries at most this much.
constexpr size_t kMaxLongWrite = 512;

// Base 0 lets the prefix choose the base: "64" and "0x40" are both 64, and "010" is 8. The whole
// word must be used up, so "12x" gives nothing; stoll() throws on no digits or overflow, and that
// gives nothing too.
std::optional<long long> number(const std::string& s) {
  try {
    size_t used = 0;
    long long v = std::stoll(s, &used, 0);
    if (used != s.size()) return std::nullopt;
    return v;
  } catch (...) {
    return std::nullopt;
  }
}

// Plays both the server's firmware and the peer that uses it. The peer's actions are delayed
// through board timers that are not cancelled; each callback instead compares the boot number it
// captured with boots_ and checks the link again before acting.
class CaServerFeature : public Feature {
 public:
  using Feature::Feature;
  AppSpecifier app_specifier() const override { return AppSpecifier::APP_SPECIFIER_CA_SERVER; }

  // The status returned says only that the indication was taken; the peer's confirmation follows
  // as an event of its own.
  uint8_t handle(uint8_t cmd, std::span<const uint8_t> data) override {
    if (static_cast<CaServerCommands>(cmd) != CaServerCommands::CA_SERVER_CMD_SEND_INDICATION) return kUnknownCommand;
    auto r = sendIndicationCmdLayout().decode(data);
    if (!r.ok()) return kInvalidParameters;
    const uint16_t h = r.record["conn_handle"].get<uint16_t>();
    if (!linked_now(h)) return kUnknownConnection;
    // Looking up a handle with no entry creates one with value 0, so sending before the peer has
    // subscribed is disallowed.
    if (!(ccc_[h] & kIndicationsEnabled)) return kCommandDisallowed;
    const uint64_t boot = boots_;
    board_.after(interval(h), [this, h, boot] {
      // The board may have been reset or the link lost during the wait, and then no confirmation
      // may go out.
      if (boot != boots_ || !linked_now(h)) return;
      board_.send_event(indicationCnfLayout(), {{"event", event(CaServerEventType::NWP_CA_SERVER_INDICATION_CNF)},
                                                {"connection_handle", h},
                                                {"status", kAccepted}});
    });
    return kAccepted;
  }

  void reset() override {
    // Makes every callback still waiting from the previous boot do nothing.
    ++boots_;
    ccc_.clear();
  }

  // The peer subscribes two connection intervals after the link is made: with interval 40 that is
  // 2 x 50 ms = 100 ms.
  void linked(const Link& link, bool, const tesk::Bytes&, uint8_t) override {
    const uint16_t h = link.handle;
    const uint64_t boot = boots_;
    board_.after(interval(h) * 2, [this, h, boot] {
      if (boot == boots_ && linked_now(h)) ccc_update(h, kIndicationsEnabled);
    });
  }

  // "ca ccc HANDLE VALUE" and "ca long_write HANDLE HEX": what the peer does to the server.
  std::optional<std::string> control(const std::vector<std::string>& w) override {
    // No value means the command is not meant for this feature, as opposed to an "error:" answer.
    if (w.empty() || w[0] != "ca") return std::nullopt;
    if (w.size() != 4 || (w[1] != "ccc" && w[1] != "long_write"))
      return "error: usage: ca ccc HANDLE VALUE | ca long_write HANDLE HEX";
    const auto h = number(w[2]);
    if (!h || *h < 0 || *h > 0xFFFF) return "error: handle must be 0..65535";
    if (!linked_now(uint16_t(*h))) return "error: no link with handle " + w[2];
    if (w[1] == "ccc") {
      const auto v = number(w[3]);
      if (!v || *v < 0 || *v > (kIndicationsEnabled | kNotificationsEnabled)) return "error: CCC value must be 0..3";
      ccc_update(uint16_t(*h), uint16_t(*v));
      return "ok";
    }
    // A lone "-" stands for a write without data.
    auto bytes = tesk::parse_nice_bytes(w[3] == "-" ? "" : w[3]);
    if (!bytes || bytes->size() > kMaxLongWrite) return "error: data must be AA:BB hex of at most 512 bytes, or -";
    board_.send_event(longWriteDoneLayout(), {{"event", event(CaServerEventType::NWP_CA_SERVER_LONG_WRITE_DONE)},
                                              {"connection_handle", *h},
                                              {"data_len", bytes->size()},
                                              {"data", *bytes}});
    return "ok";
  }

 private:
  static uint16_t event(CaServerEventType t) { return static_cast<uint16_t>(t); }

  bool linked_now(uint16_t h) const { return board_.connection() && board_.connection()->has_link(h); }

  // The link stores its interval in units of 1.25 ms, hence the factor 1250. If the radio no
  // longer knows the link, 40 is assumed, which gives 50 ms.
  std::chrono::microseconds interval(uint16_t h) const {
    auto link = board_.radio().link(h);
    return std::chrono::microseconds(int64_t(link ? link->interval : 40) * 1250);
  }

  // The one place that changes a link's CCC, used by the automatic subscription and by `ca ccc`,
  // so the stored value and the one reported to the host agree.
  void ccc_update(uint16_t h, uint16_t value) {
    ccc_[h] = value;
    board_.send_event(cccUpdateLayout(), {{"event", event(CaServerEventType::NWP_CA_SERVER_CCC_UPDATE)},
                                          {"connection_handle", h},
                                          {"ccc_value", value}});
  }

  uint64_t boots_ = 0;
  // Last CCC value by connection handle; handle() reads it to decide whether an indication is
  // allowed.
  std::map<uint16_t, uint16_t> ccc_;
};

}  // namespace

std::unique_ptr<Feature> make_ca_server_feature(SimBoard& board) { return std::make_unique<CaServerFeature>(board); }

}  // namespace boardsim
