#include "platform/posix/spawn_fork.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>

extern char** environ;

namespace korvane::platform::detail {
namespace {

void reset_signals_in_child() {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGUSR1, SIGCHLD}) signal(sig, SIG_DFL);
}

// Our sockets and ports must not live on in a child: a child that inherited the HTTP listener or
// a serial port would hold it long after we let it go.
void close_inherited_fds_on_exec(int keep_fd) {
#if defined(CLOSE_RANGE_CLOEXEC)
  if (keep_fd < 0 && ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
  long max = ::sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 65536) max = 65536;
  for (int fd = 3; fd < max; ++fd)
    if (fd != keep_fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

[[noreturn]] void report_exec_failure(int fd) {
  int err = errno;
  [[maybe_unused]] auto n = ::write(fd, &err, sizeof err);
  _exit(127);
}

// The errno a child sends when exec fails; end of file means exec succeeded.
int read_exec_error(int fd) {
  int err = 0;
  ssize_t n;
  do {
    n = ::read(fd, &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  return n == static_cast<ssize_t>(sizeof err) ? err : 0;
}

}  // namespace

Spawned fork_exec(const std::vector<std::string>& command, const SpawnOptions& options, const ForkExtras& extras) {
  if (command.empty()) throw std::invalid_argument("empty command");
  std::vector<char*> argv;
  for (auto& word : command) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  // Built before the fork: the child may not allocate.
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  for (auto& entry : extras.environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  const pid_t parent = ::getpid();
  int fds[2];
  if (::pipe(fds) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  for (int fd : fds) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    throw std::system_error(err, std::generic_category(), "fork");
  }
  if (pid == 0) {
    ::close(fds[0]);
    reset_signals_in_child();
    close_inherited_fds_on_exec(extras.keep_fd);
    if (extras.keep_fd >= 0) ::fcntl(extras.keep_fd, F_SETFD, 0);
    if (options.detached) {
      // Twice forked, so the program is no child of ours to collect and outlives us quietly.
      ::setsid();
      const pid_t grandchild = ::fork();
      if (grandchild < 0) report_exec_failure(fds[1]);
      if (grandchild > 0) _exit(0);
      const int null = ::open("/dev/null", O_RDWR);
      if (null >= 0) {
        for (int fd : {0, 1, 2}) ::dup2(null, fd);
        if (null > 2) ::close(null);
      }
    } else if (options.own_process_group) {
      ::setpgid(0, 0);
    }
    if (extras.in_child) extras.in_child(parent);
    if (options.search_path)
      ::execvp(argv[0], argv.data());
    else
      ::execve(argv[0], argv.data(), envp.data());
    report_exec_failure(fds[1]);
  }
  ::close(fds[1]);
  const int err = read_exec_error(fds[0]);
  if (err || options.detached) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (err) throw std::system_error(err, std::generic_category(), command.front());
  return Spawned{options.detached ? -1 : pid, -1};
}

}  // namespace korvane::platform::detail
