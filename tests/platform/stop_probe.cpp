// The stop request test's child, one job per first argument; it prints "ready" once it waits and
// then the cause that ended each wait ("none", "outside", "program"):
//   wait      one wait without a limit, for a signal or console event
//   program   a thread of its own asks it to stop
//   limit     a wait of 50 ms that nothing ends, then a thread's request
// A second thread runs all along, started after the stop requests were taken, so a stop signal
// that reached it instead of the wait would end the probe without its line.
#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "platform/stop_request.hpp"

namespace platform = korvane::platform;

namespace {

const char* cause_name(platform::StopCause cause) {
  switch (cause) {
    case platform::StopCause::none: return "none";
    case platform::StopCause::outside: return "outside";
    case platform::StopCause::program: return "program";
  }
  return "?";
}

void say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
#if defined(_WIN32)
  _setmode(_fileno(stdout), _O_BINARY);  // the test reads the lines byte for byte
#endif
  const std::string job = argv[1];
  platform::take_stop_requests();
  std::mutex mutex;
  std::condition_variable cv;
  bool asked = false, done = false;
  std::thread worker([&] {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return asked || done; });
    if (done) return;
    lock.unlock();
    platform::request_stop();
    lock.lock();
    cv.wait(lock, [&] { return done; });
  });
  auto ask_from_worker = [&] {
    std::lock_guard lock(mutex);
    asked = true;
    cv.notify_all();
  };
  int status = 0;
  say("ready");
  if (job == "wait") {
    say(cause_name(platform::wait_for_stop()));
  } else if (job == "program") {
    ask_from_worker();
    say(cause_name(platform::wait_for_stop()));
  } else if (job == "limit") {
    say(cause_name(platform::wait_for_stop(std::chrono::milliseconds(50))));
    ask_from_worker();
    say(cause_name(platform::wait_for_stop(std::chrono::milliseconds(20000))));
  } else {
    status = 2;
  }
  {
    std::lock_guard lock(mutex);
    done = true;
    cv.notify_all();
  }
  worker.join();
  platform::stop_finished();
  return status;
}
