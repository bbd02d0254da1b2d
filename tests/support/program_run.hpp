#pragma once
// One run of a program as a child of the test: its standard output and error collected as they
// arrive, waits for a line or for its end with deadlines, and a kill when the test lets go of it
// while it still runs. Header-only, POSIX.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace korvane::test {

struct RunOptions {
  std::vector<std::string> args = {};
  std::vector<std::pair<std::string, std::string>> env = {};  // set, or removed when the value is "-"
  std::optional<std::pair<uid_t, gid_t>> run_as = {};
  std::filesystem::path working_dir = {};  // empty: the test's own
};

class ProgramRun {
 public:
  ProgramRun(const std::filesystem::path& program, const RunOptions& options) {
    // Everything the child needs is made before the fork: between fork and exec it only calls
    // what is safe in the child of a threaded process.
    std::vector<std::string> args{program.string()};
    args.insert(args.end(), options.args.begin(), options.args.end());
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    for (const auto& [name, value] : options.env) {
      std::erase_if(env, [&name = name](const std::string& e) { return e.starts_with(name + "="); });
      if (value != "-") env.push_back(name + "=" + value);
    }
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string dir = options.working_dir.string();

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (::pipe2(quit_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      if (!dir.empty() && ::chdir(dir.c_str()) != 0) _exit(126);
      if (options.run_as) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(options.run_as->second) != 0 || ::setuid(options.run_as->first) != 0)
          _exit(126);
      }
      ::execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    ::close(out[1]);
    reader_ = std::thread([this, fd = out[0]] { read_output(fd); });
  }

  ~ProgramRun() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      wait_exit(std::chrono::seconds(10));
    }
    stop_reading();
  }
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;

  pid_t pid() const { return pid_; }

  std::string output() {
    std::lock_guard lock(mutex_);
    return output_;
  }
  // Bytes the program and its children wrote so far.
  size_t output_bytes() {
    std::lock_guard lock(mutex_);
    return output_bytes_;
  }
  // A long run keeps at most this much of the output: its start and its latest part.
  void limit_output(size_t bytes) {
    std::lock_guard lock(mutex_);
    output_limit_ = std::max<size_t>(bytes, 2);
  }

  // The first match of `pattern` in the output, waiting for it up to `timeout`: the whole match
  // and each group, copied while the output is held (the reader thread goes on appending to it).
  std::optional<std::vector<std::string>> wait_for(const std::string& pattern,
                                                   std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const std::regex re(pattern);
    std::unique_lock lock(mutex_);
    std::optional<std::vector<std::string>> found;
    changed_.wait_for(lock, timeout, [&] {
      std::smatch m;
      if (std::regex_search(output_, m, re)) found.emplace(m.begin(), m.end());
      return found.has_value() || closed_;
    });
    return found;
  }

  // Whether `text` appears at least `count` times in the output, waiting for it up to `timeout`.
  bool wait_count(const std::string& text, size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      size_t n = 0;
      for (size_t at = output_.find(text); at != std::string::npos && n < count; at = output_.find(text, at + text.size())) ++n;
      return n >= count || closed_;
    }) && !closed_;
  }

  // The exit status, or -signal; nothing when it has not ended within `timeout`. The output
  // closes once the program and every child sharing it (the proxy) have ended.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    if (status_) return status_;
    bool closed;
    {
      std::unique_lock lock(mutex_);
      closed = changed_.wait_for(lock, timeout, [&] { return closed_; });
    }
    return reap(closed ? 0 : WNOHANG);
  }

  // Sends `signal` and waits for the program itself to end, then up to `output_grace` for the
  // children that share its output; its exit status, or -signal.
  int end(int signal, std::chrono::milliseconds output_grace = std::chrono::seconds(5)) {
    if (!status_) {
      ::kill(pid_, signal);
      reap(0);
    }
    {
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, output_grace, [&] { return closed_; });
    }
    stop_reading();
    return *status_;
  }

 private:
  std::optional<int> reap(int flags) {
    int status;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, flags);
    } while (r < 0 && errno == EINTR);
    if (r != pid_) return std::nullopt;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return status_;
  }

  void read_output(int fd) {
    char buffer[4096];
    for (;;) {
      // A child left running (a reset tool) may hold the output open after the program has gone;
      // the quit pipe ends the reader then.
      pollfd p[2] = {{fd, POLLIN, 0}, {quit_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno == EINTR) continue;
      ssize_t n = 0;
      if (!(p[1].revents & POLLIN)) n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lock(mutex_);
      if (n <= 0) {
        closed_ = true;
        changed_.notify_all();
        break;
      }
      output_.append(buffer, static_cast<size_t>(n));
      output_bytes_ += static_cast<size_t>(n);
      if (output_.size() > output_limit_) {
        const size_t keep = output_limit_ / 2;
        output_.erase(keep, output_.size() - 2 * keep);
      }
      changed_.notify_all();
    }
    ::close(fd);
  }

  void stop_reading() {
    if (!reader_.joinable()) return;
    const char quit = 'q';
    ssize_t ignored = ::write(quit_[1], &quit, 1);
    (void)ignored;
    reader_.join();
    ::close(quit_[0]);
    ::close(quit_[1]);
  }

  pid_t pid_ = -1;
  std::optional<int> status_;
  int quit_[2] = {-1, -1};
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string output_;
  size_t output_bytes_ = 0;
  size_t output_limit_ = static_cast<size_t>(-1);
  bool closed_ = false;
};

}  // namespace korvane::test
