#include "platform/process.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "platform/posix/spawn_fork.hpp"

namespace korvane::platform {
namespace fs = std::filesystem;
namespace {

// The environment variable that tells a child the descriptor of its parent pipe.
constexpr const char* PARENT_PIPE_VARIABLE = "KORVANE_PARENT_PIPE";

void close_on_exec_pipe(int fds[2]) {
  if (::pipe(fds) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  for (int i = 0; i < 2; ++i) ::fcntl(fds[i], F_SETFD, FD_CLOEXEC);
}

}  // namespace

Spawned spawn(const std::vector<std::string>& command, const SpawnOptions& options) {
  if (command.empty()) throw std::invalid_argument("empty command");
  if (!options.end_with_parent || options.detached) return detail::fork_exec(command, options);
  // Only we hold the write end; when we go, however we go, the child's read end reports the end.
  int fds[2];
  close_on_exec_pipe(fds);
  detail::ForkExtras extras;
  extras.keep_fd = fds[0];
  extras.environment.push_back(std::string(PARENT_PIPE_VARIABLE) + "=" + std::to_string(fds[0]));
  Spawned spawned;
  try {
    spawned = detail::fork_exec(command, options, extras);
  } catch (...) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw;
  }
  ::close(fds[0]);
  spawned.parent_pipe = fds[1];
  return spawned;
}

bool kernel_ends_children_with_parent() { return false; }

void end_with_parent(std::function<void()> on_parent_gone) {
  const char* text = std::getenv(PARENT_PIPE_VARIABLE);
  if (!text) return;
  char* end = nullptr;
  const long fd = std::strtol(text, &end, 10);
  ::unsetenv(PARENT_PIPE_VARIABLE);
  if (end == text || *end != '\0' || fd < 3 || ::fcntl(static_cast<int>(fd), F_GETFD) < 0) return;
  ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  // Nothing is ever written: the read returns only when the parent's end closes.
  std::thread([fd = static_cast<int>(fd), on_parent_gone = std::move(on_parent_gone)] {
    char c;
    ssize_t n;
    do {
      n = ::read(fd, &c, 1);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    on_parent_gone();
  }).detach();
}

int open_exit_watch(pid_t pid) {
  // A helper thread waits for the end without collecting the child, then closes the write end,
  // which makes the read end readable (end of file).
  int fds[2];
  try {
    close_on_exec_pipe(fds);
  } catch (const std::system_error&) {
    return -1;
  }
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  std::thread([pid, write_end = fds[1]] {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    ::close(write_end);
  }).detach();
  return fds[0];
}

// POSIX offers no way to see another process's descriptors (macOS would ask libproc).
std::vector<std::string> processes_holding(const fs::path&) { return {}; }

bool can_find_file_holders() { return false; }

}  // namespace korvane::platform
