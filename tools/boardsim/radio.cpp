#include "tools/boardsim/radio.hpp"

#include <algorithm>

#include "tools/boardsim/sim_board.hpp"

namespace boardsim {

void VirtualRadio::start_advertising(Advertiser adv) {
  std::lock_guard lock(mutex_);
  std::erase_if(advertisers_, [&](const Advertiser& a) { return a.board == adv.board; });
  // A waiting initiator connects to the new advertiser at once instead of being listed.
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->address == adv.address && it->central != adv.board) {
      Pending p = *it;
      pending_.erase(it);
      establish_locked(p, adv);
      return;
    }
  }
  advertisers_.push_back(std::move(adv));
}

void VirtualRadio::stop_advertising(SimBoard* board) {
  std::lock_guard lock(mutex_);
  std::erase_if(advertisers_, [&](const Advertiser& a) { return a.board == board; });
}

std::vector<Advertiser> VirtualRadio::advertisers_except(const SimBoard* board) const {
  std::lock_guard lock(mutex_);
  std::vector<Advertiser> out;
  for (const auto& a : advertisers_)
    if (a.board != board) out.push_back(a);
  return out;
}

void VirtualRadio::connect(SimBoard* central, const tesk::Bytes& address, uint8_t phy, bool rtls) {
  std::lock_guard lock(mutex_);
  std::erase_if(pending_, [&](const Pending& p) { return p.central == central; });
  Pending p{central, address, phy, rtls};
  for (auto it = advertisers_.begin(); it != advertisers_.end(); ++it) {
    if (it->address == address && it->board != central) {
      Advertiser adv = *it;
      advertisers_.erase(it);
      establish_locked(p, adv);
      return;
    }
  }
  pending_.push_back(std::move(p));
}

bool VirtualRadio::cancel_connect(SimBoard* central) {
  std::lock_guard lock(mutex_);
  return std::erase_if(pending_, [&](const Pending& p) { return p.central == central; }) > 0;
}

void VirtualRadio::establish_locked(const Pending& p, const Advertiser& adv) {
  // The lowest free handle, so a first link has handle 0 as most command defaults expect.
  uint16_t handle = 0;
  while (links_.count(handle)) ++handle;
  Link link{handle, p.central, adv.board, p.phy ? p.phy : uint8_t(1), p.central->config().timing.conn_interval, p.rtls};
  link.id = ++next_link_id_;
  // Access addresses differ per link, as a controller draws a fresh one for each connection.
  link.access_addr = 0x8E89BED6u ^ (link.id * 0x9E3779B1u);
  link.since = std::chrono::steady_clock::now();
  links_[handle] = link;
  const tesk::Bytes central_address = p.central->config().own_address_wire();
  const uint8_t central_type = p.central->config().own_address_type();
  SimBoard* central = p.central;
  SimBoard* peripheral = adv.board;
  peripheral->post([peripheral, link, central_address, central_type] {
    peripheral->link_up(link, false, central_address, central_type);
  });
  central->post([central, link, address = adv.address, type = adv.address_type] { central->link_up(link, true, address, type); });
}

bool VirtualRadio::terminate(uint16_t handle, SimBoard* by) {
  std::lock_guard lock(mutex_);
  auto it = links_.find(handle);
  if (it == links_.end() || (it->second.central != by && it->second.peripheral != by)) return false;
  const Link link = it->second;
  links_.erase(it);
  SimBoard* other = link.central == by ? link.peripheral : link.central;
  by->post([by, link] { by->link_down(link.handle, kReasonLocalHost, link.rtls && link.central == by); });
  other->post([other, link] { other->link_down(link.handle, kReasonRemoteUser, link.rtls && link.central == other); });
  return true;
}

bool VirtualRadio::set_phy(uint16_t handle, SimBoard* by, uint8_t phy) {
  std::lock_guard lock(mutex_);
  auto it = links_.find(handle);
  if (it == links_.end() || (it->second.central != by && it->second.peripheral != by)) return false;
  it->second.phy = phy;
  for (SimBoard* b : {it->second.central, it->second.peripheral}) b->post([b, handle, phy] { b->phy_changed(handle, phy); });
  return true;
}

std::optional<Link> VirtualRadio::link(uint16_t handle) const {
  std::lock_guard lock(mutex_);
  auto it = links_.find(handle);
  if (it == links_.end()) return std::nullopt;
  return it->second;
}

SimBoard* VirtualRadio::peer(uint16_t handle, const SimBoard* board) const {
  std::lock_guard lock(mutex_);
  auto it = links_.find(handle);
  if (it == links_.end()) return nullptr;
  if (it->second.central == board) return it->second.peripheral;
  if (it->second.peripheral == board) return it->second.central;
  return nullptr;
}

uint16_t Link::event_counter(std::chrono::steady_clock::time_point now) const {
  const auto period = std::chrono::microseconds(int64_t(interval) * 1250);
  return static_cast<uint16_t>((now - since) / period);
}

std::optional<Link> VirtualRadio::take_over(uint16_t handle, uint32_t id, SimBoard* from, SimBoard* to) {
  std::lock_guard lock(mutex_);
  auto it = links_.find(handle);
  if (it == links_.end() || it->second.id != id) return std::nullopt;
  Link& link = it->second;
  if (link.central == from) link.central = to;
  else if (link.peripheral == from) link.peripheral = to;
  else return std::nullopt;
  link.rtls = false;
  return link;
}

std::optional<Link> VirtualRadio::update(uint16_t handle, SimBoard* by, const std::function<void(Link&)>& change) {
  std::lock_guard lock(mutex_);
  auto it = links_.find(handle);
  if (it == links_.end() || (it->second.central != by && it->second.peripheral != by)) return std::nullopt;
  Link& link = it->second;
  const auto now = std::chrono::steady_clock::now();
  const uint16_t counter = link.event_counter(now);
  change(link);
  link.since = now - std::chrono::microseconds(int64_t(counter) * int64_t(link.interval) * 1250);
  return link;
}

void VirtualRadio::drop_board(SimBoard* board) {
  std::lock_guard lock(mutex_);
  std::erase_if(advertisers_, [&](const Advertiser& a) { return a.board == board; });
  std::erase_if(pending_, [&](const Pending& p) { return p.central == board; });
  for (auto it = links_.begin(); it != links_.end();) {
    const Link link = it->second;
    if (link.central != board && link.peripheral != board) {
      ++it;
      continue;
    }
    it = links_.erase(it);
    SimBoard* other = link.central == board ? link.peripheral : link.central;
    other->post([other, link] { other->link_down(link.handle, kReasonSupervisionTimeout, link.rtls && link.central == other); });
  }
}

}  // namespace boardsim
