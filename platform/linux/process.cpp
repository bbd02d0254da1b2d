#include "platform/process.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "platform/posix/spawn_fork.hpp"

extern char** environ;

namespace korvane::platform {
namespace fs = std::filesystem;
namespace {

void die_with_parent(pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // The parent may have gone before the request took hold.
  if (::getppid() != parent) _exit(1);
}

// posix_spawn with closefrom: no fork of our (large) address space for the common case.
Spawned spawn_closing_from(const std::vector<std::string>& command, const SpawnOptions& options) {
  std::vector<char*> argv;
  for (const auto& word : command) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGUSR1, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.own_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  const int rc = options.search_path ? ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ)
                                     : ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), command.front());
  return Spawned{pid, -1};
}

}  // namespace

Spawned spawn(const std::vector<std::string>& command, const SpawnOptions& options) {
  if (command.empty()) throw std::invalid_argument("empty command");
  if (options.end_with_parent) {
    detail::ForkExtras extras;
    extras.in_child = die_with_parent;
    return detail::fork_exec(command, options, extras);
  }
  if (options.detached) return detail::fork_exec(command, options);
  return spawn_closing_from(command, options);
}

bool kernel_ends_children_with_parent() { return true; }

void end_with_parent(std::function<void()>) {}

int open_exit_watch(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

bool can_find_file_holders() { return true; }

std::vector<std::string> processes_holding(const fs::path& file) {
  std::vector<std::string> out;
  std::error_code ec;
  const fs::path target = fs::canonical(file, ec);
  if (ec) return out;
  const std::string self = std::to_string(::getpid());
  for (const auto& proc : fs::directory_iterator("/proc", fs::directory_options::skip_permission_denied, ec)) {
    const std::string pid = proc.path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
    std::error_code fd_ec;
    for (const auto& fd : fs::directory_iterator(proc.path() / "fd", fs::directory_options::skip_permission_denied, fd_ec)) {
      std::error_code link_ec;
      if (fs::read_symlink(fd.path(), link_ec) != target) continue;
      std::string name;
      std::ifstream(proc.path() / "comm") >> name;
      out.push_back((name.empty() ? std::string("process") : name) + " (pid " + pid + ")");
      break;
    }
  }
  return out;
}

}  // namespace korvane::platform
