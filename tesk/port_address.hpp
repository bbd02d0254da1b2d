#pragma once
// Ports that are not serial devices: "socket://HOST:PORT" names a raw TCP stream to a serial port
// exported from another machine (ser2net and similar), which the serial node drives like a local
// port; "rfc2217://HOST:PORT" names the same over Telnet with RFC 2217, which lets this side set
// the line itself.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/socket_io.hpp"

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
// One spelling per port, to tell whether two names open the same one: a device's real path (links
// and "." resolved; the path made absolute and normal when it does not exist), a remote port's
// scheme with its host in lower case and its port number without leading zeros. Throws
// std::invalid_argument for a remote name without a usable host or port.
std::string canonical_port(std::string_view device);
// The first control character (below 0x20, or DEL) of a port name; absent for a clean name.
std::optional<unsigned char> control_character_in(std::string_view device);
// The order people read port names in: runs of digits compare as numbers, so "COM2" comes before
// "COM10" and "/dev/pts/9" before "/dev/pts/10"; the rest compares byte by byte.
bool port_order_less(std::string_view a, std::string_view b);
// Connects to the address within `timeout` and returns the socket, non-blocking, with Nagle's
// delay off. Throws std::system_error with the system's reason (ECONNREFUSED, ETIMEDOUT, …; on
// Windows the Winsock code). The caller closes it with `close_socket`.
korvane::platform::NativeSocket connect_tcp(const SocketAddress& address, std::chrono::milliseconds timeout);

}  // namespace tesk
