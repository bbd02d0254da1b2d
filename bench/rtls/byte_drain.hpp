#pragma once
// The clients of the direct path: one thread connects to every relay's loopback port, waits in
// poll on all of them and counts the bytes that come, without looking at them.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvane::bench {

class ByteDrain {
 public:
  // Connects to 127.0.0.1 at each port; throws std::runtime_error when one fails.
  explicit ByteDrain(const std::vector<int>& ports);
  ~ByteDrain();
  ByteDrain(const ByteDrain&) = delete;
  ByteDrain& operator=(const ByteDrain&) = delete;

  // Forgets the bytes counted so far.
  void reset();
  // True once at least `bytes` came over all connections together.
  bool wait_for(uint64_t bytes, std::chrono::steady_clock::time_point deadline);
  uint64_t received() const;
  // Why the drain stopped early, if it did; empty otherwise.
  std::string error() const;

 private:
  void run();

  std::vector<int> sockets_;
  int stop_fd_ = -1;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  uint64_t received_ = 0;
  std::string error_;
  std::thread thread_;
};

}  // namespace korvane::bench
