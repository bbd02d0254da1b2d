#pragma once
// What differs by system in names: executables, the reset tool, serial ports, the browser's
// places and the characters a file name may hold. Data, so one table test covers all three
// systems on any of them.
#include <string>
#include <string_view>
#include <vector>

namespace korvane::platform {

enum class System { windows, linux, macos };

// The system this build runs on.
constexpr System this_system() {
#if defined(_WIN32)
  return System::windows;
#elif defined(__APPLE__)
  return System::macos;
#else
  return System::linux;
#endif
}

std::string_view system_name(System system);

// A sibling program's file name: `program`, then "_macos" on macOS, then ".exe" on Windows
// (korvane_wsp.exe, korvane_wsp_macos, korvane_wsp).
std::string program_file_name(std::string_view program, System system = this_system());

// The probe's reset tool: haldenreset.exe, haldenreset-macos, haldenreset.
std::string reset_tool_file_name(System system = this_system());

// Where the browser is looked for, in this order.
struct BrowserPlace {
  std::string path;
  // true: an application bundle opened with "open -a <path> <url>"; false: an executable run
  // with the URL as its only argument.
  bool application = false;
};
std::vector<BrowserPlace> browser_places(System system = this_system());

// The name a serial port is opened by: on Windows COMn as \\.\COMn (the only form that reaches
// COM10 and above; other names are kept); elsewhere the name itself.
std::string port_open_name(std::string_view port, System system = this_system());

// The port name as it reads in lists: \\.\COM12 is shown as COM12.
std::string port_display_name(std::string_view port, System system = this_system());

// Whether a device path is one of the system's USB serial ports that a probe shows as: ttyACM on
// Linux, cu.usbmodem on macOS, COMn on Windows.
bool is_usb_serial_port_name(std::string_view port, System system = this_system());

// The USB serial number in a Windows device instance ID ("USB\\VID_2047&PID_0013\\L1100ABC" gives
// L1100ABC); empty for an interface of a composite device (its third part is made up by Windows,
// the serial number is its parent's) and for anything not on USB.
std::string usb_serial_from_instance_id(std::string_view instance_id);

// A port name as part of a file name that every system accepts: /dev/ dropped, then every
// character Windows refuses in a file name (\ / : * ? " < > | and control characters) as '_'.
std::string port_file_name_part(std::string_view port);

}  // namespace korvane::platform
