#pragma once
// Serial-port enumeration: the operating system's ports (through libserialport) first, then the
// entries of the JSON file named by KORVANE_PORTS_FILE, which is how boards behind other serial
// adapters, and the board simulator's pseudo-terminals, become visible to discovery.
#include <filesystem>
#include <string>
#include <vector>

namespace tesk {

struct PortInfo {
  std::string device;
  std::string description;
  std::string serial_number;

  bool operator==(const PortInfo&) const = default;
};

inline constexpr const char* kPortsFileVariable = "KORVANE_PORTS_FILE";

// The operating system's serial ports, in libserialport's order.
std::vector<PortInfo> list_os_ports();
// The entries of a ports file: a JSON array of {"device", "description", "serial_number"}
// objects; other keys are ignored. A missing or malformed file, or malformed entries in it, cost
// one warning line on the root logger and give nothing (or only the good entries).
std::vector<PortInfo> read_ports_file(const std::filesystem::path& path);
// list_os_ports() followed by the ports file's entries when KORVANE_PORTS_FILE is set.
std::vector<PortInfo> list_ports();

}  // namespace tesk
