#pragma once
// Starting the programs korvane works with: the proxy program, a child it ends again when it
// ends itself, and the user's browser, left to run on its own.
#include <sys/types.h>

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

namespace korvane {

using Command = std::vector<std::string>;

// The sibling program's executable in `folder` ("_macos" and ".exe" where the platform wants them)
// followed by `args`.
Command get_execution_cmd(const std::filesystem::path& folder, std::string_view program,
                          std::vector<std::string> args = {});

// A child process that ends with its owner: `terminate` (also run by the destructor) sends
// SIGTERM, waits up to the grace time and then kills it. The child also ends should korvane die
// without running its destructors (the kernel's parent-death signal on Linux, its parent pipe
// elsewhere).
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

  pid_t pid() const { return pid_; }
  bool running();
  // Waits for the child to end on its own; returns as `terminate` does.
  int wait();
  // Returns the exit status, or -signal when it was ended by a signal.
  int terminate(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));

 private:
  ChildProcess(pid_t pid, int parent_pipe) : pid_(pid), parent_pipe_(parent_pipe) {}
  void close_parent_pipe();

  pid_t pid_ = -1;
  int parent_pipe_ = -1;  // held while the child lives where the kernel does not end it with us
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
  pid_t pid() const;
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

std::optional<std::filesystem::path> find_on_path(std::string_view name);

}  // namespace korvane
