#include "tools/boardsim/sim_board.hpp"

#include <cerrno>
#include <cmath>
#include <future>
#include <sstream>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>

#include "ble_device/wire/common_wire.hpp"
#include "common/logging.hpp"
#include "rtls/rtls_subsystem.hpp"
#include "tools/boardsim/connection_feature.hpp"
#include "tools/boardsim/cs_feature.hpp"
#include "tools/boardsim/flood.hpp"
#include "tools/boardsim/peripheral_feature.hpp"
#include "tools/boardsim/replay.hpp"

namespace boardsim {
namespace {

using ble_device::wire::AppSpecifier;
using namespace std::chrono_literals;

constexpr uint8_t kSyncReq = 1, kAsyncReq = 2, kSyncRsp = 3;
// Output waiting beyond this (the host stopped reading) is dropped, as a UART would lose it.
constexpr size_t kMaxQueuedOutput = 256 * 1024;
constexpr size_t kMaxReceivedNwp = 256;

[[noreturn]] void sys_fail(const char* what) { throw std::system_error(errno, std::system_category(), what); }

std::vector<std::string> split_words(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

std::optional<long long> parse_int(const std::string& s) {
  try {
    size_t used = 0;
    long long v = std::stoll(s, &used, 0);
    if (used != s.size()) return std::nullopt;
    return v;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<bool> parse_on_off(const std::string& s) {
  if (s == "on" || s == "true" || s == "1") return true;
  if (s == "off" || s == "false" || s == "0") return false;
  return std::nullopt;
}

}  // namespace

SimBoard::SimBoard(BoardConfig config, VirtualRadio& radio)
    : config_(std::move(config)),
      radio_(radio),
      parser_(rtls::nodeSubsystemMap()),
      faults_(config_.faults),
      distance_(config_.distance),
      noise_seed_(0x9E3779B9u ^ uint32_t(std::hash<std::string>{}(config_.name))) {}

SimBoard::~SimBoard() {
  stop();
  join();
  wake_.reset();
  for (int* fd : {&master_, &slave_, &inotify_})
    if (*fd >= 0) ::close(*fd), *fd = -1;
}

void SimBoard::open() {
  open_pty();
  wake_ = std::make_unique<korvane::platform::WakeEvent>();
  make_features();
}

void SimBoard::open_pty() {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (master_ < 0) sys_fail("posix_openpt");
  if (::grantpt(master_) != 0) sys_fail("grantpt");
  if (::unlockpt(master_) != 0) sys_fail("unlockpt");
  char name[128];
  if (::ptsname_r(master_, name, sizeof name) != 0) sys_fail("ptsname_r");
  pty_path_ = name;
  slave_ = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (slave_ < 0) sys_fail("open pty slave");
  // Raw from the start: without it the line discipline would echo and translate board bytes
  // before the host has configured the port.
  termios tio{};
  if (::tcgetattr(slave_, &tio) == 0) {
    ::cfmakeraw(&tio);
    ::cfsetspeed(&tio, B460800);
    ::tcsetattr(slave_, TCSANOW, &tio);
  }
  inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_ < 0) sys_fail("inotify_init1");
  if (::inotify_add_watch(inotify_, name, IN_OPEN | IN_CLOSE) < 0) sys_fail("inotify_add_watch");
}

void SimBoard::make_features() {
  using namespace ble_device::wire;
  features_.clear();
  features_.push_back(make_common_feature(*this));
  const bool central = config_.has(capability_value_of("RTLS_CAP_CENTRAL"));
  const bool peripheral = config_.has(capability_value_of("RTLS_CAP_PERIPHERAL"));
  if (central) features_.push_back(make_central_feature(*this));
  if (peripheral) features_.push_back(make_peripheral_feature(*this));
  // Every board that can be on a link tracks it, whether or not it advertises the capability.
  if (central || peripheral || config_.has(capability_value_of("RTLS_CAP_CONNECTION"))) {
    auto c = std::make_unique<ConnectionFeature>(*this);
    connection_ = c.get();
    features_.push_back(std::move(c));
  }
  if (config_.has(capability_value_of("RTLS_CAP_GATT"))) features_.push_back(make_gatt_feature(*this));
  if (config_.has(capability_value_of("RTLS_CAP_L2CAPCOC"))) features_.push_back(make_l2cap_feature(*this));
  if (config_.has(capability_value_of("RTLS_CAP_HANDOVER"))) features_.push_back(make_handover_feature(*this));
  if (config_.has(capability_value_of("CM"))) features_.push_back(make_cm_feature(*this));
  if (config_.has(capability_value_of("RTLS_CAP_PAIRING"))) features_.push_back(make_pairing_feature(*this));
  if (config_.has(capability_value_of("RTLS_CAP_CA_SERVER"))) features_.push_back(make_ca_server_feature(*this));
  if (config_.has(capability_value_of("RTLS_CAP_RREQ"))) features_.push_back(make_rreq_feature(*this));
  if (config_.has(capability_value_of("RTLS_CAP_CS"))) features_.push_back(make_cs_feature(*this));
  flood_ = std::make_unique<FloodSource>(*this);
}

Feature* SimBoard::feature(AppSpecifier which) const {
  for (const auto& f : features_)
    if (f->app_specifier() == which) return f.get();
  return nullptr;
}

void SimBoard::start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { run(); });
}

void SimBoard::stop() {
  stop_ = true;
  if (wake_) wake_->notify();
}

void SimBoard::join() {
  if (thread_.joinable()) thread_.join();
}

void SimBoard::post(std::function<void()> fn) {
  {
    std::lock_guard lock(post_mutex_);
    posted_.push_back(std::move(fn));
  }
  if (wake_) wake_->notify();
}

std::string SimBoard::call(std::function<std::string()> fn, std::chrono::milliseconds timeout) {
  auto promise = std::make_shared<std::promise<std::string>>();
  auto result = promise->get_future();
  post([promise, fn = std::move(fn)] {
    try {
      promise->set_value(fn());
    } catch (const std::exception& e) {
      promise->set_value(std::string("error: ") + e.what());
    }
  });
  if (result.wait_for(timeout) != std::future_status::ready) return "error: board did not answer in time";
  return result.get();
}

SimBoard::TimerId SimBoard::after(std::chrono::microseconds delay, std::function<void()> fn) {
  const TimerId id = next_timer_++;
  timers_.emplace(Clock::now() + delay, Timer{id, std::move(fn)});
  return id;
}

void SimBoard::cancel(TimerId id) {
  for (auto it = timers_.begin(); it != timers_.end(); ++it)
    if (it->second.id == id) {
      timers_.erase(it);
      return;
    }
}

void SimBoard::run() {
  auto log = korvane::log::root();
  if (faults_.unplug_after_ms >= 0) after(std::chrono::milliseconds(faults_.unplug_after_ms), [this] { unplug(); });
  if (faults_.hw_assert_after_ms >= 0)
    after(std::chrono::milliseconds(faults_.hw_assert_after_ms),
          [this] { send_definition(rtls::utilDefinition(), "AssertRsp", {{"subcause", "OUT_OF_MEMORY"}}); });
  if (config_.flood) flood_->start(*config_.flood);

  while (!stop_) {
    try {
      std::vector<std::function<void()>> work;
      {
        std::lock_guard lock(post_mutex_);
        work.swap(posted_);
      }
      for (auto& fn : work) fn();

      const auto now = Clock::now();
      while (!timers_.empty() && timers_.begin()->first <= now) {
        auto fn = std::move(timers_.begin()->second.fn);
        timers_.erase(timers_.begin());
        fn();
      }
      flush_output();

      // Sleep until the next timer or paced chunk, at most 0.5 s so the stop flag is seen.
      auto wake_at = Clock::now() + 500ms;
      if (!timers_.empty()) wake_at = std::min(wake_at, timers_.begin()->first);
      bool want_write = false;
      if (!out_.empty() && master_ >= 0) {
        if (out_.front().not_before <= Clock::now()) want_write = true;
        else wake_at = std::min(wake_at, out_.front().not_before);
      }
      const auto left = std::max<Clock::duration>(Clock::duration::zero(), wake_at - Clock::now());
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};

      pollfd fds[3];
      nfds_t n = 0;
      fds[n++] = {wake_->fd(), POLLIN, 0};
      if (master_ >= 0) {
        fds[n++] = {master_, static_cast<short>(POLLIN | (want_write ? POLLOUT : 0)), 0};
        fds[n++] = {inotify_, POLLIN, 0};
      }
      if (::ppoll(fds, n, &ts, nullptr) < 0 && errno != EINTR) sys_fail("ppoll");
      if (fds[0].revents & POLLIN) wake_->drain();
      if (master_ >= 0 && (fds[2].revents & POLLIN)) handle_inotify();
      if (master_ >= 0 && (fds[1].revents & POLLIN)) read_master();
    } catch (const std::exception& e) {
      // A fault in one step must not end the board; it is logged and the loop goes on.
      log->error("board {}: {}", config_.name, e.what());
    }
  }
  radio_.drop_board(this);
}

void SimBoard::handle_inotify() {
  alignas(inotify_event) char buf[4096];
  for (;;) {
    const ssize_t n = ::read(inotify_, buf, sizeof buf);
    if (n <= 0) break;
    for (char* p = buf; p < buf + n;) {
      auto* e = reinterpret_cast<inotify_event*>(p);
      if (e->mask & IN_OPEN) {
        if (host_opens_++ == 0) {
          // A new host session starts with an empty line, as a freshly opened UART would.
          ::tcflush(slave_, TCIFLUSH);
          clear_output();
          if (replay_) replay_->host_opened();
        }
      }
      if (e->mask & IN_CLOSE) host_opens_ = std::max(0, host_opens_ - 1);
      p += sizeof(inotify_event) + e->len;
    }
  }
}

void SimBoard::read_master() {
  uint8_t buf[4096];
  for (;;) {
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) break;
    if (power_ != PowerState::On) continue;  // a board without power hears nothing
    in_buffer_.insert(in_buffer_.end(), buf, buf + n);
  }
  size_t used = 0;
  while (used < in_buffer_.size()) {
    auto cut = parser_.cut(std::span<const uint8_t>(in_buffer_).subspan(used));
    used += cut.consumed;
    if (!cut.message) break;
    ++stats_.frames_in;
    handle_frame(*cut.message);
  }
  in_buffer_.erase(in_buffer_.begin(), in_buffer_.begin() + static_cast<std::ptrdiff_t>(used));
}

void SimBoard::set_replay(std::unique_ptr<Replay> replay) { replay_ = std::move(replay); }

void SimBoard::handle_frame(const tesk::TESKMessage& m) {
  if (power_ != PowerState::On) return;
  if (replay_) return replay_->request(m);
  if (m.subsystem == rtls::kRtlsSubsystem && m.type != tesk::TESKTypes::SyncRsp) handle_rtls(m);
}

void SimBoard::answer_identify() {
  if (power_ != PowerState::On) return;
  if (faults_.early_events) {
    send_definition(rtls::rtlsDefinition(), "DebugRsp", {{"debug_value", 0}, {"debug_string", "early event"}});
    feature(AppSpecifier::APP_SPECIFIER_COMMON)->handle(0, {});
  }
  ++stats_.identifies;
  send_definition(rtls::rtlsDefinition(), "IdentifyRsp",
                  {{"capabilities", config_.capabilities},
                   {"revNum", config_.revision},
                   {"devId", config_.device_family},
                   {"identifier", config_.identifier}});
}

void SimBoard::handle_rtls(const tesk::TESKMessage& m) {
  using rtls::Command;
  const auto& def = rtls::rtlsDefinition();
  auto decode = [&](std::string_view name) -> std::optional<ordered_json> {
    auto r = def.find(name)->layout->decode(m.data);
    if (!r.ok()) {
      send_definition(def, "ErrorRsp", {{"status", "RTLS_ILLEGAL_CMD"}});
      return std::nullopt;
    }
    return std::move(r.record);
  };
  auto status_rsp = [&](std::string_view name, const char* status = "RTLS_SUCCESS") {
    send_definition(def, name, {{"status", status}});
  };

  switch (static_cast<Command>(m.command)) {
    case Command::RTLS_CMD_IDENTIFY: {
      if (faults_.silent) return;
      const int delay = config_.timing.identify_delay_ms + faults_.late_identify_ms;
      if (delay > 0) {
        const uint64_t epoch = boot_epoch_;
        after(std::chrono::milliseconds(delay), [this, epoch] {
          if (epoch == boot_epoch_) answer_identify();
        });
      } else {
        answer_identify();
      }
      return;
    }
    case Command::RTLS_CMD_HEAP_SIZE:
      send_definition(def, "HeapRsp", {{"totalHeap", config_.total_heap}, {"freeHeap", config_.free_heap}});
      return;
    case Command::RTLS_CMD_RESET_DEVICE:
      status_rsp("ResetDeviceRes");
      // Let the answer leave before the board goes down.
      post([this] { reboot(std::chrono::milliseconds(config_.timing.boot_ms)); });
      return;
    case Command::RTLS_CMD_SCAN: {
      status_rsp("ScanRsp");
      const uint64_t epoch = boot_epoch_;
      after(std::chrono::milliseconds(config_.timing.scan_report_interval_ms), [this, epoch] {
        if (epoch != boot_epoch_) return;
        for (const auto& adv : radio_.advertisers_except(this)) {
          send_definition(rtls::rtlsDefinition(), "DeviceInfoRsp",
                          {{"eventType", 0},
                           {"addrType", adv.address_type},
                           {"addr", tesk::nice_bytes(tesk::reverse_bytes(adv.address))},
                           {"rssi", rssi()},
                           {"advSID", 0},
                           {"periodicAdvInt", 0},
                           {"dataLen", adv.adv_data.size()},
                           {"data", tesk::nice_bytes(adv.adv_data)}});
        }
        send_definition(rtls::rtlsDefinition(), "ScanStopRsp", {{"status", "RTLS_SUCCESS"}});
      });
      return;
    }
    case Command::RTLS_CMD_CONNECT: {
      auto v = decode("ConnectReq");
      if (!v) return;
      status_rsp("ConnectRsp");
      auto addr = tesk::parse_nice_bytes((*v)["peerAddr"].get<std::string>()).value_or(tesk::Bytes{});
      radio_.connect(this, tesk::reverse_bytes(addr), 1, true);
      return;
    }
    case Command::RTLS_CMD_TERMINATE_LINK: {
      auto v = decode("TerminateLinkReq");
      if (!v) return;
      if (!radio_.terminate((*v)["connHandle"].get<uint16_t>(), this)) status_rsp("ErrorRsp", "RTLS_FAIL");
      return;
    }
    case Command::RTLS_CMD_GET_ACTIVE_CONN_INFO: {
      auto v = decode("GetActiveConnInfoReq");
      if (!v) return;
      const uint16_t handle = (*v)["connHandle"].get<uint16_t>();
      if (!connection_ || !connection_->has_link(handle)) return status_rsp("GetActiveConnInfoRsp", "RTLS_FAIL");
      status_rsp("GetActiveConnInfoRsp");
      connection_->send_conn_params(handle);
      return;
    }
    case Command::RTLS_CMD_CONN_INFO: {
      auto v = decode("GetConnInfoReq");
      if (!v) return;
      const uint16_t handle = (*v)["connHandle"].get<uint16_t>();
      status_rsp("ConnInfoRsp");
      if ((*v)["enable"].get<int>() && connection_ && connection_->has_link(handle))
        send_definition(def, "ConnInfoEvtRsp", {{"connHandle", handle}, {"rssi", rssi()}, {"channel", 0}});
      return;
    }
    case Command::RTLS_CMD_CONN_PARAMS:
      if (decode("SetConnInfoReq")) status_rsp("SetConnParamsRsp");
      return;
    case Command::RTLS_CMD_SET_RTLS_PARAM: {
      auto v = decode("SetRtlsParamReq");
      if (!v) return;
      send_definition(def, "SetRtlsParamRsp",
                      {{"connHandle", (*v)["connHandle"]}, {"rtlsParamType", (*v)["rtlsParamType"]}, {"status", "RTLS_SUCCESS"}});
      return;
    }
    case Command::NWP: {
      received_nwp_.push_back(m.data);
      if (received_nwp_.size() > kMaxReceivedNwp) received_nwp_.pop_front();
      auto v = decode("NwpAsyncReq");
      if (!v) return;
      if (faults_.mute) return;
      const uint8_t app = (*v)["appSpecifier"].get<uint8_t>();
      const uint8_t cmd = (*v)["cmd"].get<uint8_t>();
      tesk::Bytes data = (*v)["data"].get<tesk::Bytes>();
      Feature* f = nullptr;
      for (const auto& candidate : features_)
        if (to_u8(candidate->app_specifier()) == app) f = candidate.get();
      const uint8_t status = f ? f->handle(cmd, data) : kUnknownCommand;
      if (status != kAccepted) command_status(status, app, cmd);
      return;
    }
    default:
      status_rsp("ErrorRsp", "RTLS_ILLEGAL_CMD");
  }
}

void SimBoard::send_definition(const tesk::SubsystemDefinition& subsystem, std::string_view definition,
                               const ordered_json& values) {
  const tesk::LorimRequest* def = subsystem.find(definition);
  if (!def) throw std::logic_error("no definition " + std::string(definition));
  const tesk::Bytes data = def->layout ? def->layout->encode(values) : tesk::Bytes{};
  send_frame(static_cast<uint8_t>(def->type), subsystem.type(), def->command, data);
}

void SimBoard::send_event(const tesk::Layout& layout, const ordered_json& values) {
  const tesk::Bytes data = layout.encode(values);
  send_frame(kAsyncReq, rtls::kRtlsSubsystem, static_cast<uint8_t>(rtls::Command::NWP), data);
}

void SimBoard::send_event_raw(uint16_t event_type, std::span<const uint8_t> data) {
  tesk::Bytes payload{static_cast<uint8_t>(event_type & 0xFF), static_cast<uint8_t>(event_type >> 8)};
  payload.insert(payload.end(), data.begin(), data.end());
  send_frame(kAsyncReq, rtls::kRtlsSubsystem, static_cast<uint8_t>(rtls::Command::NWP), payload);
}

void SimBoard::command_status(uint8_t status, uint8_t app_specifier, uint8_t cmd) {
  send_event(ble_device::wire::commonCommandStatusLayout(),
             {{"event", 33}, {"cmd_status", status}, {"num_hci_cmd_pkt", 1}, {"cmd_opcode", (app_specifier << 8) | cmd}});
}

int8_t SimBoard::rssi() const {
  const double d = std::max(distance_, 0.1);
  return static_cast<int8_t>(std::clamp(-45.0 - 20.0 * std::log10(d), -127.0, 20.0));
}

void SimBoard::send_frame(uint8_t type, uint8_t subsystem, uint8_t command, std::span<const uint8_t> data) {
  (void)kSyncReq;
  (void)kSyncRsp;
  if (master_ < 0 || power_ != PowerState::On || host_opens_ == 0 || out_bytes_ > kMaxQueuedOutput) {
    ++stats_.frames_dropped;
    return;
  }
  tesk::Bytes frame = tesk::TESKParser::build(type, subsystem, command, data);
  if (faults_.bad_checksum > 0) {
    frame.back() ^= 0x5A;
    --faults_.bad_checksum;
  }
  ++stats_.frames_out;
  tesk::Bytes bytes;
  if (faults_.noise) {
    noise_seed_ = noise_seed_ * 1664525u + 1013904223u;
    const size_t count = 1 + (noise_seed_ >> 24) % 8;
    for (size_t i = 0; i < count; ++i) {
      noise_seed_ = noise_seed_ * 1664525u + 1013904223u;
      // Never 0xFE: a false start byte could make the parser wait for a long made-up frame.
      bytes.push_back(static_cast<uint8_t>((noise_seed_ >> 16) % 0xFE));
    }
  }
  bytes.insert(bytes.end(), frame.begin(), frame.end());
  if (faults_.split && bytes.size() > 2) {
    // Pieces a few milliseconds apart so that the host's reads see them separately.
    const size_t first = bytes.size() / 3 + 1, second = 2 * bytes.size() / 3 + 1;
    queue_chunk(tesk::Bytes(bytes.begin(), bytes.begin() + first), 0ms);
    queue_chunk(tesk::Bytes(bytes.begin() + first, bytes.begin() + second), 3ms);
    queue_chunk(tesk::Bytes(bytes.begin() + second, bytes.end()), 6ms);
  } else {
    queue_chunk(std::move(bytes), 0ms);
  }
  flush_output();
}

void SimBoard::send_bytes(std::span<const uint8_t> bytes) {
  if (master_ < 0 || power_ != PowerState::On || host_opens_ == 0 || out_bytes_ > kMaxQueuedOutput) {
    ++stats_.frames_dropped;
    return;
  }
  ++stats_.frames_out;
  queue_chunk(tesk::Bytes(bytes.begin(), bytes.end()), 0ms);
  flush_output();
}

void SimBoard::queue_chunk(tesk::Bytes bytes, std::chrono::milliseconds delay) {
  // Paced from now, after whatever already waits. Pacing from the last waiting chunk instead let
  // the delays of a split flood add up, so the queue's schedule ran ever further ahead of the
  // clock and, once split was off again, the full queue dropped nearly every frame until a reset.
  Clock::time_point at = Clock::now() + delay;
  if (!out_.empty()) at = std::max(at, out_.back().not_before);
  out_bytes_ += bytes.size();
  out_.push_back({std::move(bytes), at});
}

void SimBoard::clear_output() {
  out_.clear();
  out_bytes_ = 0;
}

void SimBoard::flush_output() {
  while (!out_.empty() && master_ >= 0 && out_.front().not_before <= Clock::now()) {
    auto& c = out_.front();
    const ssize_t n = ::write(master_, c.bytes.data(), c.bytes.size());
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) return;
      clear_output();
      return;
    }
    out_bytes_ -= static_cast<size_t>(n);
    if (static_cast<size_t>(n) < c.bytes.size()) {
      c.bytes.erase(c.bytes.begin(), c.bytes.begin() + n);
      return;
    }
    out_.pop_front();
  }
}

void SimBoard::lose_state() {
  ++boot_epoch_;
  radio_.drop_board(this);
  for (auto& f : features_) f->reset();
  flood_->stop();
  clear_output();
  in_buffer_.clear();
}

void SimBoard::reboot(std::chrono::milliseconds down_for) {
  if (power_ == PowerState::Unplugged) return;
  lose_state();
  power_ = PowerState::Booting;
  const uint64_t epoch = boot_epoch_;
  after(down_for, [this, epoch] {
    if (epoch == boot_epoch_ && power_ == PowerState::Booting) power_ = PowerState::On;
  });
}

void SimBoard::power_off() {
  if (power_ == PowerState::Unplugged) return;
  lose_state();
  power_ = PowerState::Off;
}

void SimBoard::power_on() {
  if (power_ != PowerState::Off) return;
  reboot(std::chrono::milliseconds(config_.timing.boot_ms));
}

void SimBoard::unplug() {
  if (power_ == PowerState::Unplugged) return;
  lose_state();
  power_ = PowerState::Unplugged;
  for (int* fd : {&master_, &slave_, &inotify_})
    if (*fd >= 0) ::close(*fd), *fd = -1;
  host_opens_ = 0;
}

std::string SimBoard::plug() {
  if (power_ != PowerState::Unplugged) return "error: board is not unplugged";
  // A USB device plugged in again gets a new tty; the path may differ from the one before.
  try {
    open_pty();
  } catch (const std::system_error& e) {
    for (int* fd : {&master_, &slave_, &inotify_})
      if (*fd >= 0) ::close(*fd), *fd = -1;
    return std::string("error: ") + e.what();
  }
  power_ = PowerState::Off;
  power_on();
  if (on_plugged_) on_plugged_(pty_path_);
  return "ok " + pty_path_;
}

void SimBoard::link_up(const Link& link, bool as_central, const tesk::Bytes& peer_address, uint8_t peer_address_type) {
  // As on a real controller, the connection complete comes before the advertising set's end.
  if (connection_) connection_->link_up(link, as_central, peer_address, peer_address_type);
  if (!as_central)
    if (auto* p = dynamic_cast<PeripheralFeature*>(feature(AppSpecifier::APP_SPECIFIER_PERIPHERAL))) p->connected();
  for (auto& f : features_) f->linked(link, as_central, peer_address, peer_address_type);
}

void SimBoard::link_down(uint16_t handle, uint8_t reason, bool rtls) {
  if (connection_) connection_->link_down(handle, reason, rtls);
}

void SimBoard::phy_changed(uint16_t handle, uint8_t phy) {
  if (connection_) connection_->phy_changed(handle, phy);
  if (Feature* cm = feature(AppSpecifier::APP_SPECIFIER_CM)) cm_phy_changed(*cm, handle, phy);
}

std::string SimBoard::status_text() const {
  static constexpr const char* kPower[] = {"on", "booting", "off", "unplugged"};
  ordered_json s{{"board", config_.name},
                 {"device", pty_path_},
                 {"serial_number", config_.serial_number},
                 {"power", kPower[static_cast<int>(power_)]},
                 {"host_open", host_opens_ > 0},
                 {"distance", distance_},
                 {"links", connection_ ? connection_->link_count() : 0},
                 {"flooding", flood_->running()},
                 {"flood_sent", flood_->sent()},
                 {"frames_in", stats_.frames_in.load()},
                 {"frames_out", stats_.frames_out.load()},
                 {"frames_dropped", stats_.frames_dropped.load()},
                 {"queued_bytes", out_bytes_},
                 {"identifies", stats_.identifies.load()}};
  return "ok " + korvane::json_text(s);
}

std::string SimBoard::control(const std::string& line) {
  const auto w = split_words(line);
  if (w.empty()) return "error: empty command";
  const std::string& cmd = w[0];
  if (cmd == "status") return status_text();
  if (cmd == "plug") return w.size() == 1 ? plug() : "error: usage: plug";
  if (power_ == PowerState::Unplugged) return "error: board is unplugged";
  if (cmd == "reset") {
    long long delay = config_.timing.boot_ms;
    if (w.size() > 1) {
      auto d = parse_int(w[1]);
      if (!d || *d < 0 || *d > 600000) return "error: reset delay must be 0..600000 milliseconds";
      delay = *d;
    }
    reboot(std::chrono::milliseconds(delay));
    return "ok";
  }
  if (cmd == "power") {
    if (w.size() == 2 && w[1] == "off") return power_off(), "ok";
    if (w.size() == 2 && w[1] == "on") return power_on(), "ok";
    return "error: usage: power on|off";
  }
  if (cmd == "unplug") return unplug(), "ok";
  if (cmd == "fault") return fault(w);
  if (cmd == "flood") return flood(w);
  if (cmd == "ranging") {
    auto* cs = dynamic_cast<CsFeature*>(feature(AppSpecifier::APP_SPECIFIER_CS));
    return cs ? *cs->control(w) : "error: board has no Channel Sounding";
  }
  if (cmd == "move") {
    if (w.size() != 2) return "error: usage: move DISTANCE_METRES";
    try {
      size_t used = 0;
      double d = std::stod(w[1], &used);
      if (used != w[1].size() || !(d >= 0) || d > 1e6) throw std::invalid_argument("range");
      distance_ = d;
    } catch (...) {
      return "error: distance must be a number of metres 0..1000000";
    }
    return "ok";
  }
  for (auto& f : features_)
    if (auto answer = f->control(w)) return *answer;
  if (cmd == "debug") {
    if (w.size() < 2) return "error: usage: debug VALUE [TEXT...]";
    auto v = parse_int(w[1]);
    if (!v || *v < 0 || *v > 0xFFFFFFFFLL) return "error: debug value must be 0..4294967295";
    std::string text;
    for (size_t i = 2; i < w.size(); ++i) text += (i > 2 ? " " : "") + w[i];
    if (!powered()) return "error: board is not powered";
    send_definition(rtls::rtlsDefinition(), "DebugRsp", {{"debug_value", *v}, {"debug_string", text}});
    return "ok";
  }
  if (cmd == "event") return inject_event(w);
  if (cmd == "received") return received_text(w);
  if (cmd == "assert") {
    if (w.size() != 2) return "error: usage: assert CAUSE";
    ordered_json cause;
    if (auto v = parse_int(w[1]); v && *v >= 0 && *v <= 255) cause = *v;
    else if (rtls::assertCause().value_of(w[1])) cause = w[1];
    else return "error: assert cause must be an AssertCause name or 0..255";
    if (!powered()) return "error: board is not powered";
    send_definition(rtls::rtlsDefinition(), "AssertRsp", {{"cause", cause}});
    return "ok";
  }
  return "error: unknown command \"" + cmd + "\"";
}

std::string SimBoard::inject_event(const std::vector<std::string>& w) {
  if (w.size() < 2 || w.size() > 3) return "error: usage: event TYPE [AA:BB:...]";
  auto type = parse_int(w[1]);
  if (!type || *type < 0 || *type > 0xFFFF) return "error: event type must be 0..65535";
  tesk::Bytes data;
  if (w.size() == 3) {
    auto bytes = tesk::parse_nice_bytes(w[2]);
    if (!bytes) return "error: event data must be hex bytes joined by ':'";
    data = std::move(*bytes);
  }
  if (data.size() > 1024) return "error: event data is limited to 1024 bytes";
  if (!powered()) return "error: board is not powered";
  send_event_raw(static_cast<uint16_t>(*type), data);
  return "ok";
}

std::string SimBoard::received_text(const std::vector<std::string>& w) const {
  size_t n = received_nwp_.size();
  if (w.size() > 2) return "error: usage: received [COUNT]";
  if (w.size() == 2) {
    auto c = parse_int(w[1]);
    if (!c || *c < 0) return "error: count must be a non-negative number";
    n = std::min(n, static_cast<size_t>(*c));
  }
  ordered_json list = ordered_json::array();
  for (size_t i = received_nwp_.size() - n; i < received_nwp_.size(); ++i) list.push_back(tesk::nice_bytes(received_nwp_[i]));
  return "ok " + korvane::json_text(list);
}

std::string SimBoard::fault(const std::vector<std::string>& w) {
  if (w.size() < 2) return "error: usage: fault NAME [VALUE]";
  const std::string& name = w[1];
  const std::string value = w.size() > 2 ? w[2] : "on";
  auto flag = [&](bool& target) -> std::string {
    auto b = parse_on_off(value);
    if (!b) return "error: fault " + name + " takes on or off";
    target = *b;
    return "ok";
  };
  auto count = [&](int& target, long long max) -> std::string {
    auto v = value == "on" ? std::optional<long long>(name == "bad_checksum" ? 1 : 1500)
                           : value == "off" ? std::optional<long long>(0) : parse_int(value);
    if (!v || *v < 0 || *v > max) return fmt::format("error: fault {} takes a number 0..{}", name, max);
    target = static_cast<int>(*v);
    return "ok";
  };
  if (name == "noise") return flag(faults_.noise);
  if (name == "split") return flag(faults_.split);
  if (name == "silent") return flag(faults_.silent);
  if (name == "mute") return flag(faults_.mute);
  if (name == "early_events") return flag(faults_.early_events);
  if (name == "bad_checksum") return count(faults_.bad_checksum, 1000000);
  if (name == "late_identify") return count(faults_.late_identify_ms, 600000);
  if (name == "unplug") return unplug(), "ok";
  if (name == "hw_assert") {
    if (!powered()) return "error: board is not powered";
    send_definition(rtls::utilDefinition(), "AssertRsp", {{"subcause", "OUT_OF_MEMORY"}});
    return "ok";
  }
  return "error: unknown fault \"" + name + "\"";
}

std::string SimBoard::flood(const std::vector<std::string>& w) {
  if (w.size() == 2 && w[1] == "stop") {
    flood_->stop();
    return "ok";
  }
  if (w.size() >= 4 && w[1] == "start") {
    FloodConfig fc;
    auto kind = flood_kind_of(w[2]);
    if (!kind) return "error: flood kind must be cm_report or conn_event";
    fc.kind = *kind;
    try {
      size_t used = 0;
      fc.rate = std::stod(w[3], &used);
      if (used != w[3].size() || !(fc.rate > 0) || fc.rate > 1e7) throw std::invalid_argument("rate");
    } catch (...) {
      return "error: flood rate must be a positive number of events per second";
    }
    if (w.size() > 4) {
      auto c = parse_int(w[4]);
      if (!c || *c < 0) return "error: flood count must be a non-negative number";
      fc.count = static_cast<uint64_t>(*c);
    }
    if (!powered()) return "error: board is not powered";
    flood_->start(fc);
    return fmt::format("ok {:.1f}", flood_->effective_rate());
  }
  return "error: usage: flood start cm_report|conn_event RATE [COUNT] | flood stop";
}

}  // namespace boardsim
