#pragma once
// The control interface: one Unix-domain stream socket per board, beside the ports file. A
// client writes one command per line and reads one answer line per command ("ok ..." or
// "error: ..."). One thread serves every socket; commands run on the board's own thread.
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/wake_event.hpp"

namespace boardsim {

class SimBoard;

class ControlServer {
 public:
  ControlServer() = default;
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Creates the socket (mode 0600); throws std::system_error.
  void add(SimBoard& board, const std::filesystem::path& socket_path);
  void start();
  void stop();
  // Stops, joins and removes the socket files.
  void close();

 private:
  struct Listener {
    SimBoard* board;
    int fd;
    std::filesystem::path path;
  };
  struct Client {
    SimBoard* board;
    int fd;
    std::string in;
  };
  void run();
  void serve(Client& c);

  std::vector<Listener> listeners_;
  std::vector<Client> clients_;
  std::unique_ptr<korvane::platform::WakeEvent> wake_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace boardsim
