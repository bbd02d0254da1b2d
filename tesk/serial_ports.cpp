#include "tesk/serial_ports.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <libserialport.h>
#include <nlohmann/json.hpp>

#include "common/logging.hpp"

namespace tesk {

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

std::vector<PortInfo> read_ports_file(const std::filesystem::path& path) {
  std::vector<PortInfo> out;
  std::ifstream in(path);
  if (!in) {
    korvane::log::root()->warn("Ports file {} cannot be read; it is ignored", path.string());
    return out;
  }
  std::stringstream text;
  text << in.rdbuf();
  const auto doc = nlohmann::json::parse(text.str(), nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) {
    korvane::log::root()->warn("Ports file {} is not a JSON array of port entries; it is ignored", path.string());
    return out;
  }
  size_t skipped = 0;
  for (const auto& e : doc) {
    auto str = [&](const char* key) -> const std::string* {
      auto it = e.find(key);
      return it != e.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
    };
    const std::string* device = e.is_object() ? str("device") : nullptr;
    if (!device || device->empty()) {
      ++skipped;
      continue;
    }
    const std::string* description = str("description");
    const std::string* serial = str("serial_number");
    out.push_back({*device, description ? *description : "", serial ? *serial : ""});
  }
  if (skipped)
    korvane::log::root()->warn("Ports file {}: {} entr{} without a \"device\" text ignored", path.string(), skipped,
                               skipped == 1 ? "y" : "ies");
  return out;
}

std::vector<PortInfo> list_ports() {
  auto out = list_os_ports();
  const char* file = std::getenv(kPortsFileVariable);
  if (file && *file) {
    auto extra = read_ports_file(file);
    out.insert(out.end(), extra.begin(), extra.end());
  }
  return out;
}

}  // namespace tesk
