#include "platform/wake_event.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace korvane::platform {

// One eventfd: a counter that stays readable until read, so wake-ups never fill anything.
WakeEvent::WakeEvent() {
  read_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (read_fd_ < 0) throw std::system_error(errno, std::system_category(), "eventfd");
  write_fd_ = read_fd_;
}

WakeEvent::~WakeEvent() { ::close(read_fd_); }

void WakeEvent::notify() const {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(write_fd_, &one, sizeof one);
}

void WakeEvent::drain() const {
  std::uint64_t count;
  [[maybe_unused]] auto n = ::read(read_fd_, &count, sizeof count);
}

}  // namespace korvane::platform
