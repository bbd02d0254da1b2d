#pragma once
// A descriptor that a poll loop watches beside its other descriptors, made readable from any
// thread by `notify`: the loop's wake-up for stop requests and posted work.
namespace korvane::platform {

class WakeEvent {
 public:
  // Throws std::system_error when the descriptor cannot be made.
  WakeEvent();
  ~WakeEvent();
  WakeEvent(const WakeEvent&) = delete;
  WakeEvent& operator=(const WakeEvent&) = delete;

  // Readable (POLLIN) from the first `notify` until `drain`. Non-blocking, close-on-exec.
  int fd() const { return read_fd_; }
  // Safe from any thread and from a signal handler; a wake-up already pending absorbs this one.
  void notify() const;
  // Takes every pending wake-up; called by the loop that watches `fd`.
  void drain() const;

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;  // the same descriptor as read_fd_ where one descriptor serves both ends
};

}  // namespace korvane::platform
