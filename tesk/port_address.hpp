#pragma once
// Ports that are not serial devices: "socket://HOST:PORT" names a raw TCP stream to a serial port
// exported from another machine (ser2net and similar), which the serial node drives like a local
// port; "rfc2217://HOST:PORT" names the same over Telnet with RFC 2217, which lets this side set
// the line itself.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tesk {

inline constexpr std::string_view kSocketScheme = "socket://";
inline constexpr std::string_view kRfc2217Scheme = "rfc2217://";

// What the TCP stream carries: the line's bytes as they are, or Telnet with RFC 2217.
enum class RemoteProtocol { raw, rfc2217 };

struct SocketAddress {
  std::string host;  // a name or an address; IPv6 addresses are written in brackets in the URL
  std::string port;  // the service, as text
  RemoteProtocol protocol = RemoteProtocol::raw;
};

// The address of a "socket://HOST:PORT" or "rfc2217://HOST:PORT" device; absent for any other
// name. Throws std::invalid_argument naming the device when it has a scheme but no usable host or
// port.
std::optional<SocketAddress> socket_address(std::string_view device);
// True for device names that lead to another machine (they have no local probe to reset).
bool is_remote_port(std::string_view device);
// Connects to the address within `timeout` and returns the socket, non-blocking, with Nagle's
// delay off. Throws std::system_error with the system's reason (ECONNREFUSED, ETIMEDOUT, …).
int connect_tcp(const SocketAddress& address, std::chrono::milliseconds timeout);

}  // namespace tesk
