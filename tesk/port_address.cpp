#include "tesk/port_address.hpp"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace tesk {

std::optional<SocketAddress> socket_address(std::string_view device) {
  SocketAddress out;
  std::string_view scheme;
  if (device.starts_with(kSocketScheme)) {
    scheme = kSocketScheme;
  } else if (device.starts_with(kRfc2217Scheme)) {
    scheme = kRfc2217Scheme;
    out.protocol = RemoteProtocol::rfc2217;
  } else {
    return std::nullopt;
  }
  std::string_view rest = device.substr(scheme.size());
  auto bad = [&](const char* why) {
    return std::invalid_argument("Port " + std::string(device) + " is not " + std::string(scheme) + "HOST:PORT: " + why);
  };
  std::string_view port;
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos || close + 1 >= rest.size() || rest[close + 1] != ':') throw bad("bad [address]");
    out.host = std::string(rest.substr(1, close - 1));
    port = rest.substr(close + 2);
  } else {
    const auto colon = rest.rfind(':');
    if (colon == std::string_view::npos) throw bad("no port");
    out.host = std::string(rest.substr(0, colon));
    port = rest.substr(colon + 1);
  }
  if (out.host.empty()) throw bad("no host");
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
      std::stoi(std::string(port)) < 1 || std::stoi(std::string(port)) > 65535)
    throw bad("the port must be 1..65535");
  out.port = std::string(port);
  return out;
}

bool is_remote_port(std::string_view device) {
  return device.starts_with(kSocketScheme) || device.starts_with(kRfc2217Scheme);
}

std::string canonical_port(std::string_view device) {
  if (const auto address = socket_address(device)) {
    std::string host = address->host;
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    const auto scheme = address->protocol == RemoteProtocol::rfc2217 ? kRfc2217Scheme : kSocketScheme;
    return std::string(scheme) + host + ":" + std::to_string(std::stoi(address->port));
  }
  namespace fs = std::filesystem;
  const fs::path path{std::string(device)};
  std::error_code ec;
  if (auto real = fs::canonical(path, ec); !ec) return real.string();
  auto absolute = fs::absolute(path, ec);
  return (ec ? path : absolute).lexically_normal().string();
}

std::optional<unsigned char> control_character_in(std::string_view device) {
  for (char c : device) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return u;
  }
  return std::nullopt;
}

bool port_order_less(std::string_view a, std::string_view b) {
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      // Leading zeros do not make a number larger; then the longer run is the larger number.
      while (i < a.size() && a[i] == '0') ++i;
      while (j < b.size() && b[j] == '0') ++j;
      size_t ei = i, ej = j;
      while (ei < a.size() && digit(a[ei])) ++ei;
      while (ej < b.size() && digit(b[ej])) ++ej;
      if (ei - i != ej - j) return ei - i < ej - j;
      if (const int c = a.substr(i, ei - i).compare(b.substr(j, ej - j)); c != 0) return c < 0;
      i = ei;
      j = ej;
      continue;
    }
    if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
    ++i;
    ++j;
  }
  if (i < a.size() || j < b.size()) return i == a.size();  // a shorter name that the other begins with
  return a < b;  // equal as numbers ("COM02" and "COM2"): keep one order
}

#if defined(_WIN32)

namespace {
// Winsock is started once for the whole program, before the first look-up.
void start_winsock() {
  static const int started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (started != 0) throw std::system_error(started, std::system_category(), "start Winsock");
}
}  // namespace

korvane::platform::NativeSocket connect_tcp(const SocketAddress& address, std::chrono::milliseconds timeout) {
  start_winsock();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(address.host.c_str(), address.port.c_str(), &hints, &found); rc != 0)
    throw std::system_error(rc, std::system_category(), "look up " + address.host);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int last_error = WSAECONNREFUSED;
  for (addrinfo* a = found; a; a = a->ai_next) {
    // Not inherited, so a child we start cannot keep the connection open.
    const SOCKET s = ::WSASocketW(a->ai_family, a->ai_socktype, a->ai_protocol, nullptr, 0,
                                  WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
      last_error = ::WSAGetLastError();
      continue;
    }
    u_long non_blocking = 1;
    int rc = ::ioctlsocket(s, FIONBIO, &non_blocking);
    if (rc == 0) rc = ::connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen));
    int err = rc == 0 ? 0 : ::WSAGetLastError();
    if (err == WSAEWOULDBLOCK) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      WSAPOLLFD p{s, POLLOUT, 0};
      const int ready = left.count() > 0 ? ::WSAPoll(&p, 1, static_cast<INT>(left.count())) : 0;
      err = WSAETIMEDOUT;
      if (ready > 0) {
        int len = sizeof err;
        if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) err = ::WSAGetLastError();
      }
    }
    if (err == 0) {
      ::freeaddrinfo(found);
      const BOOL one = TRUE;
      ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
      return static_cast<korvane::platform::NativeSocket>(s);
    }
    last_error = err;
    ::closesocket(s);
  }
  ::freeaddrinfo(found);
  throw std::system_error(last_error, std::system_category(), "connect " + address.host + ":" + address.port);
}

#else

korvane::platform::NativeSocket connect_tcp(const SocketAddress& address, std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(address.host.c_str(), address.port.c_str(), &hints, &found); rc != 0) {
    // Name look-up failures have no errno of their own; EHOSTUNREACH says "cannot be reached".
    throw std::system_error(EHOSTUNREACH, std::system_category(),
                            "look up " + address.host + ": " + ::gai_strerror(rc));
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int last_error = ECONNREFUSED;
  for (addrinfo* a = found; a; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last_error = errno;
      continue;
    }
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLOUT, 0};
      const int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
      int err = ETIMEDOUT;
      if (ready > 0) {
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      }
      rc = err == 0 ? 0 : -1;
      errno = err;
    }
    if (rc == 0) {
      ::freeaddrinfo(found);
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    last_error = errno;
    ::close(fd);
  }
  ::freeaddrinfo(found);
  throw std::system_error(last_error, std::system_category(), "connect " + address.host + ":" + address.port);
}

#endif

}  // namespace tesk
