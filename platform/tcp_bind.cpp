#include "platform/tcp_bind.hpp"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <cstdint>

namespace korvane::platform {

#if defined(_WIN32)

namespace {

std::error_code winsock_error(int code) {
  if (code == WSAEADDRINUSE || code == WSAEACCES) return std::make_error_code(std::errc::address_in_use);
  return {code, std::system_category()};
}

// Winsock is started once for the process and left running until it ends.
bool winsock_started() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

}  // namespace

std::error_code try_tcp_bind(const std::string& ip, int port) {
  if (!winsock_started()) return {WSANOTINITIALISED, std::system_category()};
  SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return winsock_error(::WSAGetLastError());
  // Without it Windows lets a second socket share a port that another program listens on.
  BOOL exclusive = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = ::htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
  const int rc = ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  const int err = rc == 0 ? 0 : ::WSAGetLastError();
  ::closesocket(s);
  return rc == 0 ? std::error_code() : winsock_error(err);
}

#else

std::error_code try_tcp_bind(const std::string& ip, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {errno, std::generic_category()};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
  const int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  const int err = errno;
  ::close(fd);
  return rc == 0 ? std::error_code() : std::error_code(err, std::generic_category());
}

#endif

}  // namespace korvane::platform
