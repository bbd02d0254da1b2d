#include <libserialport.h>

#include "common/logging.hpp"
#include "tesk/serial_ports.hpp"

namespace tesk {

// Linux and macOS: libserialport enumerates the ports with their USB descriptions and serials.
std::vector<PortInfo> list_os_ports() {
  std::vector<PortInfo> out;
  sp_port** ports = nullptr;
  if (sp_list_ports(&ports) != SP_OK) {
    korvane::log::root()->warn("Serial port enumeration failed: {}", sp_last_error_message());
    return out;
  }
  for (sp_port** p = ports; p && *p; ++p) {
    auto text = [](const char* s) { return s ? std::string(s) : std::string(); };
    PortInfo info{text(sp_get_port_name(*p)), text(sp_get_port_description(*p)), {}};
    if (sp_get_port_transport(*p) == SP_TRANSPORT_USB) info.serial_number = text(sp_get_port_usb_serial(*p));
    out.push_back(std::move(info));
  }
  sp_free_port_list(ports);
  return out;
}

}  // namespace tesk
