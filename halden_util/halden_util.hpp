#pragma once
// The probe's reset tool `haldenreset`, run for one probe chosen by its USB serial number. The
// tool lies in halden_util/halden beside the running executable.
#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"

namespace halden_util {

inline constexpr std::string_view HALDEN_RESET_EXE = "haldenreset";
inline constexpr std::string_view HALDEN_RESET_EXE_MAC = "haldenreset-macos";

using Command = std::vector<std::string>;

// Raised by the wrapper's operations when the tool is not where it belongs.
class HaldenUtilError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A started tool. Ending the object does not end the process: a tool still running is handed to
// a process-wide reaper, which collects it whenever it ends, so none is left as a zombie.
class ToolProcess {
 public:
  // Starts the command (no shell; standard output and error inherited). Throws std::system_error
  // when it cannot be started.
  static ToolProcess start(const Command& command);

  ToolProcess(ToolProcess&& other) noexcept;
  ToolProcess& operator=(ToolProcess&& other) noexcept;
  ToolProcess(const ToolProcess&) = delete;
  ToolProcess& operator=(const ToolProcess&) = delete;
  ~ToolProcess();

  korvane::platform::ProcessId pid() const { return pid_; }
  // Waits up to `limit` for the process to end; true once it has ended.
  bool wait_for(std::chrono::steady_clock::duration limit);
  bool running() { return !wait_for(std::chrono::steady_clock::duration::zero()); }
  // Once it has ended: its exit code, or -N when signal N ended it. Absent while it runs.
  std::optional<int> exit_code() const { return exit_code_; }
  // SIGKILL (TerminateProcess on Windows), then collects it.
  void kill();

 private:
#if defined(_WIN32)
  using ExitWatch = void*;  // the process handle, signalled once it has ended
  static constexpr ExitWatch kNoWatch = nullptr;
#else
  using ExitWatch = int;  // a descriptor readable once it has ended
  static constexpr ExitWatch kNoWatch = -1;
#endif
  ToolProcess(korvane::platform::ProcessId pid, ExitWatch exit_watch) : pid_(pid), exit_watch_(exit_watch) {}
  void release();

  korvane::platform::ProcessId pid_ = static_cast<korvane::platform::ProcessId>(-1);
  ExitWatch exit_watch_ = kNoWatch;
  bool ended_ = false;
  std::optional<int> exit_code_;
};

// Starts `command` and waits until it has ended or `limit` has passed, whichever comes first; the
// process is returned either way, still running in the second case.
ToolProcess call_with_timeout(const Command& command, std::chrono::duration<double> limit);

// halden_util/halden in the folder of the running executable.
std::filesystem::path tool_folder();
// The tool file for this platform in that folder.
std::filesystem::path reset_tool_path();

// How one run of the tool ended, for callers that report it (the discovery's port report).
struct ToolOutcome {
  bool timed_out = false;
  int exit_code = 0;  // -N when signal N ended it
  bool ok() const { return !timed_out && exit_code == 0; }
  // "haldenreset did not finish within 5 s" / "haldenreset exited with code 1"; empty when ok.
  std::string message() const;
};

// One probe's part of HaldenUtil::reset_together: how its tool ended, or why it could not run.
struct ResetResult {
  ToolOutcome outcome;
  std::string error;  // empty when the tool ran
};

class HaldenUtil {
 public:
  static constexpr std::chrono::seconds kToolLimit{5};

  explicit HaldenUtil(std::string serial_number) : serial_number_(std::move(serial_number)) {}

  const std::string& serial_number() const { return serial_number_; }

  // The tool's arguments for each operation, after the tool path.
  Command reset_arguments(std::optional<int> delay = std::nullopt) const;
  Command asert_arguments() const;
  Command deassert_arguments() const;

  // Each runs the tool for at most kToolLimit and only logs how it ended: a non-zero exit code or
  // a time-out is not reported to the caller. A tool that times out keeps running, except for
  // `asert`, which kills it. Each throws HaldenUtilError "haldenreset executable not found" when
  // the tool is missing, and std::system_error when it cannot be started.
  ToolOutcome reset(std::optional<int> delay = std::nullopt) const;
  ToolOutcome asert() const;
  ToolOutcome deassert() const;

  // Resets every probe at once: all tools are started before the first is waited for, each is
  // given kToolLimit from its own start and logged as `reset` logs it. One result per probe, in
  // order; a probe whose tool could not be started gets the error's text, the others still run.
  static std::vector<ResetResult> reset_together(const std::vector<HaldenUtil>& probes,
                                                 std::optional<int> delay = std::nullopt);

 private:
  struct Messages {
    const char* timed_out;
    const char* failure;
    bool kill_on_timeout;
  };
  ToolOutcome run(const Command& arguments, const Messages& messages) const;
  // Starts the tool with `arguments`; throws as the operations do when it cannot.
  static ToolProcess start_tool(const Command& arguments);
  // Waits for a started tool until `deadline` and logs how it ended.
  static ToolOutcome finish(ToolProcess& process, const Messages& messages, std::chrono::steady_clock::time_point deadline);

  std::string serial_number_;
};

}  // namespace halden_util
