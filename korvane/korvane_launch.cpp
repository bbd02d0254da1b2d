#include "korvane/korvane_launch.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "common/logging.hpp"
#include "platform/process.hpp"
#include "platform/system_names.hpp"
#include "startup/korvane_config.hpp"

namespace korvane {
namespace fs = std::filesystem;
namespace {

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

// Waits for the child to end within `timeout`, on its exit watch where it has one.
bool wait_for_exit(pid_t pid, std::chrono::milliseconds timeout, int& status) {
  pid_t r = ::waitpid(pid, &status, WNOHANG);
  if (r == pid) return true;
  if (r < 0) return true;  // already reaped elsewhere; nothing left to wait for
  if (const int watch = platform::open_exit_watch(pid); watch >= 0) {
    pollfd p{watch, POLLIN, 0};
    int ready;
    do {
      ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (ready < 0 && errno == EINTR);
    ::close(watch);
    if (ready <= 0) return false;
    ::waitpid(pid, &status, 0);
    return true;
  }
  // No watch could be made: a bounded series of short sleeps, used only while a child is being ended.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || r < 0) return true;
  }
  return false;
}

}  // namespace

Command get_execution_cmd(const fs::path& folder, std::string_view program, std::vector<std::string> args) {
  Command command{(folder / platform::program_file_name(program)).string()};
  for (auto& arg : args) command.push_back(std::move(arg));
  return command;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), parent_pipe_(other.parent_pipe_), status_(other.status_) {
  other.pid_ = -1;
  other.parent_pipe_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    terminate();
    close_parent_pipe();
    pid_ = other.pid_;
    parent_pipe_ = other.parent_pipe_;
    status_ = other.status_;
    other.pid_ = -1;
    other.parent_pipe_ = -1;
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  terminate();
  close_parent_pipe();
}

void ChildProcess::close_parent_pipe() {
  if (parent_pipe_ >= 0) ::close(parent_pipe_);
  parent_pipe_ = -1;
}

ChildProcess ChildProcess::start(const Command& command) {
  if (command.empty()) throw std::invalid_argument("empty command");
  platform::SpawnOptions options;
  options.own_process_group = true;
  options.end_with_parent = true;
  const platform::Spawned spawned = platform::spawn(command, options);
  return ChildProcess(spawned.pid, spawned.parent_pipe);
}

bool ChildProcess::running() {
  if (pid_ < 0 || status_) return false;
  int status;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) return true;
  status_ = r == pid_ ? decode_status(status) : -1;
  return false;
}

int ChildProcess::wait() {
  if (pid_ < 0) return -1;
  if (status_) return *status_;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  status_ = r == pid_ ? decode_status(status) : -1;
  return *status_;
}

int ChildProcess::terminate(std::chrono::milliseconds grace) {
  if (pid_ < 0) return -1;
  if (status_) return *status_;
  int status = 0;
  ::kill(pid_, SIGTERM);
  if (!wait_for_exit(pid_, grace, status)) {
    log::root()->warn("Process {} did not end within {} ms; killing it", pid_, grace.count());
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  status_ = decode_status(status);
  return *status_;
}

Command wsp_command(int proxy_port, const std::string& ip) {
  std::vector<std::string> args{"--proxy_port=" + std::to_string(proxy_port)};
  if (!ip.empty() && ip != SERVER_IP) args.push_back("--ip=" + ip);
  return get_execution_cmd(program_folder(), "korvane_wsp", std::move(args));
}

ChildProcess run_wsp(int proxy_port, const std::string& ip) { return ChildProcess::start(wsp_command(proxy_port, ip)); }

namespace {

std::string status_text(int status) {
  return status < 0 ? "signal " + std::to_string(-status) : "status " + std::to_string(status);
}

constexpr auto FIRST_RESTART_PAUSE = std::chrono::seconds(1);
constexpr auto LONGEST_RESTART_PAUSE = std::chrono::seconds(30);
// A child that ran this long counts as having worked; the pause starts short again.
constexpr auto STEADY_RUN = std::chrono::seconds(60);

}  // namespace

ChildSupervisor::ChildSupervisor(std::string name, Command command)
    : name_(std::move(name)), command_(std::move(command)) {}

ChildSupervisor::~ChildSupervisor() { stop(); }

void ChildSupervisor::start() {
  std::lock_guard lock(mutex_);
  if (thread_.joinable()) return;
  child_ = ChildProcess::start(command_);
  thread_ = std::thread([this] { run(); });
}

pid_t ChildSupervisor::pid() const {
  std::lock_guard lock(mutex_);
  return child_.pid();
}

int ChildSupervisor::restarts() const {
  std::lock_guard lock(mutex_);
  return restarts_;
}

void ChildSupervisor::run() {
  auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(FIRST_RESTART_PAUSE);
  std::unique_lock lock(mutex_);
  for (;;) {
    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = child_.pid();
    int status = -1;
    if (pid > 0) {
      // Waits for the end without reaping, so `stop` never signals a process id already reused.
      lock.unlock();
      siginfo_t info{};
      while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
      }
      lock.lock();
      status = child_.wait();
    }
    if (stopping_) break;
    if (std::chrono::steady_clock::now() - started >= STEADY_RUN) pause = FIRST_RESTART_PAUSE;
    if (pid > 0)
      log::root()->error("The {} (process {}) ended with {}; starting it again in {} ms", name_, pid, status_text(status),
                         pause.count());
    if (cv_.wait_for(lock, pause, [this] { return stopping_; })) break;
    pause = std::min(pause * 2, std::chrono::duration_cast<std::chrono::milliseconds>(LONGEST_RESTART_PAUSE));
    try {
      child_ = ChildProcess::start(command_);
      ++restarts_;
      log::root()->info("The {} runs again as process {}", name_, child_.pid());
    } catch (const std::exception& e) {
      log::root()->error("Cannot start the {} again: {}", name_, e.what());
    }
  }
  ended_ = true;
  cv_.notify_all();
}

void ChildSupervisor::stop(std::chrono::milliseconds grace) {
  std::unique_lock lock(mutex_);
  if (!thread_.joinable()) return;
  stopping_ = true;
  cv_.notify_all();
  // The supervising thread reaps the child; here it is only signalled.
  if (child_.pid() > 0) ::kill(child_.pid(), SIGTERM);
  if (!cv_.wait_for(lock, grace, [this] { return ended_; })) {
    log::root()->warn("The {} (process {}) did not end within {} ms; killing it", name_, child_.pid(), grace.count());
    if (child_.pid() > 0) ::kill(child_.pid(), SIGKILL);
  }
  lock.unlock();
  thread_.join();
}

std::optional<fs::path> find_on_path(std::string_view name) {
  if (name.empty()) return std::nullopt;
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view dirs(path);
  while (true) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    fs::path candidate = fs::path(dir.empty() ? "." : std::string(dir)) / std::string(name);
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

BrowserLookup BrowserLookup::system() {
  BrowserLookup lookup;
  lookup.getenv = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
  };
  lookup.executable = [](const fs::path& file) {
    std::error_code ec;
    return fs::is_regular_file(file, ec) && ::access(file.c_str(), X_OK) == 0;
  };
  lookup.find_on_path = [](std::string_view name) { return korvane::find_on_path(name); };
  return lookup;
}

std::optional<Command> browser_command(const std::string& url, const BrowserLookup& lookup) {
  if (auto chosen = lookup.getenv("KORVANE_BROWSER")) {
    std::istringstream words(*chosen);
    Command command;
    for (std::string word; words >> word;) command.push_back(word);
    if (!command.empty()) {
      bool found = command.front().find('/') != std::string::npos ? lookup.executable(command.front())
                                                                    : lookup.find_on_path(command.front()).has_value();
      if (!found) {
        log::root()->warn("KORVANE_BROWSER names {}, which was not found", command.front());
        return std::nullopt;
      }
      command.push_back(url);
      return command;
    }
  }
#if !defined(__linux__) && !defined(__APPLE__) && !defined(_WIN32)
  throw std::runtime_error("Platform not support !");
#endif
  for (const auto& place : platform::browser_places()) {
    if (place.application) {
      std::error_code ec;
      if (fs::exists(place.path, ec)) return Command{"open", "-a", place.path, url};
    } else if (lookup.executable(place.path)) {
      return Command{place.path, url};
    }
  }
  if (platform::this_system() == platform::System::linux) {
    for (const char* name : {"chromium", "xdg-open"}) {
      if (auto found = lookup.find_on_path(name)) return Command{found->string(), url};
    }
  }
  return std::nullopt;
}

void start_detached(const Command& command) {
  if (command.empty()) throw std::invalid_argument("empty command");
  platform::SpawnOptions options;
  options.detached = true;
  options.search_path = true;
  platform::spawn(command, options);
}

void start_webbrowser(const std::string& address, int port) {
  auto log = log::root();
  log->info("Starting UI ...");
  const std::string url = "http://" + address + ":" + std::to_string(port);
  if (auto command = browser_command(url)) {
    try {
      start_detached(*command);
      return;
    } catch (const std::exception& e) {
      log->error("Cannot start the browser: {}", e.what());
    }
  }
  log->info("\n  ----------------------- NOTE ---------------------------");
  log->info("  -- Chrome wasn't found in the expected path.          --");
  log->info("  -- Open Chrome and enter URL '{}'  --", url);
  log->info("  --------------------------------------------------------\n");
}

}  // namespace korvane
