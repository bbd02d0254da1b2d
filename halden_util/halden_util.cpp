#include "halden_util/halden_util.hpp"

#if defined(_WIN32)
#include <windows.h>
#else
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "common/logging.hpp"
#include "platform/executable_path.hpp"
#include "platform/process.hpp"
#include "platform/system_names.hpp"
#include "platform/wake_event.hpp"

namespace halden_util {
namespace fs = std::filesystem;
namespace {

auto logger() { return korvane::log::get("halden-util-module"); }

#if defined(_WIN32)
// Holds the handles of tools that were left running when their ToolProcess went away and closes
// each once its tool has ended. One thread waits on them and on a wake-up event that announces
// new ones or the end.
class Reaper {
 public:
  static Reaper& instance() {
    static Reaper reaper;
    return reaper;
  }

  void adopt(HANDLE process) {
    {
      std::lock_guard lock(mutex_);
      adopted_.push_back(process);
      if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    wake_.notify();
  }

  ~Reaper() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify();
    if (thread_.joinable()) thread_.join();
    for (HANDLE h : adopted_) ::CloseHandle(h);
  }

 private:
  Reaper() = default;

  void run() {
    for (;;) {
      std::vector<HANDLE> handles{static_cast<HANDLE>(wake_.handle())};
      {
        std::lock_guard lock(mutex_);
        if (stop_) return;
        // One wait watches at most 64 handles; the others are looked at whenever one of these ends.
        for (HANDLE h : adopted_) {
          if (handles.size() == MAXIMUM_WAIT_OBJECTS) break;
          handles.push_back(h);
        }
      }
      if (::WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, INFINITE) == WAIT_FAILED)
        return;
      wake_.drain();
      std::lock_guard lock(mutex_);
      std::erase_if(adopted_, [](HANDLE h) {
        if (::WaitForSingleObject(h, 0) != WAIT_OBJECT_0) return false;
        ::CloseHandle(h);
        return true;
      });
    }
  }

  std::mutex mutex_;
  std::vector<HANDLE> adopted_;
  std::thread thread_;
  bool stop_ = false;
  korvane::platform::WakeEvent wake_;
};
#else
// Collects tools that were left running when their ToolProcess went away. One thread waits on
// all their exit watches and a wake-up event that announces new ones or the end.
class Reaper {
 public:
  static Reaper& instance() {
    static Reaper reaper;
    return reaper;
  }

  void adopt(pid_t pid, int watch) {
    {
      std::lock_guard lock(mutex_);
      adopted_.emplace_back(pid, watch);
      if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    wake_.notify();
  }

  ~Reaper() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify();
    if (thread_.joinable()) thread_.join();
    // Whatever still runs is left to the system once we are gone.
    for (auto& [pid, fd] : adopted_) ::close(fd);
  }

 private:
  Reaper() = default;

  void run() {
    for (;;) {
      std::vector<pollfd> fds{{wake_.fd(), POLLIN, 0}};
      {
        std::lock_guard lock(mutex_);
        if (stop_) return;
        for (auto& [pid, fd] : adopted_) fds.push_back({fd, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
      wake_.drain();
      std::lock_guard lock(mutex_);
      std::erase_if(adopted_, [](const std::pair<pid_t, int>& p) {
        int status;
        if (::waitpid(p.first, &status, WNOHANG) != p.first) return false;
        ::close(p.second);
        return true;
      });
    }
  }

  std::mutex mutex_;
  std::vector<std::pair<pid_t, int>> adopted_;
  std::thread thread_;
  bool stop_ = false;
  korvane::platform::WakeEvent wake_;
};
#endif

}  // namespace

#if defined(_WIN32)
ToolProcess ToolProcess::start(const Command& command) {
  if (command.empty()) throw std::system_error(EINVAL, std::generic_category(), "empty command");
  // The tool inherits our standard handles and no other: a serial port or listening socket held
  // by a lingering tool would stay busy after we let it go.
  const auto spawned = korvane::platform::spawn(command);
  return ToolProcess(spawned.pid, spawned.process);
}

void ToolProcess::release() {
  if (exit_watch_ && !ended_ && !wait_for(std::chrono::steady_clock::duration::zero())) {
    Reaper::instance().adopt(exit_watch_);
    exit_watch_ = kNoWatch;
  }
  korvane::platform::close_process(exit_watch_);
  pid_ = korvane::platform::ProcessId(-1);
  exit_watch_ = kNoWatch;
}

bool ToolProcess::wait_for(std::chrono::steady_clock::duration limit) {
  if (ended_ || !exit_watch_) return true;
  const auto code = korvane::platform::wait_for_exit(exit_watch_, std::chrono::ceil<std::chrono::milliseconds>(limit));
  if (!code) return false;
  ended_ = true;
  exit_code_ = *code;
  return true;
}

void ToolProcess::kill() {
  if (ended_ || !exit_watch_) return;
  korvane::platform::terminate(exit_watch_);
  wait_for(std::chrono::seconds(5));
}
#else
ToolProcess ToolProcess::start(const Command& command) {
  if (command.empty()) throw std::system_error(EINVAL, std::generic_category(), "empty command");
  // The tool gets default signal handling and an empty mask (korvane blocks its signals for
  // sigwait), and none of our descriptors beyond the standard three: a serial port or listening
  // socket held by a lingering tool would stay busy after we let it go.
  const pid_t pid = korvane::platform::spawn(command).pid;
  // Our own uncollected child cannot be replaced by another process, so the watch names this one.
  return ToolProcess(pid, korvane::platform::open_exit_watch(pid));
}

#endif

ToolProcess::ToolProcess(ToolProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, korvane::platform::ProcessId(-1))),
      exit_watch_(std::exchange(other.exit_watch_, kNoWatch)),
      ended_(other.ended_),
      exit_code_(other.exit_code_) {}

ToolProcess& ToolProcess::operator=(ToolProcess&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, korvane::platform::ProcessId(-1));
    exit_watch_ = std::exchange(other.exit_watch_, kNoWatch);
    ended_ = other.ended_;
    exit_code_ = other.exit_code_;
  }
  return *this;
}

ToolProcess::~ToolProcess() { release(); }

#if !defined(_WIN32)
void ToolProcess::release() {
  if (pid_ > 0 && !ended_ && !wait_for(std::chrono::steady_clock::duration::zero())) {
    if (exit_watch_ >= 0) {
      Reaper::instance().adopt(pid_, exit_watch_);
      exit_watch_ = -1;
    }
  }
  if (exit_watch_ >= 0) ::close(exit_watch_);
  pid_ = -1;
  exit_watch_ = -1;
}

bool ToolProcess::wait_for(std::chrono::steady_clock::duration limit) {
  if (ended_ || pid_ <= 0) return true;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || (r < 0 && errno == ECHILD)) {
      ended_ = true;
      if (r == pid_ && WIFEXITED(status)) exit_code_ = WEXITSTATUS(status);
      if (r == pid_ && WIFSIGNALED(status)) exit_code_ = -WTERMSIG(status);
      return true;
    }
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    // Sleeps until the process ends or the limit passes; without an exit watch, in 0.1 s steps.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    if (exit_watch_ >= 0) {
      pollfd p{exit_watch_, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(ms));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(ms, 100)));
    }
  }
}

void ToolProcess::kill() {
  if (ended_ || pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  wait_for(std::chrono::seconds(5));
}
#endif

ToolProcess call_with_timeout(const Command& command, std::chrono::duration<double> limit) {
  ToolProcess process = ToolProcess::start(command);
  process.wait_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit));
  return process;
}

fs::path tool_folder() {
  const fs::path exe = korvane::platform::executable_path();
  const fs::path folder = exe.empty() ? fs::current_path() : exe.parent_path();
  return folder / "halden_util" / "halden";
}

fs::path reset_tool_path() { return (tool_folder() / korvane::platform::reset_tool_file_name()).lexically_normal(); }

Command HaldenUtil::reset_arguments(std::optional<int> delay) const {
  Command words{"-s", serial_number_};
  if (delay && *delay != 0) {
    words.push_back("-d");
    words.push_back(std::to_string(*delay));
  }
  return words;
}

Command HaldenUtil::asert_arguments() const { return {"-s", serial_number_, "-a", "assert"}; }

Command HaldenUtil::deassert_arguments() const { return {"-s", serial_number_, "-a", "deassert"}; }

std::string ToolOutcome::message() const {
  if (timed_out) return std::string(HALDEN_RESET_EXE) + " did not finish within " + std::to_string(HaldenUtil::kToolLimit.count()) + " s";
  if (exit_code < 0) return std::string(HALDEN_RESET_EXE) + " was ended by signal " + std::to_string(-exit_code);
  if (exit_code > 0) return std::string(HALDEN_RESET_EXE) + " exited with code " + std::to_string(exit_code);
  return {};
}

namespace {
constexpr const char* kResetInfo = "Reset device using haldenreset application";
}

ToolOutcome HaldenUtil::reset(std::optional<int> delay) const {
  logger()->info(kResetInfo);
  return run(reset_arguments(delay), {"Reset failure, timed out", "Halden Reset failure: ", false});
}

ToolOutcome HaldenUtil::asert() const {
  return run(asert_arguments(), {"Power Off failure, timed out", "Halden Power Off failure: ", true});
}

ToolOutcome HaldenUtil::deassert() const {
  return run(deassert_arguments(), {"Power On failure, timed out", "Halden Power On failure: ", false});
}

std::vector<ResetResult> HaldenUtil::reset_together(const std::vector<HaldenUtil>& probes, std::optional<int> delay) {
  const Messages messages{"Reset failure, timed out", "Halden Reset failure: ", false};
  struct Started {
    std::optional<ToolProcess> process;
    std::chrono::steady_clock::time_point deadline;
  };
  std::vector<ResetResult> results(probes.size());
  std::vector<Started> started(probes.size());
  for (size_t i = 0; i < probes.size(); ++i) {
    logger()->info(kResetInfo);
    try {
      started[i].process.emplace(start_tool(probes[i].reset_arguments(delay)));
      started[i].deadline = std::chrono::steady_clock::now() + kToolLimit;
    } catch (const std::exception& e) {
      results[i].error = e.what();
    }
  }
  // Waiting in order costs nothing extra: each tool's own limit runs from its start, so a tool
  // that ended meanwhile is collected at once.
  for (size_t i = 0; i < probes.size(); ++i)
    if (started[i].process) results[i].outcome = finish(*started[i].process, messages, started[i].deadline);
  return results;
}

ToolProcess HaldenUtil::start_tool(const Command& arguments) {
  const fs::path tool = reset_tool_path();
  std::error_code ec;
  if (!fs::is_regular_file(tool, ec)) throw HaldenUtilError("haldenreset executable not found");
  Command command{tool.string()};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return ToolProcess::start(command);
}

ToolOutcome HaldenUtil::finish(ToolProcess& process, const Messages& messages,
                               std::chrono::steady_clock::time_point deadline) {
  process.wait_for(std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero()));
  if (process.running()) {
    logger()->debug(messages.timed_out);
    if (messages.kill_on_timeout) process.kill();
    return {.timed_out = true};
  }
  const int code = process.exit_code().value_or(-1);
  if (code != 0) logger()->debug("{}{}", messages.failure, code);
  return {.exit_code = code};
}

ToolOutcome HaldenUtil::run(const Command& arguments, const Messages& messages) const {
  ToolProcess process = start_tool(arguments);
  return finish(process, messages, std::chrono::steady_clock::now() + kToolLimit);
}

}  // namespace halden_util
