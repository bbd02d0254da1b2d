#include "tools/boardsim/l2cap_feature.hpp"

#include "ble_device/wire/l2cap_wire.hpp"

namespace boardsim {

using namespace ble_device::wire;

namespace {
constexpr uint16_t kReasonLinkLost = 0x0008;
L2capFeature* l2cap_of(SimBoard& b) { return dynamic_cast<L2capFeature*>(b.feature(AppSpecifier::APP_SPECIFIER_L2CAP)); }
}  // namespace

uint16_t L2capFeature::allocate_cid() const {
  uint16_t cid = 0x40;  // dynamically allocated LE channel identifiers start here
  while (channels_.count(cid)) ++cid;
  return cid;
}

uint8_t L2capFeature::handle(uint8_t cmd, std::span<const uint8_t> data) {
  switch (static_cast<L2CAPCommands>(cmd)) {
    case L2CAPCommands::L2CAP_CMD_CREATE_PSM: {
      auto r = createPsmCmdLayout().decode(data);
      if (!r.ok()) return kInvalidParameters;
      psms_.insert(r.record["psm"].get<uint16_t>());
      return kAccepted;
    }
    case L2CAPCommands::L2CAP_CMD_CLOSE_PSM: {
      auto r = closePsmCmdLayout().decode(data);
      if (!r.ok()) return kInvalidParameters;
      const uint16_t psm = r.record["psm_num"].get<uint16_t>();
      if (!psms_.erase(psm)) return kInvalidParameters;
      return kAccepted;
    }
    case L2CAPCommands::L2CAP_CMD_CONNECT_REQ: {
      auto r = l2capConnectReqCmdLayout().decode(data);
      if (!r.ok()) return kInvalidParameters;
      const uint16_t h = r.record["conn_handle"].get<uint16_t>();
      const uint16_t psm = r.record["psm"].get<uint16_t>();
      const uint16_t peer_psm = r.record["peer_psm"].get<uint16_t>();
      SimBoard* peer = board_.radio().peer(h, &board_);
      if (!peer) return kUnknownConnection;
      const uint16_t cid = allocate_cid();
      // Reserve the identifier until the peer answers.
      channels_[cid] = Channel{h, psm, 0};
      SimBoard* self = &board_;
      peer->post([peer, self, h, psm, peer_psm, cid] {
        if (auto* l = l2cap_of(*peer)) l->incoming(self, h, peer_psm, psm, cid);
        else self->post([self, cid, psm] {
          if (auto* me = l2cap_of(*self)) me->established(kResultPsmNotSupported, cid, psm, 0);
        });
      });
      return kAccepted;
    }
    case L2CAPCommands::L2CAP_CMD_SEND_SDU: {
      auto r = sendSduCmdLayout().decode(data);
      if (!r.ok()) return kInvalidParameters;
      const uint16_t cid = r.record["CID"].get<uint16_t>();
      auto it = channels_.find(cid);
      if (it == channels_.end() || it->second.peer_cid == 0) return kInvalidParameters;
      SimBoard* peer = board_.radio().peer(it->second.conn_handle, &board_);
      if (!peer) return kUnknownConnection;
      auto bytes = r.record["payload"].get<std::vector<uint8_t>>();
      peer->post([peer, peer_cid = it->second.peer_cid, bytes = std::move(bytes)]() mutable {
        if (auto* l = l2cap_of(*peer)) l->data_in(peer_cid, std::move(bytes));
      });
      return kAccepted;
    }
    case L2CAPCommands::L2CAP_CMD_DISCONNECT_REQ:
      break;
  }
  return kUnknownCommand;
}

void L2capFeature::incoming(SimBoard* from, uint16_t conn_handle, uint16_t psm, uint16_t from_psm, uint16_t from_cid) {
  if (!psms_.count(psm)) {
    from->post([from, from_cid, from_psm] {
      if (auto* l = l2cap_of(*from)) l->established(kResultPsmNotSupported, from_cid, from_psm, 0);
    });
    return;
  }
  const uint16_t cid = allocate_cid();
  channels_[cid] = Channel{conn_handle, psm, from_cid};
  established(0, cid, psm, from_cid);
  from->post([from, from_cid, from_psm, cid] {
    if (auto* l = l2cap_of(*from)) l->established(0, from_cid, from_psm, cid);
  });
}

void L2capFeature::established(uint16_t result, uint16_t cid, uint16_t psm, uint16_t peer_cid) {
  if (result == 0) {
    auto it = channels_.find(cid);
    if (it != channels_.end()) it->second.peer_cid = peer_cid;
  } else {
    channels_.erase(cid);
  }
  board_.send_event(l2capChannelEstablishedLayout(),
                    {{"event", static_cast<uint16_t>(L2CAPEventType::NWP_L2CAP_CHANNEL_ESTABLISHED)},
                     {"result", result},
                     {"CID", cid},
                     {"psm", psm},
                     {"mtu", kMtu},
                     {"mps", kMps},
                     {"credits", kCredits},
                     {"peerCID", peer_cid},
                     {"peerMtu", result ? 0 : kMtu},
                     {"peerMps", result ? 0 : kMps},
                     {"peerCredits", result ? 0 : kCredits},
                     {"peerCreditThreshold", result ? 0 : kCreditThreshold}});
}

void L2capFeature::data_in(uint16_t cid, std::vector<uint8_t> data) {
  auto it = channels_.find(cid);
  if (it == channels_.end()) return;
  board_.send_event(l2capDataReceivedLayout(), {{"event", static_cast<uint16_t>(L2CAPEventType::NWP_L2CAP_DATA_RECEIVED)},
                                                {"connHandle", it->second.conn_handle},
                                                {"CID", cid},
                                                {"data_len", data.size()},
                                                {"data", data}});
}

void L2capFeature::terminated(uint16_t cid, uint16_t reason) {
  auto it = channels_.find(cid);
  if (it == channels_.end()) return;
  const uint16_t peer_cid = it->second.peer_cid;
  channels_.erase(it);
  board_.send_event(l2capChannelTerminatedLayout(),
                    {{"event", static_cast<uint16_t>(L2CAPEventType::NWP_L2CAP_CHANNEL_TERMINATED)},
                     {"CID", cid},
                     {"peerCID", peer_cid},
                     {"reason", reason}});
}

void L2capFeature::link_closed(uint16_t conn_handle) {
  std::vector<uint16_t> gone;
  for (const auto& [cid, ch] : channels_)
    if (ch.conn_handle == conn_handle) gone.push_back(cid);
  for (uint16_t cid : gone) terminated(cid, kReasonLinkLost);
}

void L2capFeature::reset() {
  psms_.clear();
  channels_.clear();
}


std::unique_ptr<Feature> make_l2cap_feature(SimBoard& board) { return std::make_unique<L2capFeature>(board); }

}  // namespace boardsim
