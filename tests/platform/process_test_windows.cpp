// The Windows process and wake-up calls: a wake-up reaches a wait on another thread, a child gets
// its words back as it was given them and only our standard handles, it is watched to its end,
// ends with its parent even when that parent is killed outright, and a console stop event reaches
// the program's handler.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/executable_path.hpp"
#include "platform/process.hpp"
#include "platform/stop_request.hpp"
#include "platform/wake_event.hpp"
#include "tests/support/captured_output_windows.hpp"

namespace {

namespace platform = korvane::platform;
using std::chrono::milliseconds;

// Built beside this test.
const std::string probe = (platform::executable_path().parent_path() / "windows_probe.exe").string();
const std::string stop_probe = (platform::executable_path().parent_path() / "stop_probe.exe").string();

using korvane::test::CapturedOutput;

int run_to_end(const std::vector<std::string>& command, const platform::SpawnOptions& options = {}) {
  const auto child = platform::spawn(command, options);
  EXPECT_NE(child.process, nullptr);
  const auto code = platform::wait_for_exit(child.process, milliseconds(20000));
  platform::close_process(child.process);
  EXPECT_TRUE(code.has_value()) << "the child did not end";
  return code.value_or(-1);
}

TEST(WakeEvent, WakesAWaitOnAnotherThreadUntilDrained) {
  platform::WakeEvent wake;
  EXPECT_EQ(::WaitForSingleObject(wake.handle(), 0), DWORD{WAIT_TIMEOUT});
  std::thread notifier([&] { wake.notify(); });
  EXPECT_EQ(::WaitForSingleObject(wake.handle(), 10000), DWORD{WAIT_OBJECT_0});
  notifier.join();
  for (int i = 0; i < 1000; ++i) wake.notify();
  EXPECT_EQ(::WaitForSingleObject(wake.handle(), 0), DWORD{WAIT_OBJECT_0});
  wake.drain();
  EXPECT_EQ(::WaitForSingleObject(wake.handle(), 0), DWORD{WAIT_TIMEOUT});
  DWORD flags = 0;
  ASSERT_TRUE(::GetHandleInformation(wake.handle(), &flags));
  EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
}

TEST(Spawn, ExitCodesAndTheWaitForTheEnd) {
  for (int code : {0, 3, 7, 255}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(run_to_end({probe, "exit", std::to_string(code)}), code);
  }
}

TEST(Spawn, WaitStaysQuietWhileTheChildRunsAndEndsWhenItIsTerminated) {
  const auto child = platform::spawn({probe, "wait"});
  EXPECT_FALSE(platform::wait_for_exit(child.process, milliseconds(200)).has_value());
  platform::terminate(child.process);
  EXPECT_EQ(platform::wait_for_exit(child.process, milliseconds(10000)), 1);
  platform::close_process(child.process);
}

TEST(Spawn, WordsReachTheChildAsTheyWereGiven) {
  const std::vector<std::string> words{"plain", "two words", "", "quote\"inside", "trailing\\", "back\\\\slash \"q\"",
                                       "tab\there", "C:\\Program Files\\korvane\\", "\\\\.\\COM12"};
  CapturedOutput output;
  std::vector<std::string> command{probe, "args"};
  command.insert(command.end(), words.begin(), words.end());
  const auto child = platform::spawn(command);
  output.restore();
  for (const auto& word : words) EXPECT_EQ(output.read_line(), word);
  EXPECT_EQ(platform::wait_for_exit(child.process, milliseconds(20000)), 0);
  platform::close_process(child.process);
}

TEST(Spawn, ChildHoldsNoHandleOfOursBeyondTheStandardThree) {
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  ASSERT_TRUE(::CreatePipe(&read_end, &write_end, &inheritable, 0));  // deliberately inheritable
  const std::string value = std::to_string(reinterpret_cast<uintptr_t>(write_end));
  for (bool own_group : {false, true}) {
    for (bool end_with_parent : {false, true}) {
      SCOPED_TRACE(std::string(own_group ? "own process group" : "same group") +
                   (end_with_parent ? ", ends with us" : ""));
      platform::SpawnOptions options;
      options.own_process_group = own_group;
      options.end_with_parent = end_with_parent;
      EXPECT_EQ(run_to_end({probe, "write", value}, options), 5) << "handle " << value << " reached the child";
    }
  }
  DWORD waiting = 0;
  ASSERT_TRUE(::PeekNamedPipe(read_end, nullptr, 0, nullptr, &waiting, nullptr));
  EXPECT_EQ(waiting, 0u);
  ::CloseHandle(read_end);
  ::CloseHandle(write_end);
}

TEST(Spawn, StandardOutputReachesTheChild) {
  CapturedOutput output;
  const auto child = platform::spawn({probe, "args", "hello"});
  output.restore();
  EXPECT_EQ(output.read_all(), "hello\n");
  EXPECT_EQ(platform::wait_for_exit(child.process, milliseconds(20000)), 0);
  platform::close_process(child.process);
}

TEST(Spawn, MissingExecutableIsAnErrorWithItsPath) {
  for (bool end_with_parent : {false, true}) {
    platform::SpawnOptions options;
    options.end_with_parent = end_with_parent;
    try {
      platform::spawn({"C:\\nonexistent\\tool.exe", "-s", "1"}, options);
      ADD_FAILURE() << "no error";
    } catch (const std::system_error& e) {
      EXPECT_TRUE(e.code().value() == ERROR_FILE_NOT_FOUND || e.code().value() == ERROR_PATH_NOT_FOUND) << e.what();
      EXPECT_NE(std::string(e.what()).find("C:\\nonexistent\\tool.exe"), std::string::npos);
    }
  }
}

TEST(Spawn, DetachedProgramRuns) {
  const std::string name = "Local\\korvane_detached_" + std::to_string(::GetCurrentProcessId());
  const HANDLE event = ::CreateEventA(nullptr, TRUE, FALSE, name.c_str());
  ASSERT_NE(event, nullptr);
  platform::SpawnOptions options;
  options.detached = true;
  const auto spawned = platform::spawn({probe, "signal", name}, options);
  EXPECT_EQ(spawned.process, nullptr);
  EXPECT_EQ(::WaitForSingleObject(event, 20000), DWORD{WAIT_OBJECT_0});
  ::CloseHandle(event);
}

// A middle process starts a child to end with it and is then terminated outright; the job the
// system closes with it ends the child.
TEST(Spawn, ChildEndsWithItsParentEvenWhenTheParentIsKilled) {
  CapturedOutput output;
  const auto middle = platform::spawn({probe, "middle"});
  output.restore();
  const std::string pid = output.read_line();
  ASSERT_FALSE(pid.empty());
  const HANDLE child = ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, std::stoul(pid));
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(::WaitForSingleObject(child, 0), DWORD{WAIT_TIMEOUT});
  platform::terminate(middle.process);
  EXPECT_EQ(platform::wait_for_exit(middle.process, milliseconds(10000)), 1);
  platform::close_process(middle.process);
  const bool ended = ::WaitForSingleObject(child, 10000) == WAIT_OBJECT_0;
  EXPECT_TRUE(ended) << "the child outlived its parent";
  if (!ended) ::TerminateProcess(child, 1);
  ::CloseHandle(child);
}

// Waits for a child on a thread of its own and ends it should it not exit within 20 s, so that a
// test reading the child's output never hangs on a console event that did not arrive.
class ExitGuard {
 public:
  explicit ExitGuard(platform::ChildHandle process)
      : thread_([this, process] {
          code_ = platform::wait_for_exit(process, milliseconds(20000));
          if (!code_) platform::terminate(process);
        }) {}
  ~ExitGuard() {
    if (thread_.joinable()) thread_.join();
  }
  // The child's exit status, or nothing when the guard had to end it.
  std::optional<int> join() {
    thread_.join();
    return code_;
  }

 private:
  std::optional<int> code_;
  std::thread thread_;
};

TEST(ConsoleStop, ConsoleEventReachesTheHandlerAndTheProgramEndsInOrder) {
  // Console events travel within one console: the test and the probe share a new one.
  ::FreeConsole();
  ASSERT_TRUE(::AllocConsole()) << ::GetLastError();
  CapturedOutput output;
  platform::SpawnOptions options;
  options.own_process_group = true;  // the event is sent to the child's group, not to us
  const auto child = platform::spawn({probe, "console"}, options);
  output.restore();
  // Ends the probe should the event never arrive, so that reading its output ends.
  ExitGuard guard(child.process);
  EXPECT_EQ(output.read_line(), "ready");
  // Windows sends only Ctrl-Break to one process group; Wine 8 sends only Ctrl-C.
  EXPECT_TRUE(::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, child.pid) ||
              ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, child.pid))
      << ::GetLastError();
  EXPECT_EQ(output.read_all(), "stopping\nstopped\n");
  EXPECT_EQ(guard.join(), 0);
  platform::close_process(child.process);
}

TEST(StopRequest, EndsTheWaitOnTheProgramsOwnRequestOrItsLimit) {
  const std::pair<const char*, const char*> cases[] = {
      {"program", "ready\nprogram\n"},
      {"limit", "ready\nnone\nprogram\n"},
  };
  for (const auto& [job, said] : cases) {
    SCOPED_TRACE(job);
    CapturedOutput output;
    const auto child = platform::spawn({stop_probe, job});
    output.restore();
    EXPECT_EQ(output.read_all(), said);
    EXPECT_EQ(platform::wait_for_exit(child.process, milliseconds(20000)), 0);
    platform::close_process(child.process);
  }
}

// What korvane does with its proxy: the child leads its own process group on our console and is
// asked to end by a console event, which ends its stop wait.
TEST(StopRequest, AChildAskedToEndStopsInOrder) {
  ::FreeConsole();
  ASSERT_TRUE(::AllocConsole()) << ::GetLastError();
  CapturedOutput output;
  platform::SpawnOptions options;
  options.own_process_group = true;
  auto child = platform::spawn({stop_probe, "wait"}, options);
  output.restore();
  ExitGuard guard(child.process);
  EXPECT_EQ(output.read_line(), "ready");
  EXPECT_FALSE(platform::wait_for_end(child.process, milliseconds(0)));
  EXPECT_TRUE(platform::ask_to_end(child.process)) << ::GetLastError();
  EXPECT_EQ(output.read_all(), "outside\n");
  EXPECT_EQ(guard.join(), 0);
  EXPECT_TRUE(platform::wait_for_end(child.process, platform::kNoLimit));
  platform::release(child);
  EXPECT_EQ(child.process, nullptr);
}

}  // namespace
