#pragma once
// A board played by the test on the master side of a real pseudo-terminal (on Windows, which has
// none, on the accepting side of a socket:// port): it cuts the frames the host writes and answers
// them as the test scripts it (identify, or nothing at all), and sends whatever frames the test
// asks for.
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "rtls/rtls_subsystem.hpp"
#if defined(_WIN32)
#include "tests/support/socket_line.hpp"
#else
#include "tests/support/pty_pair.hpp"
#endif

namespace korvane::test {

#if defined(_WIN32)
using BoardLine = SocketLine;
#else
using BoardLine = PtyPair;
#endif

struct BoardIdentity {
  uint32_t capabilities = 0x2000 | 0x400;  // connection, central
  uint16_t revNum = 1;
  int devId = 5;
  std::string identifier = "66:55:44:33:22:11";
};

class ScriptedBoard {
 public:
  using Identity = BoardIdentity;

  ScriptedBoard() : ScriptedBoard(BoardIdentity{}) {}
  explicit ScriptedBoard(Identity id) : identity_(std::move(id)), parser_(rtls::nodeSubsystemMap()) {
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedBoard() {
    stop_ = true;
    thread_.join();
  }

  const std::string& port() const { return line_.slave_path(); }
  BoardLine& line() { return line_; }

  // Whether and when the board answers the identify request.
  void set_answer_identify(bool on) { answer_identify_ = on; }
  void set_identify_delay(std::chrono::milliseconds d) { identify_delay_ = d; }
  // Frames the board sends right after it sees the identify request, before its answer.
  void set_before_identify(std::vector<tesk::Bytes> frames) {
    std::lock_guard lock(mutex_);
    before_identify_ = std::move(frames);
  }

  // Requests the host wrote, in order.
  std::vector<tesk::TESKMessage> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  bool wait_received(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (received().size() >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  void send(const tesk::Bytes& frame) {
    std::lock_guard lock(write_mutex_);
    line_.write(frame);
  }
  // An NWP event: event type, then data.
  void send_nwp_event(uint16_t event_type, std::vector<uint8_t> data) {
    tesk::Bytes payload{static_cast<uint8_t>(event_type & 0xFF), static_cast<uint8_t>(event_type >> 8)};
    payload.insert(payload.end(), data.begin(), data.end());
    send(tesk::TESKParser::build(2, rtls::kRtlsSubsystem, 144, payload));
  }
  void send_rtls(const char* definition, const tesk::ordered_json& values, uint8_t type) {
    const auto* def = rtls::rtlsDefinition().find(definition);
    auto data = def->layout->encode(values);
    send(tesk::TESKParser::build(type, rtls::kRtlsSubsystem, def->command, data));
  }

  tesk::Bytes identify_response() const {
    tesk::ordered_json v{{"capabilities", identity_.capabilities},
                         {"revNum", identity_.revNum},
                         {"devId", identity_.devId},
                         {"identifier", identity_.identifier}};
    auto data = rtls::rtlsDefinition().find("IdentifyRsp")->layout->encode(v);
    return tesk::TESKParser::build(3, rtls::kRtlsSubsystem, 0, data);
  }

 private:
  void run() {
    tesk::Bytes buffer;
    while (!stop_) {
      auto got = line_.read_for(std::chrono::milliseconds(20));
      buffer.insert(buffer.end(), got.begin(), got.end());
      while (true) {
        auto cut = parser_.cut(buffer);
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<long>(cut.consumed));
        if (!cut.message) break;
        on_request(*cut.message);
      }
    }
  }

  void on_request(const tesk::TESKMessage& m) {
    {
      std::lock_guard lock(mutex_);
      received_.push_back(m);
    }
    if (m.subsystem != rtls::kRtlsSubsystem || m.command != 0) return;
    std::vector<tesk::Bytes> early;
    {
      std::lock_guard lock(mutex_);
      early = before_identify_;
    }
    for (const auto& f : early) send(f);
    if (!answer_identify_) return;
    std::this_thread::sleep_for(identify_delay_.load());
    send(identify_response());
  }

  Identity identity_;
  tesk::TESKParser parser_;
  BoardLine line_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> answer_identify_{true};
  std::atomic<std::chrono::milliseconds> identify_delay_{std::chrono::milliseconds(0)};
  std::mutex mutex_;
  std::mutex write_mutex_;
  std::vector<tesk::Bytes> before_identify_;
  std::vector<tesk::TESKMessage> received_;
  std::thread thread_;
};

}  // namespace korvane::test
