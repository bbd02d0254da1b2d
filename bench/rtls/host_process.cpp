#include "bench/rtls/host_process.hpp"

#include <csignal>
#include <sstream>
#include <stdexcept>

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace korvane::bench {

HostProcess::HostProcess(const std::vector<std::string>& ports, std::chrono::seconds ready_within, const std::string& mode) {
  int in_pipe[2], out_pipe[2];
  if (::pipe(in_pipe) != 0 || ::pipe(out_pipe) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_addclose(&fa, in_pipe[1]);
  posix_spawn_file_actions_addclose(&fa, out_pipe[0]);
  std::vector<std::string> args{"bench_node_stream", mode};
  args.insert(args.end(), ports.begin(), ports.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = posix_spawn(&pid_, "/proc/self/exe", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  to_child_ = in_pipe[1];
  from_child_ = out_pipe[0];
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start the host process");
  }

  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + ready_within;
  while (text.find("ready\n") == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{from_child_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      stop();
      throw std::runtime_error("host process not ready in time: " + text);
    }
    char buf[512];
    const ssize_t n = ::read(from_child_, buf, sizeof buf);
    if (n <= 0) {
      stop();
      throw std::runtime_error("host process ended: " + text);
    }
    text.append(buf, static_cast<size_t>(n));
  }
  std::istringstream lines(text);
  for (std::string word; lines >> word;) {
    if (word != "ws" && word != "tcp") continue;
    auto& list = word == "ws" ? ws_ports_ : tcp_ports_;
    size_t index = 0;
    int port = 0;
    lines >> index >> port;
    if (list.size() <= index) list.resize(index + 1);
    list[index] = port;
  }
}

HostProcess::~HostProcess() { stop(); }

int HostProcess::stop() {
  if (pid_ <= 0) return exit_code_;
  if (to_child_ >= 0) ::close(to_child_), to_child_ = -1;
  // The child's output closes when it exits; wait for that with a deadline before killing it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (from_child_ >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{from_child_, POLLIN, 0};
    char buf[512];
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      ::kill(pid_, SIGKILL);
      break;
    }
    if (::read(from_child_, buf, sizeof buf) <= 0) break;
  }
  if (from_child_ >= 0) ::close(from_child_), from_child_ = -1;
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return exit_code_;
}

}  // namespace korvane::bench
