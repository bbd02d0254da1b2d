#include "platform/console_stop.hpp"

#include <windows.h>

#include <mutex>
#include <utility>

namespace korvane::platform {
namespace {

std::mutex handler_mutex;
std::function<void()> stop_request;
HANDLE finished_event = nullptr;

// The system gives a handler about five seconds after a close, logoff or shutdown event before
// it ends the process; stopping in order has to fit in that.
constexpr DWORD kCloseGraceMs = 4500;

BOOL WINAPI console_handler(DWORD event) {
  std::function<void()> request;
  {
    std::lock_guard lock(handler_mutex);
    request = stop_request;
  }
  if (!request) return FALSE;
  request();
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
    ::WaitForSingleObject(finished_event, kCloseGraceMs);
  return TRUE;
}

}  // namespace

void on_console_stop(std::function<void()> request_stop) {
  {
    std::lock_guard lock(handler_mutex);
    if (!finished_event) finished_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    stop_request = std::move(request_stop);
  }
  // A process started in a new process group has Ctrl-C turned off; the program wants it back.
  ::SetConsoleCtrlHandler(nullptr, FALSE);
  ::SetConsoleCtrlHandler(console_handler, TRUE);
}

void console_stop_finished() {
  std::lock_guard lock(handler_mutex);
  if (finished_event) ::SetEvent(finished_event);
}

}  // namespace korvane::platform
