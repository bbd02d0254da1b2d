#include "platform/stop_request.hpp"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace korvane::platform {
namespace {

// SIGUSR1 carries `request_stop` to the waiting thread.
sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  return set;
}

pthread_t waiting_thread;

}  // namespace

void take_stop_requests() {
  const sigset_t set = stop_signals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  waiting_thread = ::pthread_self();
}

StopCause wait_for_stop(std::optional<std::chrono::milliseconds> limit) {
  const sigset_t set = stop_signals();
  for (;;) {
    int sig = 0;
    if (!limit) {
      if (::sigwait(&set, &sig) != 0) continue;
    } else {
      const auto ms = std::max<long long>(limit->count(), 0);
      const timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
      sig = ::sigtimedwait(&set, nullptr, &ts);
      if (sig < 0 && errno == EAGAIN) return StopCause::none;
      if (sig < 0) continue;  // EINTR: interrupted by a signal we do not wait for
    }
    return sig == SIGUSR1 ? StopCause::program : StopCause::outside;
  }
}

void request_stop() { ::pthread_kill(waiting_thread, SIGUSR1); }

void stop_finished() {}

}  // namespace korvane::platform
