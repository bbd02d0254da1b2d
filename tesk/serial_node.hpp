#pragma once
// A board's serial link: it writes queued messages as TESK frames, reads what the board sends,
// cuts it into frames and queues the messages for the node thread. Every open port of the process
// is served by one shared I/O loop thread (Boost.Asio, inside serial_node.cpp so that includers do
// not pay for it); a short-lived thread per node only opens the port, since opening a remote port
// may wait seconds for its server.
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
  // The read time-out of the port. Reads take only bytes already waiting, so it never comes
  // into play; it is kept as the documented line setting.
  static constexpr std::chrono::milliseconds kReadTimeout{50};

  // Opens nothing. The queues are owned by the caller and must outlive the thread's run. This
  // installs `outQ`'s push notifier (replacing any other), so construct before sharing `outQ`;
  // the notifier runs on whichever thread pushes and only posts a write onto the I/O loop.
  SerialNode(std::string port, int speed, std::shared_ptr<MessageQueue> inQ, std::shared_ptr<MessageQueue> outQ,
             SubsystemMap subsystems, std::optional<std::string> name = std::nullopt);
  // Stops and joins; the port is closed when this returns.
  ~SerialNode();
  SerialNode(const SerialNode&) = delete;
  SerialNode& operator=(const SerialNode&) = delete;

  // Starts opening the port once; later calls do nothing.
  void start();
  // Sets the stop flag and asks the I/O loop to close the port; returns at once. Any thread, any
  // number of times.
  void stop();
  bool stopped() const;
  // Waits until the link has ended (port closed). Callable from several threads; on the I/O
  // loop's own thread (a callback of this link) it returns at once.
  void join();
  // True once the port has been opened (`startedEvent`). Returns false after `timeout`, or as
  // soon as the thread has ended without opening the port.
  bool wait_started(std::chrono::duration<double> timeout) const;
  bool started() const;
  // The text of the port failure that ended the link, if any (`exception`).
  std::optional<std::string> exception() const;
  // The same failure as an exception object (a std::system_error), or null.
  std::exception_ptr exception_ptr() const;
  // Runs right after a port failure was stored and logged, before the port is closed: on the
  // opening thread when the open failed, on the I/O loop's thread later. Set it before `start`.
  // It is not called once `stop` was asked for.
  void set_on_failure(std::function<void()> fn);

  const std::string& port() const { return port_; }
  int speed() const { return speed_; }
  const std::optional<std::string>& name() const { return name_; }

 private:
  struct State;
  struct Handle;
  class Port;
  class Link;
  class Loop;

  void open();

  std::string port_;
  int speed_;
  std::shared_ptr<MessageQueue> inQ_;
  std::shared_ptr<MessageQueue> outQ_;
  SubsystemMap subsystems_;
  std::optional<std::string> name_;
  // What the node, its link on the I/O loop and the opening thread share: the stop flag, the
  // started and ended events and the failure.
  std::shared_ptr<State> state_;
  // Reaches the link on the loop while its port is open; the out-queue's notifier holds it too.
  std::shared_ptr<Handle> handle_;

  std::mutex join_mutex_;
  bool launched_ = false;
  std::shared_ptr<Loop> loop_;  // held from `start` until the link has ended
  std::thread opener_;
};

}  // namespace tesk
