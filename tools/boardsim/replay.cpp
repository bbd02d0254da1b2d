#include "tools/boardsim/replay.hpp"

#include <regex>

#include "common/logging.hpp"
#include "tesk/teskparser.hpp"
#include "tools/boardsim/board_config.hpp"

namespace boardsim {
namespace {

namespace pcapng = tesk::pcapng;

std::optional<std::string> described(const std::string& description, const std::regex& pattern) {
  std::smatch m;
  if (std::regex_search(description, m, pattern)) return m[1].str();
  return std::nullopt;
}

}  // namespace

CapturedBoard captured_board(const pcapng::Capture& capture, const std::string& port) {
  std::vector<size_t> boards;
  std::string names;
  for (size_t i = 0; i < capture.interfaces.size(); ++i) {
    if (capture.interfaces[i].link_type != pcapng::kTeskLinkType) continue;
    boards.push_back(i);
    names += (names.empty() ? "" : ", ") + capture.interfaces[i].name;
  }
  if (boards.empty()) throw ConfigError("the capture holds no board (no interface of link type 147, TESK frames)");
  std::optional<size_t> chosen;
  if (port.empty()) {
    if (boards.size() > 1) throw ConfigError("the capture holds " + std::to_string(boards.size()) + " boards (" + names + "); choose one with --board PORT");
    chosen = boards.front();
  } else {
    for (size_t i : boards)
      if (capture.interfaces[i].name == port) chosen = i;
    if (!chosen) throw ConfigError("the capture holds no board " + port + "; it holds " + names);
  }
  CapturedBoard b;
  b.port = capture.interfaces[*chosen].name;
  b.description = capture.interfaces[*chosen].description;
  static const std::regex identifier(R"(identifier ([0-9A-Fa-f]{2}(?::[0-9A-Fa-f]{2}){5}))");
  static const std::regex serial(R"(probe serial ([^,\s]+))");
  b.identifier = described(b.description, identifier);
  b.serial_number = described(b.description, serial);
  for (const auto& p : capture.packets)
    if (p.interface == *chosen) b.packets.push_back(p);
  return b;
}

Replay::Replay(SimBoard& board, std::vector<pcapng::Packet> packets) : board_(board), packets_(std::move(packets)) {}

bool Replay::from_host(size_t index) const { return packets_[index].direction() == pcapng::Direction::outbound; }

void Replay::host_opened() {
  if (started_ || packets_.empty()) return;
  started_ = true;
  anchor_now_ = Clock::now();
  anchor_us_ = packets_.front().time_us;
  play();
}

void Replay::send(size_t index) {
  board_.send_bytes(packets_[index].data);
  ++played_;
}

void Replay::reschedule() {
  if (timer_) board_.cancel(timer_);
  timer_ = 0;
}

void Replay::play() {
  while (cursor_ < packets_.size()) {
    if (from_host(cursor_)) return;  // the host's turn
    const auto& p = packets_[cursor_];
    const auto offset = std::chrono::microseconds(p.time_us > anchor_us_ ? p.time_us - anchor_us_ : 0);
    const auto due = anchor_now_ + offset;
    const auto now = Clock::now();
    if (due > now) {
      timer_ = board_.after(std::chrono::duration_cast<std::chrono::microseconds>(due - now), [this] {
        timer_ = 0;
        play();
      });
      return;
    }
    send(cursor_++);
  }
}

void Replay::request(const tesk::TESKMessage& m) {
  const tesk::Bytes frame = tesk::TESKParser::build(static_cast<uint8_t>(m.type), m.subsystem, m.command, m.data);
  size_t next = cursor_;
  while (next < packets_.size() && !from_host(next)) ++next;
  for (size_t i = next; i < packets_.size(); ++i) {
    if (!from_host(i) || packets_[i].data != frame) continue;
    reschedule();
    // The board's packets up to the host's next captured request came before it: they go now.
    for (size_t k = cursor_; k < next; ++k) send(k);
    // Those between that request and this one answered requests this host did not make.
    cursor_ = i + 1;
    anchor_now_ = Clock::now();
    anchor_us_ = packets_[i].time_us;
    play();
    return;
  }
  if (m.type == tesk::TESKTypes::SyncReq) {
    const uint8_t cmd0 = static_cast<uint8_t>(static_cast<uint8_t>(tesk::TESKTypes::SyncRsp) * 32 + m.subsystem);
    for (size_t i = 0; i < packets_.size(); ++i) {
      const auto& d = packets_[i].data;
      if (from_host(i) || d.size() < 6 || d[0] != tesk::TESKParser::kSof || d[3] != cmd0 || d[4] != m.command) continue;
      send(i);
      return;
    }
  }
  korvane::log::root()->debug("replay: no captured answer for {}", tesk::nice_bytes(frame));
}

}  // namespace boardsim
