#include "bench/rtls/byte_drain.hpp"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace korvane::bench {

ByteDrain::ByteDrain(const std::vector<int>& ports) {
  auto close_all = [this] {
    for (int fd : sockets_) ::close(fd);
    if (stop_fd_ >= 0) ::close(stop_fd_);
  };
  for (int port : ports) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      close_all();
      throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    }
    sockets_.push_back(fd);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      const std::string why = std::strerror(errno);
      close_all();
      throw std::runtime_error("connect to the direct path's port " + std::to_string(port) + ": " + why);
    }
  }
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd_ < 0) {
    close_all();
    throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
  }
  thread_ = std::thread([this] { run(); });
}

ByteDrain::~ByteDrain() {
  const uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(stop_fd_, &one, sizeof one);
  thread_.join();
  for (int fd : sockets_) ::close(fd);
  ::close(stop_fd_);
}

void ByteDrain::reset() {
  std::lock_guard lock(mutex_);
  received_ = 0;
}

bool ByteDrain::wait_for(uint64_t bytes, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return cv_.wait_until(lock, deadline, [&] { return received_ >= bytes || !error_.empty(); }) && received_ >= bytes;
}

uint64_t ByteDrain::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::string ByteDrain::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

void ByteDrain::run() {
  std::vector<pollfd> fds;
  for (int fd : sockets_) fds.push_back({fd, POLLIN, 0});
  fds.push_back({stop_fd_, POLLIN, 0});
  uint8_t buf[64 * 1024];
  for (;;) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      std::lock_guard lock(mutex_);
      error_ = std::string("poll: ") + std::strerror(errno);
      cv_.notify_all();
      return;
    }
    if (fds.back().revents) return;
    uint64_t got = 0;
    for (size_t i = 0; i + 1 < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (n > 0) {
        got += static_cast<uint64_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lock(mutex_);
      error_ = n == 0 ? "the direct path closed a connection" : std::string("recv: ") + std::strerror(errno);
      cv_.notify_all();
      return;
    }
    if (got == 0) continue;
    std::lock_guard lock(mutex_);
    received_ += got;
    cv_.notify_all();
  }
}

}  // namespace korvane::bench
