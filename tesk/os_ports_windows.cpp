#include <windows.h>
#include <cfgmgr32.h>
#include <devguid.h>
#include <initguid.h>
#include <devpkey.h>
#include <setupapi.h>

#include <string>
#include <vector>

#include "common/logging.hpp"
#include "platform/system_names.hpp"
#include "tesk/serial_ports.hpp"

namespace tesk {
namespace {

std::string narrow(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring registry_text(HKEY key, const wchar_t* name) {
  wchar_t buffer[256] = {};
  DWORD size = sizeof buffer - sizeof(wchar_t);
  DWORD type = 0;
  if (::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) != ERROR_SUCCESS ||
      type != REG_SZ)
    return {};
  return buffer;
}

std::wstring device_property(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD property) {
  wchar_t buffer[512] = {};
  if (!::SetupDiGetDeviceRegistryPropertyW(set, &device, property, nullptr, reinterpret_cast<BYTE*>(buffer),
                                           sizeof buffer - sizeof(wchar_t), nullptr))
    return {};
  return buffer;
}

std::string instance_id(DEVINST instance) {
  wchar_t buffer[MAX_DEVICE_ID_LEN + 1] = {};
  if (::CM_Get_Device_IDW(instance, buffer, MAX_DEVICE_ID_LEN, 0) != CR_SUCCESS) return {};
  return narrow(buffer);
}

// The probe's serial number: the device's own instance ID, or its parent's when the port is one
// interface of a composite USB device (the probe's application and auxiliary UARTs).
std::string usb_serial(DEVINST instance) {
  for (int level = 0; level < 2; ++level) {
    if (auto serial = korvane::platform::usb_serial_from_instance_id(instance_id(instance)); !serial.empty())
      return serial;
    DEVINST parent = 0;
    if (::CM_Get_Parent(&parent, instance, 0) != CR_SUCCESS) break;
    instance = parent;
  }
  return {};
}

}  // namespace

// Windows: the devices of the Ports class through SetupAPI, each with its COM name from the
// device's registry key, its friendly name or description, and its USB serial number.
std::vector<PortInfo> list_os_ports() {
  std::vector<PortInfo> out;
  HDEVINFO set = ::SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
  if (set == INVALID_HANDLE_VALUE) {
    korvane::log::root()->warn("Serial port enumeration failed: error {}", ::GetLastError());
    return out;
  }
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof device;
  for (DWORD i = 0; ::SetupDiEnumDeviceInfo(set, i, &device); ++i) {
    HKEY key = ::SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == INVALID_HANDLE_VALUE) continue;
    const std::wstring name = registry_text(key, L"PortName");
    ::RegCloseKey(key);
    const std::string port = narrow(name);
    if (!korvane::platform::is_usb_serial_port_name(port, korvane::platform::System::windows) &&
        !port.starts_with("COM"))
      continue;
    std::wstring description = device_property(set, device, SPDRP_DEVICEDESC);
    if (description.empty()) description = device_property(set, device, SPDRP_FRIENDLYNAME);
    out.push_back({port, narrow(description), usb_serial(device.DevInst)});
  }
  ::SetupDiDestroyDeviceInfoList(set);
  return out;
}

}  // namespace tesk
