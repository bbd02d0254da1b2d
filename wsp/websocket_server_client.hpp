#pragma once
// One proxy: a thread with its own event loop that listens for UI connections on `ui_port` and
// relays each to its own connection to the backend on `bk_port`.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace korvane::wsp {

class WebSocketServerClient {
 public:
  static constexpr int cm_report_filter_count = 10;

  // Reaches the backend at `host`; listens there too unless `listen_host` names another address
  // (a wildcard, so that the UI of another machine can connect).
  WebSocketServerClient(std::string host, int ui_port, int bk_port, std::string listen_host = {});
  ~WebSocketServerClient();  // stops and joins
  WebSocketServerClient(const WebSocketServerClient&) = delete;
  WebSocketServerClient& operator=(const WebSocketServerClient&) = delete;

  // Starts the thread and returns once it listens; throws std::runtime_error with the reason when
  // it cannot listen, the thread then having ended.
  void start();
  bool running() const { return ws_running_; }
  // From any thread: the loop drops every connection and stops; returns without waiting.
  void stop();
  // Waits for the thread to end.
  void join();

  const std::string& host() const { return host_; }
  const std::string& listen_host() const { return listen_host_; }
  int ui_port() const { return ui_port_; }
  int bk_port() const { return bk_port_; }

 private:
  struct LoopState;
  void run();

  std::string host_;
  std::string listen_host_;
  int ui_port_;
  int bk_port_;
  std::atomic<bool> ws_running_{false};
  std::atomic<bool> stop_event_{false};
  std::mutex mutex_;
  LoopState* loop_ = nullptr;  // set while the thread's loop exists, under mutex_
  std::string start_error_;
  bool start_done_ = false;
  std::condition_variable start_cv_;
  std::thread thread_;
};

}  // namespace korvane::wsp
