#pragma once
// Captures of the boards' serial lines: the flight recorders' records cut into packets by the
// serial link's own rule (accepted frames, frames with a bad checksum, frames cut short, noise) and
// written as pcapng, either at once (a download) or as they come (a recording to a file).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "tesk/flight_recorder.hpp"
#include "tesk/pcapng.hpp"
#include "tesk/teskparser.hpp"

namespace tesk {

using pcapng::PacketKind;

// What a packet's bytes are by themselves: the same rule as the cutter's, for captures read back
// (korvane_tesk, the dissector's twin). Only a packet of fewer than five bytes that starts with a
// start byte needs the recorded flags to tell noise from a frame cut short.
PacketKind classify_packet(const TESKParser& parser, std::span<const uint8_t> bytes, uint32_t flags = 0);

// Cuts one direction of a recorded line into packets. Holds the start of a frame whose bytes are
// still to come, and a run of noise until something else follows it.
class PacketCutter {
 public:
  using Emit = std::function<void(uint64_t time_us, PacketKind kind, std::span<const uint8_t> bytes)>;

  explicit PacketCutter(const TESKParser& parser) : parser_(parser) {}

  void feed(uint64_t time_us, std::span<const uint8_t> bytes, const Emit& emit);
  // What is held goes out: a frame start as truncated, noise as noise. At the end of a capture,
  // and where records were lost or a new session began.
  void flush(const Emit& emit);

 private:
  void emit_noise(const Emit& emit);
  void packet(uint64_t time_us, PacketKind kind, std::span<const uint8_t> bytes, const Emit& emit);

  const TESKParser& parser_;
  Bytes pending_;
  Bytes noise_;
  uint64_t noise_time_ = 0;
  uint64_t last_time_ = 0;
};

// One board of a capture: its recorder and the text of its interface's description.
struct CaptureBoard {
  std::shared_ptr<const FlightRecorder> recorder;
  std::string description;
};

// The program ("korvane 0.1.19") and the host system, for the section header.
std::string capture_application(std::string_view program);

// A pcapng file of what the recorders hold now: one interface per board, packets in time order;
// `application` names the program in the section header.
Bytes write_capture(const std::vector<CaptureBoard>& boards, const SubsystemMap& subsystems, std::string_view application);

// A recording to a file: starts with what the recorders hold, then appends what they record,
// until stopped or until the file would pass its size bound. Boards whose recorders appear later
// (opened after the start) join with an interface of their own. One thread, woken by stop and
// once a second to write what came.
class CaptureRecording {
 public:
  struct Options {
    std::filesystem::path file;
    uint64_t max_bytes = 256ull * 1024 * 1024;
    std::vector<std::string> ports;  // empty: every board
    std::function<std::string(const std::string& port)> describe;
    std::string application;  // the section header's program
    std::chrono::milliseconds interval{1000};
  };
  struct Status {
    std::filesystem::path file;
    uint64_t max_bytes = 0;
    uint64_t bytes = 0;
    uint64_t packets = 0;
    uint64_t gaps = 0;  // times records were overwritten before the recording read them
    bool running = false;
    std::string ended;  // "", "stopped", "size_limit" or the write failure
    std::vector<std::string> ports;
  };

  // Opens the file (0600) and writes the section header; throws std::system_error.
  CaptureRecording(Options options, SubsystemMap subsystems);
  ~CaptureRecording();
  CaptureRecording(const CaptureRecording&) = delete;
  CaptureRecording& operator=(const CaptureRecording&) = delete;

  void stop();
  Status status() const;

 private:
  struct Board {
    std::shared_ptr<const FlightRecorder> recorder;
    uint32_t interface = 0;
    uint64_t cursor = 0;
    std::unique_ptr<PacketCutter> received, sent;
  };
  struct Pending {
    uint64_t time_us;
    uint32_t interface;
    uint32_t flags;
    Bytes bytes;
  };

  void run();
  // Reads what came on every board and writes it; false once the size bound is reached.
  bool drain(bool last);
  void add_boards(Bytes& out);
  bool wanted(const std::string& port) const;

  Options options_;
  TESKParser parser_;
  std::FILE* file_ = nullptr;
  std::vector<Board> boards_;  // the recording thread's alone
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false;
  Status status_;
  std::thread thread_;
};

}  // namespace tesk
