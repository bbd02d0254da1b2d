#pragma once
// The manager's WebSocket server: a thread running its own event loop that streams every node
// message to each connected client and hands the clients' texts to the manager.
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace rtls {

class RTLSManager;

class WSServer {
 public:
  // Port 0 picks a free port; `port()` tells which once the server is serving.
  WSServer(RTLSManager& manager, int port, std::string node_comport);
  ~WSServer();
  WSServer(const WSServer&) = delete;
  WSServer& operator=(const WSServer&) = delete;

  void start();
  // Acts once; resolves the stop signal through the loop. Safe before start and after a failed bind.
  void stop();
  void join();
  // The bound port once serving (waits up to 2 s for the bind); absent when the bind failed.
  std::optional<int> port() const;
  const std::string& node_comport() const { return node_comport_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string node_comport_;
};

}  // namespace rtls
