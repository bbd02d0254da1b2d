#pragma once
// The one thread that touches a board's serial port: it writes queued messages as TESK frames,
// reads what the board sends, cuts it into frames and queues the messages for the node thread.
// Boost.Asio stays inside serial_node.cpp so that includers do not pay for it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "common/blocking_queue.hpp"
#include "tesk/flight_recorder.hpp"
#include "tesk/teskparser.hpp"

namespace tesk {

using MessageQueue = korvane::PriorityQueue<TESKMessage>;

// Bytes for log lines: upper-case hex pairs joined by ':' (the NiceBytes rendering).
inline std::string b2ascii(std::span<const uint8_t> bytes) { return nice_bytes(bytes); }

// The frame and message renderings of the log lines, with key material replaced by "**"; the
// message rendering is the message's own text form, which always masks.
std::string masked_frame_text(const TESKMessage& message, std::span<const uint8_t> frame);
std::string masked_message_text(const TESKMessage& message);

class SerialNode {
 public:
  static constexpr int kDefaultSpeed = 460800;
  // The read time-out of the port. Reads ask only for bytes already waiting, so it never
  // comes into play; it is kept as the documented line setting.
  static constexpr std::chrono::milliseconds kReadTimeout{50};
  // The longest an idle pass sleeps before it looks at the stop flag again.
  static constexpr std::chrono::milliseconds kIdleWait{500};

  // Opens nothing. The queues are owned by the caller and must outlive the thread's run. This
  // installs `outQ`'s push notifier (replacing any other), so construct before sharing `outQ`;
  // the notifier runs on whichever thread pushes and only wakes this node's thread.
  SerialNode(std::string port, int speed, std::shared_ptr<MessageQueue> inQ, std::shared_ptr<MessageQueue> outQ,
             SubsystemMap subsystems, std::optional<std::string> name = std::nullopt);
  // Stops and joins the thread; the port is closed when this returns.
  ~SerialNode();
  SerialNode(const SerialNode&) = delete;
  SerialNode& operator=(const SerialNode&) = delete;

  // Starts the thread once; later calls do nothing.
  void start();
  // Sets the stop flag and wakes the thread; returns at once. Any thread, any number of times.
  void stop();
  bool stopped() const { return stop_.load(); }
  // Waits until the thread has ended (port closed). Callable from several threads.
  void join();
  // True once the port has been opened (`startedEvent`). Returns false after `timeout`, or as
  // soon as the thread has ended without opening the port.
  bool wait_started(std::chrono::duration<double> timeout) const;
  bool started() const;
  // The text of the port failure that ended the thread, if any (`exception`).
  std::optional<std::string> exception() const;
  // The same failure as an exception object (a std::system_error), or null.
  std::exception_ptr exception_ptr() const;
  // Runs on this node's thread right after a port failure was stored and logged, before the port
  // is closed. Set it before `start`.
  void set_on_failure(std::function<void()> fn) { on_failure_ = std::move(fn); }

  const std::string& port() const { return port_; }
  int speed() const { return speed_; }
  const std::optional<std::string>& name() const { return name_; }

 private:
  struct Waker;
  class Port;

  void run();
  void pass(Port& port);
  // Cuts frames out of inBuffer_ onto inQ_; true when it gave way to the out-queue with bytes left.
  bool cut_frames();
  void write_message(Port& port, const TESKMessage& message);
  void fail(std::exception_ptr failure, const std::string& text);

  std::string port_;
  int speed_;
  std::shared_ptr<MessageQueue> inQ_;
  std::shared_ptr<MessageQueue> outQ_;
  TESKParser parser_;
  std::optional<std::string> name_;
  std::shared_ptr<Waker> waker_;

  Bytes inBuffer_;
  // The frames of one read on their way to the in-queue; kept so that a burst allocates no vector.
  std::vector<TESKMessage> cut_now_;
  // Noise is reported once when it starts and then at most once a second per port, with the
  // number of bytes skipped: a line that sends nothing but noise would otherwise log each byte.
  struct NoiseReport {
    size_t pending = 0;
    std::chrono::steady_clock::time_point since{};
    bool open = false;
  } noise_;
  void note_noise(size_t bytes);
  // Cutting stopped early because of the out-queue, so inBuffer_ may still hold whole frames.
  bool resume_cut_ = false;
  // This port's flight recorder while the port is open (tesk/flight_recorder.hpp); null when
  // recording is switched off.
  std::shared_ptr<FlightRecorder> recorder_;

  std::atomic<bool> stop_{false};
  mutable std::mutex state_mutex_;
  mutable std::condition_variable state_cv_;
  bool started_ = false;  // startedEvent
  bool ended_ = false;
  std::exception_ptr exception_;
  std::string exception_text_;
  std::function<void()> on_failure_;

  std::mutex join_mutex_;
  bool launched_ = false;
  std::thread thread_;
};

}  // namespace tesk
