#pragma once
// The staged korvane_wsp as a child process, its standard output and error read on threads so a
// chatty proxy never blocks on a full pipe.
#if defined(_WIN32)
#include "platform/executable_path.hpp"
#include "platform/tcp_bind.hpp"
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
extern char** environ;
#endif

namespace korvane::test {

#if defined(_WIN32)
inline constexpr const char* kExecutableSuffix = ".exe";
// The staged program, from this test's place in the build tree.
inline std::filesystem::path staged_wsp() {
  return (platform::executable_path().parent_path() / ".." / ".." / "dist" / "korvane_wsp.exe").lexically_normal();
}
#else
inline constexpr const char* kExecutableSuffix = "";
inline std::filesystem::path staged_wsp() { return std::filesystem::path(KORVANE_DIST_DIR) / "korvane_wsp"; }
#endif

#if defined(_WIN32)
// On Windows: the program in a process group of its own on our console (if we have one), its
// standard output and error on pipes (their line ends read as "\n", as the program writes them).
// It is ended by TerminateProcess unless a test asked it to stop by a console event, which
// reaches only processes that share our console.
class WspProcess {
 public:
  WspProcess(std::vector<std::string> args, std::map<std::string, std::string> env = {},
             std::filesystem::path binary = staged_wsp());
  ~WspProcess();

  unsigned long pid() const { return pid_; }

  // Sends the program's process group the console's stop event, as Ctrl-C does at the console:
  // Windows sends only Ctrl-Break to one process group, Wine 8 only Ctrl-C.
  bool console_stop();

  // The exit status, once the process has ended within `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
#else
class WspProcess {
 public:
  WspProcess(std::vector<std::string> args, std::map<std::string, std::string> env = {},
             std::filesystem::path binary = staged_wsp()) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> argv_s{binary.string()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e; ++e) {
      std::string kv(*e);
      auto eq = kv.find('=');
      if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (auto& [k, v] : env) merged[k] = v;
    std::vector<std::string> env_s;
    for (auto& [k, v] : merged) env_s.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    int rc = posix_spawn(&pid_, argv_s[0].c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) throw std::runtime_error("cannot start " + argv_s[0]);
    out_reader_ = std::thread([this, fd = out[0]] { drain(fd, stdout_); });
    err_reader_ = std::thread([this, fd = err[0]] { drain(fd, stderr_); });
  }

  ~WspProcess() {
    if (!exited_) {
      ::kill(pid_, SIGTERM);
      if (!wait_exit(std::chrono::seconds(5))) {
        ::kill(pid_, SIGKILL);
        wait_exit(std::chrono::seconds(5));
      }
    }
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
  }

  // The exit status, once the process has ended within `timeout`.
  pid_t pid() const { return pid_; }

  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    if (exited_) return status_;
    {
      // The child's end closes both of its pipes.
      std::unique_lock lock(mutex_);
      if (!cv_.wait_for(lock, timeout, [&] { return pipes_closed_ == 2; })) return std::nullopt;
    }
    int status = 0;
    if (::waitpid(pid_, &status, 0) == pid_) status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    exited_ = true;
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
    return status_;
  }
#endif

  // Waits for standard error to hold `text` at least `count` times in all.
  bool wait_for_log(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10), int count = 1) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return occurrences(stderr_, text) >= count; });
  }
  int log_count(const std::string& text) {
    std::lock_guard lock(mutex_);
    return occurrences(stderr_, text);
  }
  std::string err() {
    std::lock_guard lock(mutex_);
    return stderr_;
  }
  std::string out() {
    std::lock_guard lock(mutex_);
    return stdout_;
  }

 private:
  static int occurrences(const std::string& hay, const std::string& needle) {
    int n = 0;
    for (size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + needle.size())) ++n;
    return n;
  }
#if defined(_WIN32)
  // Reads one of the child's pipes (a HANDLE) until the child closes it; wsp_process_windows.cpp
  // holds the Windows half of this class, so that the sources including this header batch.
  void drain(void* from, std::string& into);

  void* process_ = nullptr;  // the child's HANDLE
  unsigned long pid_ = 0;
#else
  void drain(int fd, std::string& into) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard lock(mutex_);
      into.append(buf, static_cast<size_t>(n));
      cv_.notify_all();
    }
    ::close(fd);
    std::lock_guard lock(mutex_);
    ++pipes_closed_;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
#endif
  bool exited_ = false;
  int status_ = -1;
  int pipes_closed_ = 0;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::string stdout_, stderr_;
  std::thread out_reader_, err_reader_;
};

#if defined(_WIN32)
inline bool port_free(int port) { return !platform::try_tcp_bind("127.0.0.1", port); }
unsigned process_id();
#else
inline bool port_free(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}
inline unsigned process_id() { return static_cast<unsigned>(::getpid()); }
#endif

// A run of `count` free ports below the ephemeral range, different for tests running in parallel.
inline int free_port_block(int count) {
  static std::mt19937 rng(process_id() ^ static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::uniform_int_distribution<int> pick(12000, 30000);
  for (int attempt = 0; attempt < 200; ++attempt) {
    int base = pick(rng);
    bool all = true;
    for (int p = base; p < base + count && all; ++p) all = port_free(p);
    if (all) return base;
  }
  throw std::runtime_error("no free block of ports");
}

}  // namespace korvane::test
