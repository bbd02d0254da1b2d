#pragma once
// The ports file the simulator writes for serial enumeration (KORVANE_PORTS_FILE): one entry per
// board with its pseudo-terminal, the probe description, its serial number and control socket.
#include <filesystem>
#include <string>
#include <vector>

namespace boardsim {

inline constexpr const char* kProbeDescription = "Halden Class Application/User UART";

struct PortsEntry {
  std::string device;
  std::string serial_number;
  std::string control;  // path of the board's control socket
  std::string board;    // the board's name in the simulator
};

// $XDG_RUNTIME_DIR/korvane-boardsim/ports.json, else /tmp/korvane-boardsim-<uid>/ports.json.
std::filesystem::path default_ports_file();
// Creates the folder (mode 0700) when missing.
void prepare_folder(const std::filesystem::path& ports_file);
// Written to a temporary name and renamed, so a reader never sees half a file.
void write_ports_file(const std::filesystem::path& path, const std::vector<PortsEntry>& entries);

}  // namespace boardsim
