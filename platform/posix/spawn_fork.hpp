#pragma once
// The fork-and-exec start both implementations share: exec failures reported back through a
// close-on-exec pipe, descriptors beyond the standard three marked close-on-exec in the child.
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace korvane::platform::detail {

struct ForkExtras {
  // Runs in the child after the signals are reset and before exec; async-signal-safe calls only.
  void (*in_child)(pid_t parent) = nullptr;
  // Stays open across exec (-1: none).
  int keep_fd = -1;
  // Added to the child's environment ("NAME=value").
  std::vector<std::string> environment;
};

Spawned fork_exec(const std::vector<std::string>& command, const SpawnOptions& options, const ForkExtras& extras = {});

}  // namespace korvane::platform::detail
