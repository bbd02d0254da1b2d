#pragma once
// One board behind one serial port: a thread that owns the port's serial node, asks the board who
// it is, and then hands every message the board sends to its subscribers and its manager.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#if defined(_WIN32)
// MinGW's excpt.h (which windows.h includes) makes `exception_code` a macro for structured
// exceptions; taken in first and undone, it cannot rename the member below.
#include <excpt.h>
#undef exception_code
#endif

#include "rtls/node_message.hpp"
#include "rtls/rtls_subsystem.hpp"
#include "rtls/subscriber.hpp"
#include "tesk/serial_node.hpp"

namespace rtls {

class RTLSNode;
class RTLSManager;

using NodeSubscriber = Subscriber<QMessage>;

// What `send` returns: the node and the signature of the request sent.
struct SendReceipt {
  RTLSNode* node = nullptr;
  tesk::TESKHeader header;

  // The node's next received message, whatever it is (the node's `recv`).
  std::optional<TESKMessage> pend(bool block = true, std::chrono::duration<double> timeout = std::chrono::seconds(2)) const;
};

// A one-shot flag that threads can wait on.
class Event {
 public:
  void set() {
    {
      std::lock_guard lock(mutex_);
      set_ = true;
    }
    cv_.notify_all();
  }
  bool is_set() const {
    std::lock_guard lock(mutex_);
    return set_;
  }
  bool wait_for(std::chrono::duration<double> timeout) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return set_; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool set_ = false;
};

class RTLSNode {
 public:
  static constexpr std::chrono::seconds kPortWait{10};
  static constexpr std::chrono::milliseconds kIdentifyWindow{500};
  static constexpr std::chrono::milliseconds kRound{500};

  RTLSNode(std::string port, int speed, std::optional<std::string> name = std::nullopt);
  ~RTLSNode();
  RTLSNode(const RTLSNode&) = delete;
  RTLSNode& operator=(const RTLSNode&) = delete;

  void start();
  void stop();
  bool stopped() const { return stop_.is_set(); }
  // Waits for the serial node's link to end (its port closed).
  void wait_stopped();
  // Waits for this node's own thread to end.
  void join();
  bool running() const { return running_.load(); }

  SendReceipt send(QMessage request);
  std::optional<TESKMessage> recv(bool block = false, std::optional<std::chrono::duration<double>> timeout = std::nullopt);
  void add_subscriber(const std::shared_ptr<NodeSubscriber>& s);
  void remove_subscriber(const std::shared_ptr<NodeSubscriber>& s);
  size_t subscriber_count() const;
  TESKMessage& parse(TESKMessage& message) const;
  // Appends the JSON text of the payload record `parse` gives the message (its own record when it
  // has one), rendered straight from the bytes.
  void append_payload_json(const TESKMessage& message, std::string& out) const;

  const std::optional<std::string>& name() const { return name_; }
  const std::string& port() const { return port_; }
  const RTLS<SendReceipt>& rtls() const { return rtls_; }
  const UTIL<SendReceipt>& util() const { return util_; }
  // The node's subsystem definitions, RTLS then UTIL.
  std::vector<const tesk::SubsystemDefinition*> subsystems() const { return {&rtlsDefinition(), &utilDefinition()}; }

  // Identity, written once by the node thread before the identify event is set.
  const Event& identifyEvent() const { return identify_event_; }
  std::optional<std::string> identifier() const;
  // The same into `out`, reusing its memory.
  void copy_identifier(std::optional<std::string>& out) const;
  ordered_json capabilities() const;  // empty until identified
  bool has_capability(std::string_view name) const;
  ordered_json devId() const;         // the device family's name, or its number
  uint16_t revNum() const;
  double rtt() const;                 // seconds; 0 until identified
  std::optional<std::string> exception() const;
  // The port failure's error code (for example EACCES or EIO); empty without a failure.
  std::error_code exception_code() const;
  // True once the port failed, whether opening it or later: the board is gone until it is
  // opened again by a new node.
  bool port_failed() const;
  // True once the port had been opened (it stays true after the port closed).
  bool port_opened() const { return serial_->started(); }

  void set_manager(RTLSManager* manager) { manager_ = manager; }
  RTLSManager* manager() const { return manager_; }

 private:
  void run();
  void dispatch_loop();
  void dispatch_waiting();
  void identify_window();
  // Hands the messages to the node's subscribers, decoding each payload record first when there
  // are any.
  void deliver(std::vector<QMessage>& items);
  // The serial link's thread (the I/O loop; the opening thread when the open failed): the port
  // failed. Records the failure, tells the manager and ends dispatching.
  void on_port_failure();
  std::string role() const;

  std::string port_;
  int speed_;
  std::optional<std::string> name_;
  std::shared_ptr<korvane::PriorityQueue<TESKMessage>> in_queue_;
  std::shared_ptr<korvane::PriorityQueue<TESKMessage>> out_queue_;
  std::unique_ptr<tesk::SerialNode> serial_;
  RTLS<SendReceipt> rtls_;
  UTIL<SendReceipt> util_;
  RTLSManager* manager_ = nullptr;

  Event stop_;
  Event identify_event_;
  std::atomic<bool> running_{false};
  std::atomic<bool> inline_dispatch_{false};
  std::mutex dispatch_mutex_;
  std::vector<QMessage> dispatch_batch_;  // under dispatch_mutex_
  std::vector<std::shared_ptr<NodeSubscriber>> deliver_snapshot_;  // under dispatch_mutex_
  std::thread thread_;

  mutable std::mutex subscribers_mutex_;
  std::vector<std::shared_ptr<NodeSubscriber>> subscribers_;

  mutable std::mutex identity_mutex_;
  std::optional<std::string> identifier_;
  ordered_json capabilities_ = ordered_json::object();
  ordered_json dev_id_;
  uint16_t rev_num_ = 0;
  double rtt_ = 0;
  std::optional<std::string> exception_;
  std::error_code exception_code_;
  bool port_failed_ = false;
};

}  // namespace rtls
