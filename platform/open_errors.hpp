#pragma once
// What an error of opening a port means, on the system that reported it: a serial device's open
// or a remote port's connect. The codes differ (errno values on POSIX systems; Win32 and Winsock
// codes on Windows, beside the errno values of our own checks), their meaning does not.
#include <system_error>

namespace korvane::platform {

enum class OpenError {
  permission,   // this user may not open it
  busy,         // another program holds it (Windows says "access denied" for a held COM port)
  missing,      // no such port: unplugged, or a stale name
  unreachable,  // a remote port's host refused or did not answer
  protocol,     // the other end did not speak the protocol the port's name asks for
  other,
};

OpenError classify_open_error(std::error_code code);

}  // namespace korvane::platform
