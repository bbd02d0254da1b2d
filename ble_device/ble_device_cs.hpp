#pragma once
// Channel Sounding: the peer's capabilities, CS security, default settings, configurations,
// channel classification, procedure parameters and procedures, and the peer's FAE table. Every
// command is sent at once without waiting; the board answers with events, which this object
// parses into records (capabilities, configuration, security and procedure results, the raw
// subevent step data and the distance results of the board's ranging application).
#include <optional>

#include "ble_device/ble_device_basic.hpp"
#include "ble_device/wire/cs_wire.hpp"

namespace ble_device {

class BleDevice;

class BleDeviceCs : public BleDeviceBasic {
 public:
  BleDeviceCs(std::shared_ptr<spdlog::logger> logger, BleDevice* ble_device, bool sync_command,
              size_t max_event_list_size);

  // No event carries the answer to this one.
  void read_local_supported_capabilities();
  void read_remote_supported_capabilities(int64_t conn_handle = 0);
  // Takes every field of the create layout from the record by its exact name; other keys are
  // ignored. A missing key or a channel_map not of 10 bytes is a tesk::BuildError, nothing sent.
  void create_config(const ordered_json& param_record);
  void security_enable(int64_t conn_handle = 0);
  void set_default_settings(int64_t conn_handle = 0, int64_t role_enable = 3, int64_t sync_anthenna_selection = 1,
                            int64_t max_tx_power = 0);
  void read_remote_fae_table(int64_t conn_handle = 0);
  // reflector_table absent: 72 zero bytes.
  void write_remote_fae_table(int64_t conn_handle = 0, const std::optional<ordered_json>& reflector_table = std::nullopt);
  void remove_config(int64_t conn_handle = 0, int64_t config_id = 0);
  // chnl_class absent: 10 zero bytes.
  void set_channel_classification(const std::optional<ordered_json>& chnl_class = std::nullopt);
  // As create_config, with the procedure-parameter layout.
  void set_procedure_params(const ordered_json& param_record);
  void procedure_enable(int64_t conn_handle = 0, int64_t config_id = 0, int64_t enable = 1);
  // The board accepts 0 to 3.
  void set_default_antenna(int64_t default_antenna_index = 0);

  ordered_json message_parser(const tesk::TESKMessage& msg) override;

 private:
  void send(wire::CsCommands cmd, const tesk::Layout* layout, const std::optional<ordered_json>& values);
};

// The device's Channel Sounding feature, or nullptr when the board has none.
BleDeviceCs* cs_of(const BleDevice& device);

}  // namespace ble_device
