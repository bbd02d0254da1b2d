#pragma once
// Peers that misbehave on purpose, over plain sockets (POSIX or Winsock): a raw request whose
// answer is read until the server closes, a connection that is held open and never read, a port
// held by a listener that never accepts, and the resident memory of a process read from /proc
// (on Windows, its working set).
#if defined(_WIN32)
#include <cstdint>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace korvane::test {

#if defined(_WIN32)
// Winsock's SOCKET and the DWORD of a process number: the Windows headers stay in
// raw_peer_windows.cpp, so that the sources including this header share their batches.
using PeerFd = std::uintptr_t;
using ProcessNumber = unsigned long;
void close_peer(PeerFd fd);
ProcessNumber own_pid();
PeerFd connect_loopback(int port, int receive_buffer = 0);
#else
using PeerFd = int;
using ProcessNumber = pid_t;
inline void close_peer(PeerFd fd) { ::close(fd); }
inline ProcessNumber own_pid() { return ::getpid(); }

inline int connect_loopback(int port, int receive_buffer = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("connect failed");
  }
  return fd;
}
#endif

// Whether something accepts on `port` within `timeout`: a program that has just been started
// listens a while after it says so, longer under the sanitizers.
inline bool wait_listening(int port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    try {
      close_peer(connect_loopback(port));
      return true;
    } catch (const std::runtime_error&) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

#if defined(_WIN32)
bool send_all(PeerFd fd, std::string_view bytes);

// Reads until the peer closes or `timeout` passes without a byte.
std::string read_until_closed(PeerFd fd, std::chrono::milliseconds timeout = std::chrono::seconds(20));
#else
inline bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until the peer closes or `timeout` passes without a byte.
inline std::string read_until_closed(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  std::string out;
  char buffer[8192];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) break;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}
#endif

// Holds a listening socket on a loopback port, as another program would.
class HeldPort {
 public:
  explicit HeldPort(int port);
  ~HeldPort();
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  bool ok() const { return ok_; }

 private:
  PeerFd fd_;
  bool ok_ = false;
};

#if !defined(_WIN32)
inline HeldPort::HeldPort(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 1) == 0;
}
inline HeldPort::~HeldPort() { ::close(fd_); }
#endif

// Sends `request` on a fresh connection and returns everything the server answers.
inline std::string raw_exchange(int port, std::string_view request) {
  PeerFd fd = connect_loopback(port);
  send_all(fd, request);
  std::string answer = read_until_closed(fd);
  close_peer(fd);
  return answer;
}

// "HTTP/1.1 431 ..." -> 431; 0 when the answer is no HTTP answer.
inline int status_of(const std::string& answer) {
  if (answer.rfind("HTTP/1.", 0) != 0 || answer.size() < 12) return 0;
  return std::stoi(answer.substr(9, 3));
}

// A request with a chunked trailer field far above what one header field may hold.
inline std::string oversized_trailer_request(const std::string& target = "/", const std::string& method = "GET") {
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: " +
         std::string(70000, 't') + "\r\n\r\n";
}

#if defined(_WIN32)
// The working set of `pid` in KiB, what Windows keeps resident of it; -1 when it cannot be read.
long rss_kib(ProcessNumber pid);
#else
// Resident memory of `pid` in KiB, from /proc.
inline long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}
#endif

// Under AddressSanitizer a process's memory and descriptors are the sanitizer's as much as its
// own (freed memory is quarantined, the runtime opens files of its own), and it runs several times
// slower.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kUnderAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kUnderAddressSanitizer = true;
#else
inline constexpr bool kUnderAddressSanitizer = false;
#endif
#else
inline constexpr bool kUnderAddressSanitizer = false;
#endif
// ThreadSanitizer watches every memory access, so a test that moves hundreds of megabytes through
// the program takes minutes under it instead of seconds.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kUnderThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kUnderThreadSanitizer = true;
#else
inline constexpr bool kUnderThreadSanitizer = false;
#endif
#else
inline constexpr bool kUnderThreadSanitizer = false;
#endif

// A bound on RSS growth in KiB: AddressSanitizer holds freed memory in its quarantine (256 MiB by
// default), which shows in the RSS of an instrumented test process but is no leak.
inline long rss_growth_bound_kib(long bound_kib) {
  return kUnderAddressSanitizer ? bound_kib + 300 * 1024 : bound_kib;
}

}  // namespace korvane::test
