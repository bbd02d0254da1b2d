#pragma once
// A pseudo-terminal pair for tests: the code under test opens `slave_path()` as if it were a
// board's serial port, the test plays the board on the master side. Header-only, POSIX.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace korvane::test {

class PtyPair {
 public:
  using Bytes = std::vector<uint8_t>;
  using Clock = std::chrono::steady_clock;

  // Opens the master, unlocks the slave and puts the line in raw mode, so that nothing written
  // before the code under test opens the slave is echoed or translated.
  PtyPair() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0) fail("posix_openpt");
    if (::grantpt(master_) != 0) fail("grantpt");
    if (::unlockpt(master_) != 0) fail("unlockpt");
    char name[128];
    if (::ptsname_r(master_, name, sizeof name) != 0) fail("ptsname_r");
    slave_path_ = name;
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    termios tio{};
    if (::tcgetattr(master_, &tio) == 0) {
      ::cfmakeraw(&tio);
      ::tcsetattr(master_, TCSANOW, &tio);
    }
  }
  ~PtyPair() { close_master(); }
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  const std::string& slave_path() const { return slave_path_; }
  int master_fd() const { return master_; }
  bool master_open() const { return master_ >= 0; }

  // Writes all bytes to the master (the board speaking); throws if the master is closed.
  void write(std::span<const uint8_t> bytes, std::chrono::milliseconds timeout = std::chrono::seconds(2)) {
    const auto deadline = Clock::now() + timeout;
    size_t sent = 0;
    while (sent < bytes.size()) {
      if (master_ < 0) throw std::logic_error("PtyPair: master closed");
      const ssize_t n = ::write(master_, bytes.data() + sent, bytes.size() - sent);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) fail("write");
      if (!wait(POLLOUT, deadline)) throw std::runtime_error("PtyPair: write timed out");
    }
  }
  void write(std::initializer_list<uint8_t> bytes) { write(std::span<const uint8_t>(bytes.begin(), bytes.size())); }

  // Reads until `count` bytes have come or `timeout` has passed; returns what came (maybe fewer).
  Bytes read(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(2)) {
    const auto deadline = Clock::now() + timeout;
    Bytes out;
    while (out.size() < count && master_ >= 0) {
      uint8_t buf[4096];
      const ssize_t n = ::read(master_, buf, std::min(sizeof buf, count - out.size()));
      if (n > 0) {
        out.insert(out.end(), buf, buf + n);
        continue;
      }
      // EIO: nothing holds the slave open (yet, or any more); keep waiting until the deadline.
      if (n < 0 && errno != EAGAIN && errno != EINTR && errno != EIO) fail("read");
      if (Clock::now() >= deadline) break;
      if (n < 0 && errno == EIO) ::usleep(5000);
      else wait(POLLIN, deadline);
    }
    return out;
  }

  // Everything that arrives within `timeout` (for checking that nothing more was sent).
  Bytes read_for(std::chrono::milliseconds timeout) { return read(SIZE_MAX, timeout); }

  // Hangs up the line: the slave side sees POLLHUP and EIO, like an unplugged board.
  void close_master() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }

 private:
  [[noreturn]] static void fail(const char* what) { throw std::system_error(errno, std::system_category(), what); }

  bool wait(short events, Clock::time_point deadline) const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{master_, events, 0};
    return ::poll(&p, 1, static_cast<int>(left)) > 0;
  }

  int master_ = -1;
  std::string slave_path_;
};

}  // namespace korvane::test
