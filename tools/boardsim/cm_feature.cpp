// Connection monitoring. Serving: the board exports a live link's state block and reports the
// link's connection updates (PHY, channel map, parameters) from time to time and on the control
// command `cm_update`. Monitoring: given a valid block and the role opposite to the serving
// board's, the board synchronises within a few connection events and reports both packets of
// every connection event it hears. It hears an event only while its view of the link (interval,
// PHY, channel map) matches the link, so updates must be forwarded to it; hearing nothing for
// conn_timeout ms (the link went away, or an update was missed) ends with a supervision timeout.
#include <map>
#include <set>

#include "ble_device/wire/cm_wire.hpp"
#include "tools/boardsim/connection_feature.hpp"
#include "tools/boardsim/link_block.hpp"

namespace boardsim {
namespace {

using namespace ble_device::wire;
using namespace std::chrono_literals;

// Tick period for a session whose block could not be decoded, as there is then no link interval to
// go by.
constexpr auto kDefaultInterval = 50ms;
// The serving board's own updates come this often while it serves monitors.
constexpr auto kUpdatePeriod = 4s;

// The two halves share no state: serving_ with update_timer_ belongs to the exporting side,
// sessions_ to the following side, so one board can do both. Each session runs on its own timer,
// with tick() and schedule() calling each other in turn until end() or reset() stops them.
class CmFeature : public Feature {
 public:
  using Feature::Feature;
  AppSpecifier app_specifier() const override { return AppSpecifier::APP_SPECIFIER_CM; }

  uint8_t handle(uint8_t cmd, std::span<const uint8_t> data) override {
    switch (static_cast<CmCommands>(cmd)) {
      case CmCommands::CM_CMD_START_SERVING: return start_serving(data);
      case CmCommands::CM_CMD_START_MONITORING: return start_monitoring(data);
      case CmCommands::CM_CMD_STOP_MONITORING: return stop_monitoring(data);
      case CmCommands::CM_CMD_UPDATE_CONN: return update_conn(data);
    }
    return kUnknownCommand;
  }

  // Drops everything without sending stop events. The session timers must be cancelled first,
  // because their ids are lost with the map.
  void reset() override {
    for (auto& [h, s] : sessions_) board_.cancel(s.timer);
    sessions_.clear();
    serving_.clear();
    if (update_timer_) board_.cancel(*update_timer_), update_timer_.reset();
  }

  std::optional<std::string> control(const std::vector<std::string>& w) override {
    if (w.empty() || w[0] != "cm_update") return std::nullopt;
    static const std::map<std::string, CmConnUpdateType> kinds{{"phy", CmConnUpdateType::CM_PHY_UPDATE_EVT},
                                                               {"chan_map", CmConnUpdateType::CM_CHAN_MAP_UPDATE_EVT},
                                                               {"params", CmConnUpdateType::CM_PARAM_UPDATE_EVT}};
    if (w.size() != 2 || !kinds.count(w[1])) return "error: usage: cm_update phy|chan_map|params";
    if (serving_.empty()) return "error: the board serves no connection to monitors";
    // Walks a copy, because change_link() erases a handle from serving_ when its link is gone.
    for (uint16_t h : std::set<uint16_t>(serving_)) change_link(h, kinds.at(w[1]));
    return "ok";
  }

  // Passes on a PHY change made outside this class. The link is only read here, not changed, and
  // links that are not being served are ignored.
  void phy_changed(uint16_t h, uint8_t phy) {
    if (!serving_.count(h)) return;
    if (auto link = board_.radio().link(h)) send_update(h, *link, CmConnUpdateType::CM_PHY_UPDATE_EVT, {phy, phy});
  }

 private:
  // What the monitor believes about the link. It starts from the block and moves only with
  // update_conn(); heard() compares it with the link's real state.
  struct View {
    uint16_t interval;
    uint8_t phy;
    std::array<uint8_t, 5> chan_map;
    bool operator==(const View&) const = default;
  };
  struct Session {
    std::optional<LinkBlock> block;  // absent: the block was not one this board can follow
    uint8_t role = 0;
    View view{};
    uint32_t conn_timeout_ms = 5000;
    // Counts ticks without hearing the link, before synchronisation only.
    unsigned attempts_left = 1;
    bool synced = false;
    // Meaningful only once synced is true, as tick() sets both together.
    Clock::time_point last_heard;
    // The pending tick; it has to be cancelled before the session is erased or replaced.
    SimBoard::TimerId timer = 0;
    uint8_t direction_seed = 0;
  };

  // ---- serving ----
  uint8_t start_serving(std::span<const uint8_t> data) {
    auto r = cmConnHandleCmdLayout().decode(data);
    if (!r.ok()) return kInvalidParameters;
    const uint16_t h = r.record["conn_handle"].get<uint16_t>();
    if (!board_.connection() || !board_.connection()->has_link(h)) return kUnknownConnection;
    auto block = block_of(board_.radio(), h, &board_, BlockKind::Monitor);
    if (!block) return kUnknownConnection;
    const tesk::Bytes bytes = encode_block(*block);
    board_.send_event(cmServingDataLayout(), {{"event", static_cast<uint16_t>(CmEventType::NWP_CM_SERVING_DATA)},
                                              {"data_len", bytes.size()},
                                              {"data", bytes}});
    // Serving the same link again sends a fresh block but adds no second entry.
    serving_.insert(h);
    schedule_own_updates();
    return kAccepted;
  }

  // One timer covers all served links, so a call while it is pending does nothing.
  void schedule_own_updates() {
    if (update_timer_) return;
    update_timer_ = board_.after(kUpdatePeriod, [this] {
      update_timer_.reset();
      // A copy again, since both branches can erase from serving_.
      for (uint16_t h : std::set<uint16_t>(serving_)) {
        if (!board_.radio().peer(h, &board_)) serving_.erase(h);  // the link is gone
        else change_link(h, next_kind_);
      }
      // Stays within 0..2 and starts over after 2. Each period thus applies one kind of update to
      // all served links, and the same kind returns every 12 s.
      next_kind_ = static_cast<CmConnUpdateType>((static_cast<uint8_t>(next_kind_) + 1) % 3);
      // With nothing left to serve the timer lapses; the next start_serving() arms it again.
      if (!serving_.empty()) schedule_own_updates();
    });
  }

  // Changes the link in the radio at once and reports it with the current event counter.
  void change_link(uint16_t h, CmConnUpdateType kind) {
    tesk::Bytes data;
    // The callback edits the radio's link and records the new values in data, so the report
    // describes the state after the change. No link in return means it is gone, and serving ends.
    auto link = board_.radio().update(h, &board_, [&](Link& l) {
      switch (kind) {
        case CmConnUpdateType::CM_PHY_UPDATE_EVT:
          l.phy = l.phy == 2 ? 1 : 2;
          data = {l.phy, l.phy};
          break;
        case CmConnUpdateType::CM_CHAN_MAP_UPDATE_EVT:
          // Alternately leave out and take back the channels 8..15.
          l.chan_map[1] = l.chan_map[1] == 0xFF ? 0x00 : 0xFF;
          data.assign(l.chan_map.begin(), l.chan_map.end());
          break;
        case CmConnUpdateType::CM_PARAM_UPDATE_EVT:
          // Switches between 50 ms (40) and 30 ms (24).
          l.interval = l.interval == 40 ? 24 : 40;
          // Each value goes out low byte first: interval 40 is 28 00. A monitor's update_conn()
          // reads the interval back from the first two bytes.
          data = {uint8_t(l.interval), uint8_t(l.interval >> 8), uint8_t(l.latency), uint8_t(l.latency >> 8),
                  uint8_t(l.timeout), uint8_t(l.timeout >> 8)};
          break;
      }
    });
    if (!link) {
      serving_.erase(h);
      return;
    }
    send_update(h, *link, kind, data);
  }

  void send_update(uint16_t h, const Link& link, CmConnUpdateType kind, const tesk::Bytes& data) {
    board_.send_event(cmConnUpdateLayout(), {{"event", static_cast<uint16_t>(CmEventType::NWP_CM_CONN_UPDATE_EVENT)},
                                             {"connection_handle", h},
                                             {"access_addr", link.access_addr},
                                             {"event_counter", link.event_counter(Clock::now())},
                                             {"update_type", static_cast<uint8_t>(kind)},
                                             {"data_len", data.size()},
                                             {"data", data}});
  }

  // ---- monitoring ----
  uint8_t start_monitoring(std::span<const uint8_t> data) {
    auto r = cmStartMonitoringCmdLayout().decode(data);
    if (!r.ok()) return kInvalidParameters;
    const auto& v = r.record;
    Session s;
    // A block that cannot be decoded does not fail the command. The session starts anyway, never
    // hears anything, and ends with CM_SYNC_FAILED once its attempts are used up.
    s.block = decode_block(v["data"].get<tesk::Bytes>(), BlockKind::Monitor);
    s.role = v["conn_role"].get<uint8_t>();
    s.conn_timeout_ms = std::max<uint32_t>(1, v["conn_timeout"].get<uint32_t>());
    // At least 1, because tick() decrements before comparing with 0 and an unsigned 0 would wrap
    // around.
    s.attempts_left = std::max<unsigned>(1, v["max_sync_attempts"].get<unsigned>());
    // Sessions without a usable block share the key 0xFFFF, so a second one replaces the first.
    const uint16_t h = s.block ? s.block->handle : 0xFFFF;
    if (s.block) s.view = View{s.block->interval, s.block->phy, s.block->chan_map};
    // A new start for a link already followed starts over.
    if (auto old = sessions_.find(h); old != sessions_.end()) board_.cancel(old->second.timer), sessions_.erase(old);
    // Must come before schedule(), which looks the session up by handle.
    sessions_[h] = s;
    schedule(h);
    return kAccepted;
  }

  uint8_t stop_monitoring(std::span<const uint8_t> data) {
    auto r = cmConnHandleCmdLayout().decode(data);
    if (!r.ok()) return kInvalidParameters;
    const uint16_t h = r.record["conn_handle"].get<uint16_t>();
    if (!sessions_.count(h)) return kCommandDisallowed;
    end(h, CmStopReasonType::CM_USER_TERM);
    return kAccepted;
  }

  // Corrects the view of every session on that access address; the session itself carries on. Data
  // too short for its type is ignored, yet the command is still accepted.
  uint8_t update_conn(std::span<const uint8_t> data) {
    auto r = cmUpdateConnCmdLayout().decode(data);
    if (!r.ok()) return kInvalidParameters;
    const uint32_t access = r.record["access_addr"].get<uint32_t>();
    const tesk::Bytes d = r.record["data"].get<tesk::Bytes>();
    const ordered_json& kind = r.record["update_type"];
    // Updates of links this board does not follow are ignored, as forwarding goes to every monitor.
    for (auto& [h, s] : sessions_) {
      if (!s.block || s.block->access_addr != access) continue;
      // The decoded record holds the update type as its name, hence the text comparison.
      if (kind == "CM_PHY_UPDATE_EVT" && d.size() >= 1) s.view.phy = d[0];
      else if (kind == "CM_CHAN_MAP_UPDATE_EVT" && d.size() >= 5) std::copy_n(d.begin(), 5, s.view.chan_map.begin());
      else if (kind == "CM_PARAM_UPDATE_EVT" && d.size() >= 2) s.view.interval = uint16_t(d[0] | (d[1] << 8));
    }
    return kAccepted;
  }

  // The role the monitor must take: the opposite of the serving board's.
  static uint8_t right_role(const LinkBlock& b) {
    return static_cast<uint8_t>(b.serving_central ? CmrConnectionRoleTypes::CM_CONNECTION_ROLE_PERIPHERAL
                                                  : CmrConnectionRoleTypes::CM_CONNECTION_ROLE_CENTRAL);
  }

  // Gives the link only if the role is right, the link still exists and the view matches it
  // exactly. If the link moves to interval 24 while the view still says 40, nothing is heard until
  // the update is forwarded.
  std::optional<Link> heard(const Session& s) const {
    if (!s.block || s.role != right_role(*s.block)) return std::nullopt;
    auto link = board_.radio().link(s.block->handle);
    // A handle can come to mean another link, so the link's own id is compared too.
    if (!link || link->id != s.block->link_id) return std::nullopt;
    if (View{link->interval, link->phy, link->chan_map} != s.view) return std::nullopt;
    return link;
  }

  // Ticks at the link's real interval while the link exists, even if the view is out of date. Once
  // it is gone the view's interval is used, so that tick() keeps running and can notice the
  // timeout.
  void schedule(uint16_t h) {
    auto& s = sessions_.at(h);
    auto period = s.block ? std::chrono::microseconds(int64_t(s.view.interval) * 1250)
                          : std::chrono::duration_cast<std::chrono::microseconds>(kDefaultInterval);
    if (s.block)
      if (auto link = board_.radio().link(s.block->handle); link && link->id == s.block->link_id)
        period = std::chrono::microseconds(int64_t(link->interval) * 1250);
    s.timer = board_.after(period, [this, h] { tick(h); });
  }

  void tick(uint16_t h) {
    auto it = sessions_.find(h);
    if (it == sessions_.end()) return;
    Session& s = it->second;
    const auto now = Clock::now();
    auto link = heard(s);
    // While searching, each tick is one attempt. With 3 attempts at interval 40, a link that is
    // never heard fails on the third tick, after 150 ms. The tick that does succeed sends only the
    // start event; packet reports begin with the next one.
    if (!s.synced) {
      if (link) {
        s.synced = true;
        s.last_heard = now;
        send_start_or_stop(s, std::nullopt);
      } else if (--s.attempts_left == 0) {
        return end(h, CmStopReasonType::CM_SYNC_FAILED);
      }
    } else if (link) {
      s.last_heard = now;
      report(h, s, *link, now);
    } else if (now - s.last_heard >= std::chrono::milliseconds(s.conn_timeout_ms)) {
      // end() erases the session, so this must return without touching s or scheduling another
      // tick.
      return end(h, CmStopReasonType::CM_SUPERVISION_TIMEOUT);
    }
    schedule(h);
  }

  // Both packets of one connection event: the central's, then the peripheral's answer.
  void report(uint16_t h, Session& s, const Link& link, Clock::time_point now) {
    const uint16_t counter = link.event_counter(now);
    const uint8_t channel = channel_of(counter, link.chan_map);
    // dir 0 is the central's packet, dir 1 the peripheral's. Data length is 27 when counter + dir
    // is a multiple of 4, otherwise 0: at counter 3 that is the peripheral's packet, at counter 4
    // the central's.
    for (uint8_t dir = 0; dir < 2; ++dir) {
      // A repeatable variation of -2..2 derived from the counter: at counter 1 the central gets 7
      // % 5 - 2 = 0 and the peripheral 10 % 5 - 2 = -2.
      const int jitter = int((counter * 7u + dir * 3u) % 5u) - 2;
      board_.send_event(cmReportLayout(), {{"event", static_cast<uint16_t>(CmEventType::NWP_CM_REPORT)},
                                           {"connection_handle", h},
                                           {"packet_len", (counter + dir) % 4 == 0 ? 27 : 0},
                                           {"status", 0},
                                           {"conn_role", s.role},
                                           {"rssi", std::max(-127, board_.rssi() + jitter)},
                                           {"channel", channel},
                                           {"sn", counter & 1},
                                           {"nesn", (counter + dir) & 1}});
    }
  }

  // Channel selection #1 with hop 7 over the used channels of the map.
  static uint8_t channel_of(uint16_t counter, const std::array<uint8_t, 5>& map) {
    // The usable data channels among 0..36 in ascending order; channel c is bit c % 8 of byte c /
    // 8.
    std::vector<uint8_t> used;
    for (uint8_t c = 0; c < 37; ++c)
      if (map[c / 8] & (1u << (c % 8))) used.push_back(c);
    const uint8_t unmapped = static_cast<uint8_t>((uint32_t(counter + 1) * 7u) % 37u);
    // Also keeps the modulo below from dividing by zero.
    if (used.empty()) return unmapped;
    if (map[unmapped / 8] & (1u << (unmapped % 8))) return unmapped;
    // Example with channels 8..15 left out, so 29 are used: counter 1 gives unmapped 14, which is
    // not in the map, and entry 14 % 29 = 14 of the list is channel 22.
    return used[unmapped % used.size()];
  }

  // Builds start and stop events from the same fields; a reason selects the stop layout. A session
  // without a block reports the defaults of LinkBlock and six zero bytes as address.
  void send_start_or_stop(const Session& s, std::optional<CmStopReasonType> reason) {
    const LinkBlock b = s.block.value_or(LinkBlock{});
    ordered_json v{{"event", static_cast<uint16_t>(reason ? CmEventType::NWP_CM_STOP : CmEventType::NWP_CM_START)},
                   {"access_addr", b.access_addr},
                   {"connection_handle", b.handle},
                   {"address_type", b.peer_address_type},
                   {"dev_address", b.peer_address.size() == 6 ? b.peer_address : tesk::Bytes(6, 0)}};
    if (reason) {
      v["stop_reason"] = static_cast<uint8_t>(*reason);
      board_.send_event(cmStopLayout(), v);
    } else {
      board_.send_event(cmStartLayout(), v);
    }
  }

  void end(uint16_t h, CmStopReasonType reason) {
    auto it = sessions_.find(h);
    if (it == sessions_.end()) return;
    board_.cancel(it->second.timer);
    // Sent before the erase, since it reads the session. References to the session are invalid
    // once this method returns.
    send_start_or_stop(it->second, reason);
    sessions_.erase(it);
  }

  // Keyed by the handle found in the block, which is the serving board's handle for the link.
  std::map<uint16_t, Session> sessions_;
  std::set<uint16_t> serving_;
  std::optional<SimBoard::TimerId> update_timer_;
  CmConnUpdateType next_kind_ = CmConnUpdateType::CM_PHY_UPDATE_EVT;
};

}  // namespace

std::unique_ptr<Feature> make_cm_feature(SimBoard& board) { return std::make_unique<CmFeature>(board); }

// The cast is unchecked, so cm must be a feature made by make_cm_feature().
void cm_phy_changed(Feature& cm, uint16_t handle, uint8_t phy) { static_cast<CmFeature&>(cm).phy_changed(handle, phy); }

}  // namespace boardsim
