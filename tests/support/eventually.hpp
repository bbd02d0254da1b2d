#pragma once
// Waiting for a state that nothing announces, such as a child process's status that it answers
// only when asked: the condition is checked again until it holds or the time is up.
#include <chrono>
#include <functional>
#include <thread>

namespace korvane::test {

// Whether `condition` holds within `timeout`, checked every `every`.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
                       std::chrono::milliseconds every = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(every);
  }
}

}  // namespace korvane::test
