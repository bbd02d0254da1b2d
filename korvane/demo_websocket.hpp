#pragma once
// The demonstration WebSocket: every text message is answered with one JSON string that repeats
// it. It shares nothing with the rest of the program.
#include <memory>
#include <string>
#include <string_view>

namespace korvane {

// The answer to one received text: the JSON string "Data recieved as:  {text}!".
std::string demo_answer(std::string_view text);

class WebSocketServer {
 public:
  WebSocketServer(std::string address, int port);
  ~WebSocketServer();  // stops and joins its thread
  WebSocketServer(const WebSocketServer&) = delete;
  WebSocketServer& operator=(const WebSocketServer&) = delete;

  // Binds (throws std::system_error when the port cannot be had), then serves on its own thread.
  void start();
  void stop();
  int port() const { return port_; }

 private:
  struct State;
  std::string address_;
  int port_;
  std::unique_ptr<State> state_;
};

}  // namespace korvane
