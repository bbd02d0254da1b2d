#include "bench/rtls/direct_host.hpp"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

namespace korvane::bench {

namespace {

constexpr size_t kReadChunk = 4096;

[[noreturn]] void fail(const std::string& what) { throw std::system_error(errno, std::system_category(), what); }

// The port as the serial node leaves it: Boost.Asio's open (raw mode, non-blocking), then
// 460800 baud 8N1 without flow control, DTR and RTS raised where the device has them.
int open_port(const std::string& name) {
  const int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) fail("open " + name);
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) fail("tcgetattr " + name);
  ::cfmakeraw(&tio);
  tio.c_iflag |= IGNPAR;
  tio.c_iflag &= ~(IXOFF | IXON);
  tio.c_cflag |= CREAD | CLOCAL;
  tio.c_cflag &= ~(CSTOPB | CRTSCTS);
  ::cfsetspeed(&tio, B460800);
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) fail("tcsetattr " + name);
  int lines = TIOCM_DTR | TIOCM_RTS;
  if (::ioctl(fd, TIOCMBIS, &lines) != 0 && errno != ENOTTY && errno != EINVAL) fail("DTR/RTS " + name);
  return fd;
}

// Listens on 127.0.0.1 at a port the kernel picks; returns the socket and writes the port.
int listen_loopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    fail("listen on loopback");
  port = ntohs(addr.sin_port);
  return fd;
}

// One port's relay thread. The owner starts it, and stops and joins it before it goes away.
class PortRelay {
 public:
  explicit PortRelay(const std::string& name) : name_(name), port_fd_(open_port(name)), listen_fd_(listen_loopback(tcp_port_)) {
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_fd_ < 0) fail("eventfd");
  }
  ~PortRelay() {
    stop();
    for (int fd : {port_fd_, listen_fd_, client_fd_, stop_fd_})
      if (fd >= 0) ::close(fd);
  }
  PortRelay(const PortRelay&) = delete;
  PortRelay& operator=(const PortRelay&) = delete;

  int tcp_port() const { return tcp_port_; }
  void start() { thread_ = std::thread([this] { run(); }); }
  void stop() {
    stop_.store(true);
    const uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stop_fd_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
  }
  bool failed() const { return failed_.load(); }

 private:
  void run() {
    try {
      if (!accept_client()) return;
      while (!stop_.load()) {
        pollfd fds[2] = {{port_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
          if (errno == EINTR) continue;
          fail("poll " + name_);
        }
        if (fds[1].revents) return;
        if (fds[0].revents) relay_available();
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "direct path: %s\n", e.what());
      failed_.store(true);
    }
  }

  bool accept_client() {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0)
      if (errno != EINTR) fail("poll " + name_);
    if (fds[1].revents) return false;
    client_fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client_fd_ < 0) fail("accept");
    // As the board WebSocket does: each send goes out at once instead of waiting for an ack.
    const int one = 1;
    ::setsockopt(client_fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
  }

  // Reads until a short read says the port has nothing more; each read is one send.
  void relay_available() {
    for (;;) {
      const ssize_t n = ::read(port_fd_, chunk_, kReadChunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) fail("read " + name_);
      send_all(static_cast<size_t>(n));
      if (static_cast<size_t>(n) < kReadChunk) return;
    }
  }

  // The client reads all the time, so a blocking send only waits for a full socket buffer.
  void send_all(size_t size) {
    for (size_t sent = 0; sent < size;) {
      const ssize_t n = ::send(client_fd_, chunk_ + sent, size - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail("send " + name_);
      sent += static_cast<size_t>(n);
    }
  }

  std::string name_;
  int port_fd_ = -1;
  int tcp_port_ = 0;
  int listen_fd_ = -1;
  int client_fd_ = -1;
  int stop_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> failed_{false};
  std::thread thread_;
  uint8_t chunk_[kReadChunk];
};

}  // namespace

int run_direct_host(const std::vector<std::string>& ports) {
  std::vector<std::unique_ptr<PortRelay>> relays;
  try {
    for (const auto& port : ports) relays.push_back(std::make_unique<PortRelay>(port));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "direct path: %s\n", e.what());
    return 1;
  }
  for (size_t i = 0; i < relays.size(); ++i) {
    relays[i]->start();
    std::printf("tcp %zu %d\n", i, relays[i]->tcp_port());
  }
  std::printf("ready\n");
  std::fflush(stdout);

  // The parent closes our standard input to end the run; a blocking read waits for that.
  char buf[64];
  while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  bool failed = false;
  for (auto& r : relays) {
    r->stop();
    failed = failed || r->failed();
  }
  return failed ? 1 : 0;
}

}  // namespace korvane::bench
