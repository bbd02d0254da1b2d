#include "platform/stop_request.hpp"

#include <condition_variable>
#include <mutex>

#include "platform/console_stop.hpp"

namespace korvane::platform {
namespace {

std::mutex stop_mutex;
std::condition_variable stop_asked;
std::optional<StopCause> pending;

void post(StopCause cause) {
  {
    std::lock_guard lock(stop_mutex);
    pending = cause;
  }
  stop_asked.notify_all();
}

}  // namespace

void take_stop_requests() {
  on_console_stop([] { post(StopCause::outside); });
}

StopCause wait_for_stop(std::optional<std::chrono::milliseconds> limit) {
  std::unique_lock lock(stop_mutex);
  auto asked = [] { return pending.has_value(); };
  if (!limit)
    stop_asked.wait(lock, asked);
  else if (!stop_asked.wait_for(lock, *limit, asked))
    return StopCause::none;
  const StopCause cause = *pending;
  pending.reset();
  return cause;
}

void request_stop() { post(StopCause::program); }

void stop_finished() { console_stop_finished(); }

}  // namespace korvane::platform
