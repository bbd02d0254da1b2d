#pragma once
// One simulated board on its own pseudo-terminal. A single thread owns all of the board's state:
// it reads the host's frames, answers RTLS requests, runs the feature modules and timers, and
// writes frames with whatever faults are switched on. Other threads reach it through `post`.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/json_text.hpp"
#include "tesk/layout.hpp"
#include "tesk/lorimrequest.hpp"
#include "tesk/teskparser.hpp"
#include "tools/boardsim/board_config.hpp"
#include "tools/boardsim/feature.hpp"
#include "platform/wake_event.hpp"
#include "tools/boardsim/radio.hpp"

namespace boardsim {

using Clock = std::chrono::steady_clock;
using korvane::ordered_json;

class FloodSource;
class ConnectionFeature;
class Replay;

enum class PowerState : uint8_t { On, Booting, Off, Unplugged };

// Counters a test or the status command can read from any thread.
struct BoardStats {
  std::atomic<uint64_t> frames_in{0};
  std::atomic<uint64_t> frames_out{0};
  std::atomic<uint64_t> frames_dropped{0};  // nobody had the port open, or power was off
  std::atomic<uint64_t> identifies{0};
};

class SimBoard {
 public:
  using TimerId = uint64_t;

  SimBoard(BoardConfig config, VirtualRadio& radio);
  ~SimBoard();
  SimBoard(const SimBoard&) = delete;
  SimBoard& operator=(const SimBoard&) = delete;

  // Opens the pseudo-terminal; throws std::system_error on failure.
  void open();
  // Board thread: runs after `plug` gave the board a new pseudo-terminal, with its path.
  void set_on_plugged(std::function<void(const std::string& pty_path)> fn) { on_plugged_ = std::move(fn); }
  void start();
  void stop();
  void join();

  const BoardConfig& config() const { return config_; }
  const std::string& name() const { return config_.name; }
  const std::string& pty_path() const { return pty_path_; }
  BoardStats& stats() { return stats_; }
  VirtualRadio& radio() { return radio_; }

  // A board that plays a capture instead of its features (tools/boardsim/replay.hpp). Set before start.
  void set_replay(std::unique_ptr<Replay> replay);

  // Runs fn on the board's thread. Any thread.
  void post(std::function<void()> fn);
  // Runs fn on the board's thread and waits for its answer (the control interface's commands).
  std::string call(std::function<std::string()> fn, std::chrono::milliseconds timeout = std::chrono::seconds(2));

  // ---- board thread only ----
  TimerId after(std::chrono::microseconds delay, std::function<void()> fn);
  void cancel(TimerId id);
  // Sends an NWP event: the values are encoded with the layout, which begins with "event".
  void send_event(const tesk::Layout& layout, const ordered_json& values);
  // Sends an NWP event without layout: the type, then the data bytes.
  void send_event_raw(uint16_t event_type, std::span<const uint8_t> data);
  // Sends bytes exactly as given (a replayed capture's frames, noise and damaged frames alike).
  void send_bytes(std::span<const uint8_t> bytes);
  // Sends an RTLS or UTIL frame built from a definition of that subsystem.
  void send_definition(const tesk::SubsystemDefinition& subsystem, std::string_view definition, const ordered_json& values);
  // Failed or refused NWP command: NWP_COMMON_COMMAND_STATUS_EVENT with the command's opcode.
  void command_status(uint8_t status, uint8_t app_specifier, uint8_t cmd);
  Feature* feature(ble_device::wire::AppSpecifier which) const;
  ConnectionFeature* connection() const { return connection_; }
  double distance() const { return distance_; }
  int8_t rssi() const;
  bool powered() const { return power_ == PowerState::On; }

  // Radio callbacks, posted onto the board's thread.
  void link_up(const Link& link, bool as_central, const tesk::Bytes& peer_address, uint8_t peer_address_type);
  void link_down(uint16_t handle, uint8_t reason, bool rtls);
  void phy_changed(uint16_t handle, uint8_t phy);

  // Control operations (board thread; the control server reaches them through `call`).
  std::string control(const std::string& line);

 private:
  struct Timer {
    TimerId id;
    std::function<void()> fn;
  };
  struct Chunk {
    tesk::Bytes bytes;
    Clock::time_point not_before;
  };

  void run();
  void make_features();
  void read_master();
  void handle_inotify();
  void handle_frame(const tesk::TESKMessage& m);
  void handle_rtls(const tesk::TESKMessage& m);
  void answer_identify();
  void send_frame(uint8_t type, uint8_t subsystem, uint8_t command, std::span<const uint8_t> data);
  void flush_output();
  // Queues bytes to go out `delay` after now, but never before the chunk queued last.
  void queue_chunk(tesk::Bytes bytes, std::chrono::milliseconds delay);
  void clear_output();
  void reboot(std::chrono::milliseconds down_for);
  void power_off();
  void power_on();
  void unplug();
  std::string plug();
  void open_pty();
  void lose_state();
  std::string status_text() const;
  std::string fault(const std::vector<std::string>& words);
  std::string inject_event(const std::vector<std::string>& words);
  std::string received_text(const std::vector<std::string>& words) const;
  std::string flood(const std::vector<std::string>& words);

  BoardConfig config_;
  VirtualRadio& radio_;
  tesk::TESKParser parser_;
  BoardStats stats_;

  int master_ = -1;
  int slave_ = -1;    // held open so the master never reads as hung up between host sessions
  int inotify_ = -1;  // host opens and closes of the slave path
  std::unique_ptr<korvane::platform::WakeEvent> wake_;  // posted work is waiting
  std::string pty_path_;
  int host_opens_ = 0;

  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex post_mutex_;
  std::vector<std::function<void()>> posted_;

  std::multimap<Clock::time_point, Timer> timers_;
  TimerId next_timer_ = 1;
  std::deque<Chunk> out_;
  size_t out_bytes_ = 0;  // bytes waiting in out_
  tesk::Bytes in_buffer_;

  PowerState power_ = PowerState::On;
  Faults faults_;
  double distance_;
  uint64_t boot_epoch_ = 0;
  std::vector<std::unique_ptr<Feature>> features_;
  // The latest NWP request bodies (appSpecifier, cmd, len, data) as the host sent them.
  std::deque<tesk::Bytes> received_nwp_;
  ConnectionFeature* connection_ = nullptr;
  std::unique_ptr<FloodSource> flood_;
  std::unique_ptr<Replay> replay_;
  uint32_t noise_seed_;
  std::function<void(const std::string&)> on_plugged_;
};

}  // namespace boardsim
