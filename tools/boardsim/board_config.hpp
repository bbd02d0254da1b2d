#pragma once
// What one simulated board is: its capabilities, identity, addresses, timing and the faults it
// shows. Built from a preset name or a scenario file entry.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tesk/bytes.hpp"

namespace boardsim {

class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class FloodKind : uint8_t { CmReport, ConnEvent };

struct FloodConfig {
  FloodKind kind = FloodKind::CmReport;
  double rate = 1000;   // events per second, capped at the line rate
  uint64_t count = 0;   // 0: until stopped
};

struct Timing {
  int identify_delay_ms = 0;        // added before every identify answer
  int boot_ms = 20;                 // a reset or power-on takes this long before the board answers
  uint16_t conn_interval = 40;      // 1.25 ms units
  int adv_interval_ms = 100;
  int scan_report_interval_ms = 100;
};

struct Faults {
  bool noise = false;               // noise bytes before every frame
  bool split = false;               // every frame written in pieces
  int bad_checksum = 0;             // this many next frames go out with a wrong checksum
  bool silent = false;              // identify requests are never answered
  bool mute = false;                // NWP feature commands are taken but never answered
  int late_identify_ms = 0;         // the identify answer comes this much later
  bool early_events = false;        // events go out before each identify answer
  int unplug_after_ms = -1;         // the pseudo-terminal closes this long after start
  int hw_assert_after_ms = -1;      // a UTIL hardware assert goes out this long after start
};

struct BoardConfig {
  std::string name;
  std::string preset;
  uint32_t capabilities = 0;
  uint8_t device_family = 5;        // DeviceFamily_ID_KB2
  uint16_t revision = 1;
  std::string identifier;           // most-significant byte first, "66:55:44:33:22:11"
  uint8_t address_mode = 0;         // AddressMode
  std::string id_address;           // defaults to the identifier
  std::string rp_address = "00:00:00:00:00:00";
  std::string adv_name;
  std::string serial_number;
  double distance = 1.0;            // metres from the origin of the virtual radio
  uint16_t max_mtu = 255;
  uint32_t total_heap = 32768;
  uint32_t free_heap = 20480;
  Timing timing;
  Faults faults;
  std::optional<FloodConfig> flood;

  bool has(uint32_t capability) const { return (capabilities & capability) != 0; }
  // The address the board advertises and connects with, in wire order (least significant first).
  tesk::Bytes own_address_wire() const;
  uint8_t own_address_type() const { return address_mode == 0 ? 0 : 1; }
};

// Preset names in their documented order.
const std::vector<std::string>& preset_names();
// A board of that preset; index numbers the board within the run (identifier, serial number).
BoardConfig preset_board(const std::string& preset, size_t index);
// "key,car" → one board per preset; throws ConfigError for an unknown name.
std::vector<BoardConfig> boards_from_presets(const std::string& list);
// A scenario file (see README.md); throws ConfigError naming the board and key at fault.
std::vector<BoardConfig> boards_from_scenario(const std::filesystem::path& file);
std::vector<BoardConfig> boards_from_scenario_text(const std::string& text);

std::optional<FloodKind> flood_kind_of(const std::string& name);
uint32_t capability_value_of(const std::string& flag_name);

}  // namespace boardsim
