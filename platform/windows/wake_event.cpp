#include "platform/wake_event.hpp"

#include <windows.h>

#include <system_error>

namespace korvane::platform {

// A manual-reset event stays signalled until the loop resets it, so a wake-up that comes while
// the loop is busy is seen by its next wait.
WakeEvent::WakeEvent() {
  event_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!event_) throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), "CreateEventW");
}

WakeEvent::~WakeEvent() { ::CloseHandle(event_); }

void WakeEvent::notify() const { ::SetEvent(event_); }

void WakeEvent::drain() const { ::ResetEvent(event_); }

}  // namespace korvane::platform
