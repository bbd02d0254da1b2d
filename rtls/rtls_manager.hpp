#pragma once
// A set of nodes under one manager: their messages fan out to its subscribers (the device
// receiver and every WebSocket connection) on the node's own thread, a coordinator's connection
// parameters are forwarded when asked to, and the manager's thread routes requests from
// WebSocket clients and callers to the nodes.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "rtls/rtls_node.hpp"

namespace rtls {

class WSServer;
using ManagerSubscriber = Subscriber<NodeMessagePtr>;

class RTLSManager {
 public:
  static constexpr int kDefaultWsPort = 8766;
  static constexpr std::chrono::milliseconds kRound{500};
  static constexpr std::chrono::milliseconds kIdentifyWait{500};

  // With a WebSocket port, a WSServer is created whose node_comport is the first node's port.
  RTLSManager(std::vector<std::shared_ptr<RTLSNode>> nodes, std::optional<int> ws_port = std::nullopt);
  ~RTLSManager();
  RTLSManager(const RTLSManager&) = delete;
  RTLSManager& operator=(const RTLSManager&) = delete;

  void start();
  // Stops every node and waits for each, then stops the WebSocket server and waits for it.
  void stop();
  bool stopped() const { return stop_.is_set(); }
  void join();

  struct Classified {
    std::shared_ptr<RTLSNode> coordinator;
    std::vector<std::shared_ptr<RTLSNode>> passives;
    std::vector<std::shared_ptr<RTLSNode>> connection_monitors;
    std::vector<std::shared_ptr<RTLSNode>> responders;
    std::shared_ptr<RTLSNode> agent;
  };
  Classified get_coordinator_passives() const;
  // Waits up to `wait` (0.5 s unless given) for the identify events; the classification plus the
  // nodes still not identified.
  std::pair<Classified, std::vector<std::shared_ptr<RTLSNode>>> wait_identified(
      std::chrono::milliseconds wait = kIdentifyWait) const;

  // Called by node threads; the messages fan out to the subscribers on the calling thread.
  void identify_node(RTLSNode* node, const std::string& identifier);
  void message_from_node(RTLSNode* node, QMessage item);
  // The same for several items of one node, in order.
  void messages_from_node(RTLSNode* node, std::vector<QMessage>&& items);
  // Called on the serial I/O loop's thread when a node's port failed: every WebSocket client is told which
  // board went and why, and once no node of this manager is left the connections are closed
  // (1011). The node is left out of LIST_DEVICES, and requests to it are answered with the failure.
  void node_failed(RTLSNode* node);
  // "Board /dev/ttyACM0 (66:55:44:33:22:11) is gone: <cause>" for a node whose port failed.
  static std::optional<std::string> failure_text(const RTLSNode& node);

  std::shared_ptr<ManagerSubscriber> create_subscriber();
  void add_subscriber(const std::shared_ptr<ManagerSubscriber>& s);
  void remove_subscriber(const std::shared_ptr<ManagerSubscriber>& s);
  size_t subscriber_count() const;
  // Queues a request for the node named by the record's identifier.
  void send(int priority, NodeMessage request);

  std::shared_ptr<RTLSNode> find(const std::string& identifier) const;
  const std::vector<std::shared_ptr<RTLSNode>>& nodes() const { return nodes_; }
  void set_auto_params(bool on) { auto_params_ = on; }
  bool auto_params() const { return auto_params_; }
  // The port the WebSocket server listens on once it is serving; absent without one.
  std::optional<int> ws_port() const;
  WSServer* wss() const { return wss_.get(); }

  // WebSocket connections (called on the WSServer's loop thread).
  struct Connection {
    std::shared_ptr<ManagerSubscriber> subscriber;
    std::shared_ptr<korvane::FifoQueue<std::string>> input;
    std::function<void(std::string)> send_text;  // thread-safe: schedules the write on the loop
    // Bytes of received texts the manager has not taken yet; the server stops reading above a cap.
    std::atomic<std::size_t> input_bytes{0};
    std::function<void()> input_taken;  // thread-safe: the manager took a text
    std::function<void(int, std::string)> close;  // thread-safe: a close frame after what was sent
  };
  void on_socket_connect(const std::shared_ptr<Connection>& c);
  void on_socket_disconnect(const std::shared_ptr<Connection>& c);
  // Once the connection reads: a client that comes after every board went away learns so at once.
  void on_socket_started(const Connection& c);

  // Handles one text a WebSocket client sent: a control query, a request, or an error answer,
  // which goes to `answer` (the connection that sent it).
  using Answer = std::function<void(std::string)>;
  void handle_ws_text(const std::string& text, const Answer& answer);

 private:
  void run();
  bool round_ws_input();
  bool round_requests();
  void forward_conn_params(const NodeMessage& m);
  void handle_control(const ordered_json& control, const Answer& answer);
  // The request of a client's message, parsed once by handle_ws_text.
  NodeMessage msg_from_json(const ordered_json& parsed);
  bool all_nodes_failed() const;
  void tell_gone(const Connection& c, const std::string& text, bool close) const;

  std::vector<std::shared_ptr<RTLSNode>> nodes_;
  mutable std::mutex map_mutex_;
  std::map<std::string, std::shared_ptr<RTLSNode>> map_;

  std::mutex fan_out_mutex_;
  // Under fan_out_mutex_: the burst being rendered, one message's text and then all of them as
  // WebSocket frames; kept from burst to burst so that rendering allocates nothing.
  static constexpr size_t kBurstKeep = 256 * 1024;
  std::string burst_text_;
  std::string burst_frames_;
  std::vector<std::shared_ptr<ManagerSubscriber>> fan_out_snapshot_;
  std::optional<std::string> fan_out_identifier_;
  korvane::PriorityQueue<NodeMessage> out_queue_;
  Event stop_;
  std::atomic<bool> auto_params_{false};
  std::thread thread_;
  std::mutex stop_mutex_;

  mutable std::mutex subscribers_mutex_;
  std::vector<std::shared_ptr<ManagerSubscriber>> subscribers_;
  std::vector<std::shared_ptr<Connection>> connections_;  // connection order; their input queues

  // Wakes the manager thread as soon as a WebSocket text or a request arrives; without one it
  // looks at its stop flag every 0.5 s.
  std::mutex wake_mutex_;
  std::condition_variable wake_cv_;
  bool woken_ = false;
  void wake();

  std::unique_ptr<WSServer> wss_;
};

}  // namespace rtls
