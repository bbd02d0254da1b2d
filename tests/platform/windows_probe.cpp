// The Windows process test's child, one job per first argument:
//   exit N        ends with exit code N
//   args WORDS    prints each word it was given on a line of its own
//   write HANDLE  writes to that handle value and ends with 0 when it could, 5 when not
//   wait          waits until it is ended
//   middle        starts `wait` to end with it, prints that child's process id, then waits
//   signal NAME   sets the named event NAME (the detached start's proof of life)
//   console       prints "ready", then on a console stop event "stopping" and "stopped"
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/console_stop.hpp"
#include "platform/executable_path.hpp"
#include "platform/process.hpp"

namespace platform = korvane::platform;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  _setmode(_fileno(stdout), _O_BINARY);  // the test reads the lines byte for byte
  const std::string job = argv[1];
  if (job == "exit" && argc == 3) return std::atoi(argv[2]);
  if (job == "args") {
    for (int i = 2; i < argc; ++i) std::printf("%s\n", argv[i]);
    return 0;
  }
  if (job == "write" && argc == 3) {
    const auto handle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::strtoull(argv[2], nullptr, 10)));
    DWORD written = 0;
    return ::WriteFile(handle, "x", 1, &written, nullptr) && written == 1 ? 0 : 5;
  }
  if (job == "wait") {
    ::Sleep(INFINITE);
    return 0;
  }
  if (job == "middle") {
    platform::SpawnOptions options;
    options.end_with_parent = true;
    const auto child = platform::spawn({platform::executable_path().string(), "wait"}, options);
    std::printf("%lu\n", child.pid);
    std::fflush(stdout);
    ::Sleep(INFINITE);
    return 0;
  }
  if (job == "signal" && argc == 3) {
    const HANDLE event = ::OpenEventA(EVENT_MODIFY_STATE, FALSE, argv[2]);
    return event && ::SetEvent(event) ? 0 : 5;
  }
  if (job == "console") {
    static HANDLE stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    platform::on_console_stop([] {
      std::printf("stopping\n");
      std::fflush(stdout);
      ::SetEvent(stop);
    });
    std::printf("ready\n");
    std::fflush(stdout);
    ::WaitForSingleObject(stop, INFINITE);
    std::printf("stopped\n");
    std::fflush(stdout);
    platform::console_stop_finished();
    return 0;
  }
  return 2;
}
