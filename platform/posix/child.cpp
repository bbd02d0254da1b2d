// Ending and waiting for our own children, the same on every POSIX system: the exit watch of
// this build (a pidfd on Linux, a helper thread elsewhere) lets a wait with a limit sleep until
// the end.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <thread>

#include "platform/process.hpp"

namespace korvane::platform {
namespace {

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

// Whether the child has ended, without collecting it; a child that is no longer ours (collected
// elsewhere) counts as ended.
bool has_ended(pid_t pid) {
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG);
  } while (r < 0 && errno == EINTR);
  return r < 0 || info.si_pid == pid;
}

}  // namespace

bool ask_to_end(ChildHandle child) { return child > 0 && ::kill(child, SIGTERM) == 0; }

void terminate(ChildHandle child) {
  if (child > 0) ::kill(child, SIGKILL);
}

bool wait_for_end(ChildHandle child, std::chrono::milliseconds limit) {
  if (child <= 0 || has_ended(child)) return true;
  if (limit <= std::chrono::milliseconds::zero()) return false;
  if (limit == kNoLimit) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    return true;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto left = [&] {
    return std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  };
  if (const int watch = open_exit_watch(child); watch >= 0) {
    pollfd p{watch, POLLIN, 0};
    int ready;
    do {
      const long long ms = left();
      ready = ms <= 0 ? 0 : ::poll(&p, 1, static_cast<int>(std::min<long long>(ms, INT_MAX)));
    } while (ready < 0 && errno == EINTR);
    ::close(watch);
    return ready > 0 || has_ended(child);
  }
  // No watch could be made (descriptors or threads ran out): a bounded series of short sleeps.
  while (left() > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (has_ended(child)) return true;
  }
  return has_ended(child);
}

std::optional<int> wait_for_exit(ChildHandle child, std::chrono::milliseconds limit) {
  if (child <= 0) return -1;
  if (!wait_for_end(child, limit)) return std::nullopt;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(child, &status, 0);
  } while (r < 0 && errno == EINTR);
  return r == child ? decode_status(status) : -1;
}

void release(Spawned& child) {
  if (child.parent_pipe >= 0) ::close(child.parent_pipe);
  child.parent_pipe = -1;
}

}  // namespace korvane::platform
