// The Winsock and process-memory halves of raw_peer.hpp.
#include <winsock2.h>
#include <windows.h>
#include <psapi.h>

#include <type_traits>

#include "tests/support/raw_peer.hpp"

namespace korvane::test {

static_assert(std::is_same_v<PeerFd, SOCKET>);
static_assert(std::is_same_v<ProcessNumber, DWORD>);

void close_peer(PeerFd fd) { ::closesocket(fd); }
ProcessNumber own_pid() { return ::GetCurrentProcessId(); }

PeerFd connect_loopback(int port, int receive_buffer) {
  // Winsock is started by Boost.Asio in the tests that include it; once more does no harm.
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  PeerFd fd = started ? ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT) : INVALID_SOCKET;
  if (fd == INVALID_SOCKET) throw std::runtime_error("socket failed");
  if (receive_buffer > 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receive_buffer), sizeof receive_buffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::closesocket(fd);
    throw std::runtime_error("connect failed");
  }
  return fd;
}

bool send_all(PeerFd fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const int n = ::send(fd, bytes.data(), static_cast<int>(std::min<size_t>(bytes.size(), 1 << 30)), 0);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string read_until_closed(PeerFd fd, std::chrono::milliseconds timeout) {
  std::string out;
  char buffer[8192];
  for (;;) {
    WSAPOLLFD p{fd, POLLRDNORM, 0};
    if (::WSAPoll(&p, 1, static_cast<INT>(timeout.count())) <= 0) break;
    const int n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

HeldPort::HeldPort(int port) {
  WSADATA data;
  ::WSAStartup(MAKEWORD(2, 2), &data);
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 1) == 0;
}
HeldPort::~HeldPort() { ::closesocket(fd_); }

long rss_kib(ProcessNumber pid) {
  const HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ, FALSE, pid);
  if (!process) return -1;
  PROCESS_MEMORY_COUNTERS counters{};
  const bool read = ::GetProcessMemoryInfo(process, &counters, sizeof counters);
  ::CloseHandle(process);
  return read ? static_cast<long>(counters.WorkingSetSize / 1024) : -1;
}

}  // namespace korvane::test
