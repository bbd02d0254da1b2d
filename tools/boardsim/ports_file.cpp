#include "tools/boardsim/ports_file.hpp"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include "common/json_text.hpp"

namespace boardsim {

std::filesystem::path default_ports_file() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime && std::filesystem::is_directory(runtime))
    return std::filesystem::path(runtime) / "korvane-boardsim" / "ports.json";
  return std::filesystem::path("/tmp") / ("korvane-boardsim-" + std::to_string(::getuid())) / "ports.json";
}

void prepare_folder(const std::filesystem::path& ports_file) {
  const auto dir = ports_file.parent_path().empty() ? std::filesystem::path(".") : ports_file.parent_path();
  if (std::filesystem::exists(dir)) return;
  std::filesystem::create_directories(dir);
  if (::chmod(dir.c_str(), 0700) != 0) throw std::system_error(errno, std::system_category(), "chmod " + dir.string());
}

void write_ports_file(const std::filesystem::path& path, const std::vector<PortsEntry>& entries) {
  korvane::ordered_json doc = korvane::ordered_json::array();
  for (const auto& e : entries)
    doc.push_back({{"device", e.device},
                   {"description", kProbeDescription},
                   {"serial_number", e.serial_number},
                   {"control", e.control},
                   {"board", e.board}});
  const auto tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    if (!out) throw std::system_error(errno, std::system_category(), "cannot write " + tmp);
    out << korvane::json_text(doc) << "\n";
    if (!out.flush()) throw std::system_error(errno, std::system_category(), "cannot write " + tmp);
  }
  std::filesystem::rename(tmp, path);
}

}  // namespace boardsim
