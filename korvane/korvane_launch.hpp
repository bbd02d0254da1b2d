#pragma once
// Starting the programs korvane works with: the proxy program, a child it ends again when it
// ends itself, and the user's browser, left to run on its own.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"

namespace korvane {

using Command = std::vector<std::string>;

// The sibling program's executable in `folder` ("_macos" and ".exe" where the platform wants them)
// followed by `args`.
Command get_execution_cmd(const std::filesystem::path& folder, std::string_view program,
                          std::vector<std::string> args = {});

// A child process that ends with its owner: `terminate` (also run by the destructor) asks it to end
// (SIGTERM; Ctrl-Break to its console process group on Windows), waits up to the grace time and
// then kills it. The child also ends should korvane die without running its destructors (the
// kernel's parent-death signal on Linux, a job on Windows, its parent pipe elsewhere).
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ~ChildProcess();

  // Throws std::system_error when the program cannot be started (missing, not executable).
  static ChildProcess start(const Command& command);

  platform::ProcessId pid() const { return spawned_.pid; }
  bool started() const;
  // Whether its end has been collected (by `running`, `wait` or `terminate`).
  bool ended() const { return status_.has_value(); }
  // What the platform's calls take; valid while the child has not been collected.
  platform::ChildHandle handle() const { return platform::child_handle(spawned_); }
  bool running();
  // Waits for the child to end on its own; returns as `terminate` does.
  int wait();
  // Returns the exit status, or -signal when it was ended by a signal.
  int terminate(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));
  // Asks the child to end, or ends it outright where it cannot be asked; does not wait.
  void ask_to_end();
  // Ends the child outright; does not wait.
  void kill();

 private:
  explicit ChildProcess(platform::Spawned spawned) : spawned_(spawned) {}

  platform::Spawned spawned_;
  std::optional<int> status_;
};

// Starts `korvane_wsp` from the program folder with "--proxy_port=N", followed by "--ip=A" when
// `ip` is not the loopback default, so the proxies listen where the UI is served.
ChildProcess run_wsp(int proxy_port, const std::string& ip = {});
Command wsp_command(int proxy_port, const std::string& ip = {});

// Keeps a child program running: when it ends on its own, its end is logged with the exit status
// and it is started again with the same command, after a pause that grows while it keeps ending
// soon after its start. `stop` (also run by the destructor) ends it for good.
class ChildSupervisor {
 public:
  ChildSupervisor(std::string name, Command command);
  ~ChildSupervisor();
  ChildSupervisor(const ChildSupervisor&) = delete;
  ChildSupervisor& operator=(const ChildSupervisor&) = delete;

  // The first start; throws std::system_error as ChildProcess::start does.
  void start();
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));
  platform::ProcessId pid() const;
  int restarts() const;

 private:
  void run();

  std::string name_;
  Command command_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool ended_ = false;
  int restarts_ = 0;
  ChildProcess child_;  // waited for only by the supervising thread
  std::thread thread_;
};

// Where to look for programs: the environment and an executable search on PATH, replaceable in
// tests.
struct BrowserLookup {
  std::function<std::optional<std::string>(const char* name)> getenv;
  std::function<bool(const std::filesystem::path& file)> executable;
  std::function<std::optional<std::filesystem::path>(std::string_view name)> find_on_path;
  static BrowserLookup system();
};

// The command that opens `url`, or nothing when no browser was found. KORVANE_BROWSER (split at
// blanks) comes first; then Chrome at its fixed place and, on Linux, `chromium` and `xdg-open`.
std::optional<Command> browser_command(const std::string& url, const BrowserLookup& lookup = BrowserLookup::system());

// Starts a program that outlives us, without a console, and does not wait for it. Throws
// std::system_error when it cannot be run.
void start_detached(const Command& command);

// "Starting UI ...", then the browser on http://address:port, or the NOTE block when none is found.
void start_webbrowser(const std::string& address, int port);

}  // namespace korvane
