#include "tesk/serial_ports.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/logging.hpp"

namespace tesk {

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
