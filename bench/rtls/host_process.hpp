#pragma once
// The parent's handle on the host child: starts this program again in host mode (or another
// child mode) over the given ports, reads the ports it listens on, and ends it by closing its
// standard input.
#include <chrono>
#include <string>
#include <vector>

#include <sys/types.h>

namespace korvane::bench {

class HostProcess {
 public:
  // Throws std::runtime_error when the child does not report ready before the deadline.
  HostProcess(const std::vector<std::string>& ports, std::chrono::seconds ready_within, const std::string& mode = "--host");
  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  pid_t pid() const { return pid_; }
  const std::vector<int>& ws_ports() const { return ws_ports_; }
  // The direct path's plain TCP ports ("tcp <index> <port>" lines), one per board.
  const std::vector<int>& tcp_ports() const { return tcp_ports_; }
  // Closes the child's input and waits for it; kills it if it does not end in time.
  int stop();

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  int exit_code_ = -1;
  std::vector<int> ws_ports_;
  std::vector<int> tcp_ports_;
};

}  // namespace korvane::bench
