#include "korvane/korvane_launch.hpp"

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "common/logging.hpp"
#include "platform/executable_path.hpp"
#include "platform/process.hpp"
#include "platform/system_names.hpp"
#include "startup/korvane_config.hpp"

namespace korvane {
namespace fs = std::filesystem;

Command get_execution_cmd(const fs::path& folder, std::string_view program, std::vector<std::string> args) {
  Command command{(folder / platform::program_file_name(program)).string()};
  for (auto& arg : args) command.push_back(std::move(arg));
  return command;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : spawned_(std::exchange(other.spawned_, platform::Spawned{})), status_(other.status_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    terminate();
    platform::release(spawned_);
    spawned_ = std::exchange(other.spawned_, platform::Spawned{});
    status_ = other.status_;
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  terminate();
  platform::release(spawned_);
}

bool ChildProcess::started() const {
#if defined(_WIN32)
  return spawned_.process != nullptr;
#else
  return spawned_.pid > 0;
#endif
}

ChildProcess ChildProcess::start(const Command& command) {
  if (command.empty()) throw std::invalid_argument("empty command");
  platform::SpawnOptions options;
  options.own_process_group = true;
  options.end_with_parent = true;
  return ChildProcess(platform::spawn(command, options));
}

bool ChildProcess::running() {
  if (!started() || status_) return false;
  const auto status = platform::wait_for_exit(handle(), std::chrono::milliseconds::zero());
  if (!status) return true;
  status_ = *status;
  return false;
}

int ChildProcess::wait() {
  if (!started()) return -1;
  if (!status_) status_ = platform::wait_for_exit(handle(), platform::kNoLimit).value_or(-1);
  return *status_;
}

void ChildProcess::ask_to_end() {
  if (started() && !status_ && !platform::ask_to_end(handle())) platform::terminate(handle());
}

void ChildProcess::kill() {
  if (started() && !status_) platform::terminate(handle());
}

int ChildProcess::terminate(std::chrono::milliseconds grace) {
  if (!started()) return -1;
  if (status_) return *status_;
  ask_to_end();
  if (auto status = platform::wait_for_exit(handle(), grace)) {
    status_ = *status;
    return *status_;
  }
  log::root()->warn("Process {} did not end within {} ms; killing it", pid(), grace.count());
  kill();
  status_ = platform::wait_for_exit(handle(), platform::kNoLimit).value_or(-1);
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
#if defined(_WIN32)
  // Exit codes are unsigned there; the large ones are the system's NTSTATUS codes.
  return "status " + std::to_string(static_cast<unsigned>(status));
#else
  return status < 0 ? "signal " + std::to_string(-status) : "status " + std::to_string(status);
#endif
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

platform::ProcessId ChildSupervisor::pid() const {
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
    const bool watched = child_.started();
    const auto pid = child_.pid();
    int status = -1;
    if (watched) {
      if (!child_.ended()) {
        // Waits for the end without collecting it, so `stop` never signals a process id already
        // reused. Only this thread replaces the child, so its handle stays valid meanwhile.
        const platform::ChildHandle handle = child_.handle();
        lock.unlock();
        platform::wait_for_end(handle, platform::kNoLimit);
        lock.lock();
      }
      status = child_.wait();
    }
    if (stopping_) break;
    if (std::chrono::steady_clock::now() - started >= STEADY_RUN) pause = FIRST_RESTART_PAUSE;
    if (watched)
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
  // The supervising thread collects the child; here it is only asked to end.
  child_.ask_to_end();
  if (!cv_.wait_for(lock, grace, [this] { return ended_; })) {
    log::root()->warn("The {} (process {}) did not end within {} ms; killing it", name_, child_.pid(), grace.count());
    child_.kill();
  }
  lock.unlock();
  thread_.join();
}

BrowserLookup BrowserLookup::system() {
  BrowserLookup lookup;
  lookup.getenv = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
  };
  lookup.executable = [](const fs::path& file) { return platform::is_executable(file); };
  lookup.find_on_path = [](std::string_view name) { return platform::find_on_path(name); };
  return lookup;
}

std::optional<Command> browser_command(const std::string& url, const BrowserLookup& lookup) {
  if (auto chosen = lookup.getenv("KORVANE_BROWSER")) {
    std::istringstream words(*chosen);
    Command command;
    for (std::string word; words >> word;) command.push_back(word);
    if (!command.empty()) {
      const bool found = fs::path(command.front()).has_parent_path() ? lookup.executable(command.front())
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
