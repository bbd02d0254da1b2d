#pragma once
// A descriptor that a poll loop watches beside its other descriptors, made readable from any
// thread by `notify`: the loop's wake-up for stop requests and posted work. On Windows it is an
// event handle that WaitForMultipleObjects watches beside the others.
namespace korvane::platform {

class WakeEvent {
 public:
  // Throws std::system_error when the descriptor cannot be made.
  WakeEvent();
  ~WakeEvent();
  WakeEvent(const WakeEvent&) = delete;
  WakeEvent& operator=(const WakeEvent&) = delete;

#if defined(_WIN32)
  // Signalled from the first `notify` until `drain`; not inherited by children.
  void* handle() const { return event_; }
#else
  // Readable (POLLIN) from the first `notify` until `drain`. Non-blocking, close-on-exec.
  int fd() const { return read_fd_; }
#endif
  // Safe from any thread and from a signal handler; a wake-up already pending absorbs this one.
  void notify() const;
  // Takes every pending wake-up; called by the loop that watches `fd`.
  void drain() const;

 private:
#if defined(_WIN32)
  void* event_ = nullptr;  // a manual-reset event
#else
  int read_fd_ = -1;
  int write_fd_ = -1;  // the same descriptor as read_fd_ where one descriptor serves both ends
#endif
};

}  // namespace korvane::platform
