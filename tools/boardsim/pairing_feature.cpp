// Pairing feature: every link of a board that offers pairing is paired and bonded right after it
// comes up (the state events), bonds live in the board's non-volatile storage (kept across resets
// and power cycles, lost only when the simulator ends), and the board hands out its local OOB data.
// Keys are made from a secret drawn once per run, so two boards on one link derive the same LTK.
#include <algorithm>
#include <random>

#include "ble_device/wire/pairing_wire.hpp"
#include "tools/boardsim/connection_feature.hpp"
#include "tools/boardsim/sim_board.hpp"

namespace boardsim {
namespace {

using namespace ble_device::wire;

// The state field of the state events, as the board's bond manager numbers its states.
constexpr uint8_t kStateStarted = 0;
constexpr uint8_t kStateComplete = 1;
constexpr uint8_t kStateEncrypted = 2;
constexpr uint8_t kStateBondSaved = 3;
constexpr uint8_t kBonded = 0x01;
constexpr uint8_t kKeySize = 16;
// Bonds the storage holds; a new peer beyond that replaces the oldest bond.
constexpr size_t kMaxBonds = 8;

uint64_t run_secret() {
  static const uint64_t secret = [] {
    std::random_device rd;
    return (uint64_t(rd()) << 32) ^ rd();
  }();
  return secret;
}

uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// n key bytes for a label and the inputs, the same wherever they are made in this run.
tesk::Bytes derive(std::string_view label, std::span<const uint8_t> input, size_t n) {
  uint64_t h = run_secret();
  for (char c : label) h = mix(h ^ uint8_t(c));
  for (uint8_t b : input) h = mix(h ^ b);
  tesk::Bytes out;
  while (out.size() < n) {
    h = mix(h);
    for (int i = 0; i < 8 && out.size() < n; ++i) out.push_back(uint8_t(h >> (8 * i)));
  }
  return out;
}

ordered_json array(const tesk::Bytes& b) { return ordered_json(b); }

class PairingFeature : public Feature {
 public:
  using Feature::Feature;
  AppSpecifier app_specifier() const override { return AppSpecifier::APP_SPECIFIER_PAIRING; }

  uint8_t handle(uint8_t cmd, std::span<const uint8_t> data) override {
    const size_t n = board_.config().max_num_char_cfg;
    switch (static_cast<PairingCommands>(cmd)) {
      case PairingCommands::PAIRING_CMD_GET_MAX_NUM_CHAR_CFG:
        board_.send_event(maxNumCharCfgLayout(), {{"event", event(PairingEventType::NWP_PAIRING_MAX_NUM_CHAR_CFG)},
                                                  {"max_num_char_cfg", n}});
        return kAccepted;
      case PairingCommands::PAIRING_CMD_READ_BOND: {
        auto r = readBondCmdLayout().decode(data);
        if (!r.ok() || data.size() != readBondCmdLayout().fixed_size()) return kInvalidParameters;
        const tesk::Bytes address(data.begin() + 1, data.begin() + 7);
        const Stored* found = nullptr;
        if (r.record["mode"] == static_cast<uint8_t>(BondReadTypes::READ_BOND_BY_INDEX)) {
          // The payload has no index field: the board takes the first address byte as the index.
          if (address[0] < bonds_.size()) found = &bonds_[address[0]];
        } else {
          const uint8_t type = r.record["peer_address_type"].get<uint8_t>();
          for (const auto& b : bonds_)
            if (b.address == address && b.address_type == type) found = &b;
        }
        if (!found) return kKeyMissing;
        // A bond written under another count is cut or padded to the count of now.
        tesk::Bytes record = found->record;
        record.resize(bond_record_size(n), 0);
        board_.send_event_raw(event(PairingEventType::NWP_PAIRING_READ_BOND), record);
        return kAccepted;
      }
      case PairingCommands::PAIRING_CMD_WRITE_BOND: {
        if (data.size() != bond_record_size(n)) return kInvalidParameters;
        auto r = bondRecordLayout(n).decode(data);
        if (!r.ok()) return kInvalidParameters;
        store(tesk::Bytes(data.begin(), data.begin() + 6), data[6], tesk::Bytes(data.begin(), data.end()));
        const uint8_t status = kAccepted;
        board_.send_event_raw(event(PairingEventType::NWP_PAIRING_WRITE_BOND), std::span(&status, 1));
        return kAccepted;
      }
      case PairingCommands::PAIRING_CMD_SET_OOB_ENABLE: {
        auto r = setOobEnableCmdLayout().decode(data);
        if (!r.ok()) return kInvalidParameters;
        oob_enabled_[r.record["conn_handle"].get<uint16_t>()] = r.record["oob_enable"].get<uint8_t>() != 0;
        return kAccepted;
      }
      case PairingCommands::PAIRING_CMD_SET_REMOTE_OOB_DATA: {
        auto r = setRemoteOobDataCmdLayout().decode(data);
        if (!r.ok()) return kInvalidParameters;
        remote_oob_[r.record["conn_handle"].get<uint16_t>()] = tesk::Bytes(data.begin() + 2, data.end());
        return kAccepted;
      }
      case PairingCommands::PAIRING_CMD_GET_LOCAL_OOB_DATA: {
        auto r = getLocalOobDataCmdLayout().decode(data);
        if (!r.ok()) return kInvalidParameters;
        const uint16_t h = r.record["conn_handle"].get<uint16_t>();
        // Fresh values per boot and handle, as the controller draws them anew after a reset.
        tesk::Bytes input = board_.config().own_address_wire();
        input.push_back(uint8_t(h));
        input.push_back(uint8_t(h >> 8));
        input.push_back(uint8_t(boots_));
        board_.send_event(localOobDataLayout(), {{"event", event(PairingEventType::NWP_PAIRING_GET_LOCAL_OOB_DATA)},
                                                 {"connection_handle", h},
                                                 {"oob_confirm", array(derive("oob-confirm", input, kOobValueSize))},
                                                 {"oob_random", array(derive("oob-random", input, kOobValueSize))}});
        return kAccepted;
      }
    }
    return kUnknownCommand;
  }

  void reset() override {
    ++boots_;
    oob_enabled_.clear();
    remote_oob_.clear();
  }

  void linked(const Link& link, bool /*as_central*/, const tesk::Bytes& peer_address, uint8_t peer_type) override {
    const uint16_t h = link.handle;
    const uint64_t boot = boots_;
    // The bond manager starts once the link is up and needs a few connection events per step.
    const auto step = std::chrono::microseconds(int64_t(link.interval) * 1250);
    const uint8_t states[] = {kStateStarted, kStateComplete, kStateEncrypted, kStateBondSaved};
    for (size_t i = 0; i < std::size(states); ++i) {
      const uint8_t state = states[i];
      board_.after(step * int64_t(i + 1), [this, h, boot, state, peer_address, peer_type] {
        if (boot != boots_ || !board_.connection() || !board_.connection()->has_link(h)) return;
        if (state == kStateBondSaved) bond_with(peer_address, peer_type);
        send_state(h, state);
      });
    }
  }

 private:
  struct Stored {
    tesk::Bytes address;
    uint8_t address_type = 0;
    tesk::Bytes record;
  };

  static uint16_t event(PairingEventType t) { return static_cast<uint16_t>(t); }

  void send_state(uint16_t h, uint8_t state) {
    static constexpr PairingEventType kEvents[] = {
        PairingEventType::NWP_PAIRING_STATE_STARTED, PairingEventType::NWP_PAIRING_STATE_COMPLETE,
        PairingEventType::NWP_PAIRING_STATE_ENCRYPTED, PairingEventType::NWP_PAIRING_STATE_BOND_SAVED};
    board_.send_event(pairingStateLayout(),
                      {{"event", event(kEvents[state])}, {"connection_handle", h}, {"state", state}, {"status", 0}});
  }

  void store(tesk::Bytes address, uint8_t type, tesk::Bytes record) {
    auto same = std::find_if(bonds_.begin(), bonds_.end(),
                             [&](const Stored& b) { return b.address == address && b.address_type == type; });
    if (same != bonds_.end()) bonds_.erase(same);
    if (bonds_.size() >= kMaxBonds) bonds_.erase(bonds_.begin());
    bonds_.push_back(Stored{std::move(address), type, std::move(record)});
  }

  // The bond of a pairing just done: one LTK for both directions, made from the two addresses.
  void bond_with(const tesk::Bytes& peer_address, uint8_t peer_type) {
    tesk::Bytes own = board_.config().own_address_wire();
    tesk::Bytes pair = std::min(own, peer_address);
    const tesk::Bytes& other = std::max(own, peer_address);
    pair.insert(pair.end(), other.begin(), other.end());
    const tesk::Bytes ltk = derive("ltk", pair, 16);
    const tesk::Bytes rand = derive("rand", pair, 8);
    const tesk::Bytes div = derive("div", pair, 2);
    const size_t n = board_.config().max_num_char_cfg;
    ordered_json values{{"peer_address", array(peer_address)},
                        {"peer_address_type", peer_type == 0 ? 0 : 1},
                        {"state_flags", kBonded},
                        {"local_ltk", array(ltk)},
                        {"local_div", div[0] | (div[1] << 8)},
                        {"local_rand", array(rand)},
                        {"local_key_size", kKeySize},
                        {"peer_ltk", array(ltk)},
                        {"peer_div", div[0] | (div[1] << 8)},
                        {"peer_rand", array(rand)},
                        {"peer_key_size", kKeySize},
                        {"irk", array(derive("irk", peer_address, 16))},
                        {"srk", array(derive("srk", peer_address, 16))},
                        {"sign_count", 0},
                        {"char_cfg", array(tesk::Bytes(kBytesPerCharCfg * n, 0))}};
    store(peer_address, peer_type == 0 ? 0 : 1, bondRecordLayout(n).encode(values));
  }

  std::vector<Stored> bonds_;  // non-volatile: reset() leaves it alone
  uint64_t boots_ = 0;
  std::map<uint16_t, bool> oob_enabled_;
  std::map<uint16_t, tesk::Bytes> remote_oob_;
};

}  // namespace

std::unique_ptr<Feature> make_pairing_feature(SimBoard& board) { return std::make_unique<PairingFeature>(board); }

}  // namespace boardsim
