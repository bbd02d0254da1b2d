#include "platform/wake_event.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace korvane::platform {

// The self-pipe: both ends non-blocking, so a full pipe (wake-ups already pending) drops a write
// rather than blocking the notifier.
WakeEvent::WakeEvent() {
  int fds[2];
  if (::pipe(fds) != 0) throw std::system_error(errno, std::system_category(), "wake pipe");
  for (int fd : fds) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  read_fd_ = fds[0];
  write_fd_ = fds[1];
}

WakeEvent::~WakeEvent() {
  ::close(read_fd_);
  ::close(write_fd_);
}

void WakeEvent::notify() const {
  const char c = 1;
  [[maybe_unused]] auto n = ::write(write_fd_, &c, 1);
}

void WakeEvent::drain() const {
  char buffer[64];
  while (::read(read_fd_, buffer, sizeof buffer) > 0) {
  }
}

}  // namespace korvane::platform
