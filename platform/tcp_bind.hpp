#pragma once
// Whether a TCP port can be bound, tried with a socket that is closed again at once.
#include <string>
#include <system_error>

namespace korvane::platform {

// Binds a fresh TCP socket (no address reuse) to `ip` and `port` and closes it. No error when the
// bind succeeded; std::errc::address_in_use when something holds the port; the system's error
// otherwise.
std::error_code try_tcp_bind(const std::string& ip, int port);

}  // namespace korvane::platform
