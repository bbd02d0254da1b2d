#include "platform/system_names.hpp"

#include <cctype>

namespace korvane::platform {
namespace {

bool is_com_name(std::string_view name) {
  if (name.size() < 4) return false;
  for (size_t i = 0; i < 3; ++i)
    if (std::toupper(static_cast<unsigned char>(name[i])) != "COM"[i]) return false;
  for (char c : name.substr(3))
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return name[3] != '0';
}

constexpr std::string_view DEVICE_NAMESPACE = "\\\\.\\";

}  // namespace

std::string_view system_name(System system) {
  switch (system) {
    case System::windows: return "Windows";
    case System::linux: return "Linux";
    case System::macos: return "macOS";
  }
  return "unknown";
}

std::string program_file_name(std::string_view program, System system) {
  std::string name(program);
  if (system == System::macos) name += "_macos";
  if (system == System::windows) name += ".exe";
  return name;
}

std::string reset_tool_file_name(System system) {
  switch (system) {
    case System::windows: return "haldenreset.exe";
    case System::macos: return "haldenreset-macos";
    case System::linux: break;
  }
  return "haldenreset";
}

std::vector<BrowserPlace> browser_places(System system) {
  switch (system) {
    case System::windows:
      return {{"C:/Program Files/Google/Chrome/Application/chrome.exe"},
              {"C:/Program Files (x86)/Google/Chrome/Application/chrome.exe"}};
    case System::macos: return {{"/Applications/Google Chrome.app", true}};
    case System::linux: break;
  }
  return {{"/usr/bin/google-chrome"}};
}

std::string port_open_name(std::string_view port, System system) {
  if (system == System::windows && is_com_name(port)) return std::string(DEVICE_NAMESPACE) + std::string(port);
  return std::string(port);
}

std::string port_display_name(std::string_view port, System system) {
  if (system == System::windows && port.starts_with(DEVICE_NAMESPACE) && is_com_name(port.substr(DEVICE_NAMESPACE.size())))
    return std::string(port.substr(DEVICE_NAMESPACE.size()));
  return std::string(port);
}

bool is_usb_serial_port_name(std::string_view port, System system) {
  switch (system) {
    case System::windows: return is_com_name(port_display_name(port, system));
    case System::macos: return port.find("cu.usbmodem") != std::string_view::npos;
    case System::linux: break;
  }
  const auto slash = port.rfind('/');
  return port.substr(slash == std::string_view::npos ? 0 : slash + 1).starts_with("ttyACM");
}

std::string usb_serial_from_instance_id(std::string_view instance_id) {
  const auto first = instance_id.find('\\');
  if (first == std::string_view::npos) return {};
  const auto second = instance_id.find('\\', first + 1);
  if (second == std::string_view::npos) return {};
  std::string bus(instance_id.substr(0, first));
  for (char& c : bus) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string hardware(instance_id.substr(first + 1, second - first - 1));
  for (char& c : hardware) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string_view serial = instance_id.substr(second + 1);
  if (bus != "USB" || hardware.find("&MI_") != std::string::npos || serial.empty()) return {};
  // Windows makes up an ID with '&' in it for a device that reports no serial number.
  if (serial.find('&') != std::string_view::npos) return {};
  return std::string(serial);
}

std::string port_file_name_part(std::string_view port) {
  if (port.starts_with("/dev/")) port.remove_prefix(5);
  std::string name(port);
  for (char& c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos) c = '_';
  }
  return name;
}

}  // namespace korvane::platform
