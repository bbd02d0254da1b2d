// The process, wake-up and stop calls, in whichever implementation this build chose: a wake-up
// reaches a poll on another thread, children start without our descriptors, are watched to their
// end, asked to end and ended outright, a child started to end with its parent does so even when
// the parent is killed, and a program's stop wait ends on SIGINT, SIGTERM or its own request.
#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/wake_event.hpp"

namespace {

namespace platform = korvane::platform;
using std::chrono::milliseconds;

bool readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) == 1 && (p.revents & (POLLIN | POLLHUP));
}

int exit_status(pid_t pid) {
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(WakeEvent, WakesAPollOnAnotherThreadUntilDrained) {
  platform::WakeEvent wake;
  EXPECT_FALSE(readable(wake.fd(), 0));
  std::thread notifier([&] { wake.notify(); });
  EXPECT_TRUE(readable(wake.fd(), 10000));
  notifier.join();
  for (int i = 0; i < 100000; ++i) wake.notify();  // far more than a pipe holds: never blocks
  EXPECT_TRUE(readable(wake.fd(), 0));
  wake.drain();
  EXPECT_FALSE(readable(wake.fd(), 0));
  EXPECT_NE(::fcntl(wake.fd(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST(Spawn, ExitStatusesAndTheExitWatch) {
  const std::pair<const char*, int> cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"read x < /dev/null; exit 7", 7}};
  for (const auto& [script, status] : cases) {
    SCOPED_TRACE(script);
    const auto child = platform::spawn({"/bin/sh", "-c", script});
    ASSERT_GT(child.pid, 0);
    const int watch = platform::open_exit_watch(child.pid);
    ASSERT_GE(watch, 0);
    EXPECT_TRUE(readable(watch, 10000));
    ::close(watch);
    EXPECT_EQ(exit_status(child.pid), status);
  }
}

TEST(Spawn, ExitWatchStaysQuietWhileTheChildRuns) {
  int to_child[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ::fcntl(to_child[1], F_SETFD, FD_CLOEXEC);
  // The child reads its standard input, which is the pipe's read end, until we close ours.
  const int saved_stdin = ::dup(0);
  ::dup2(to_child[0], 0);
  const auto child = platform::spawn({"/bin/sh", "-c", "cat >/dev/null"});
  ::dup2(saved_stdin, 0);
  ::close(saved_stdin);
  ::close(to_child[0]);
  const int watch = platform::open_exit_watch(child.pid);
  ASSERT_GE(watch, 0);
  EXPECT_FALSE(readable(watch, 200));
  ::close(to_child[1]);
  EXPECT_TRUE(readable(watch, 10000));
  ::close(watch);
  EXPECT_EQ(exit_status(child.pid), 0);
}

TEST(Spawn, ChildHoldsNoDescriptorOfOursBeyondTheStandardThree) {
  int inherited[2];
  ASSERT_EQ(::pipe(inherited), 0);  // deliberately without close-on-exec
  for (bool own_group : {false, true}) {
    SCOPED_TRACE(own_group ? "own process group" : "same process group");
    platform::SpawnOptions options;
    options.own_process_group = own_group;
    const std::string script = ": 2>/dev/null <&" + std::to_string(inherited[0]);
    const auto child = platform::spawn({"/bin/sh", "-c", script}, options);
    EXPECT_NE(exit_status(child.pid), 0) << "descriptor " << inherited[0] << " reached the child";
  }
  ::close(inherited[0]);
  ::close(inherited[1]);
}

TEST(Spawn, MissingExecutableIsAnErrorWithItsPath) {
  for (bool end_with_parent : {false, true}) {
    platform::SpawnOptions options;
    options.end_with_parent = end_with_parent;
    try {
      platform::spawn({"/nonexistent/tool", "-s", "1"}, options);
      ADD_FAILURE() << "no error";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), ENOENT);
      EXPECT_NE(std::string(e.what()).find("/nonexistent/tool"), std::string::npos);
    }
  }
}

TEST(Spawn, DetachedProgramRunsAsNoChildOfOurs) {
  // A FIFO held open for writing too, so reading waits for the program's line.
  const std::string fifo = std::string(::testing::TempDir()) + "/detached_" + std::to_string(::getpid());
  ::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  platform::SpawnOptions options;
  options.detached = true;
  options.search_path = true;
  const auto spawned = platform::spawn({"sh", "-c", "echo started > " + fifo}, options);
  EXPECT_EQ(spawned.pid, -1);
  int status;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);  // nothing left for us to collect
  EXPECT_EQ(errno, ECHILD);
  ASSERT_TRUE(readable(fd, 10000));
  char buffer[16] = {};
  EXPECT_EQ(::read(fd, buffer, sizeof buffer - 1), 8);
  EXPECT_STREQ(buffer, "started\n");
  ::close(fd);
  ::unlink(fifo.c_str());
}

TEST(Spawn, AskedToEndWaitedForWithoutCollectingAndEndedOutright) {
  auto child = platform::spawn({"/bin/sleep", "60"});
  const auto handle = platform::child_handle(child);
  EXPECT_EQ(handle, child.pid);
  EXPECT_FALSE(platform::wait_for_exit(handle, milliseconds(0)).has_value());
  EXPECT_FALSE(platform::wait_for_end(handle, milliseconds(100)));
  EXPECT_TRUE(platform::ask_to_end(handle));
  EXPECT_TRUE(platform::wait_for_end(handle, milliseconds(10000)));
  // Not collected: the id still names the ended child until the wait for its exit.
  siginfo_t info{};
  EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOWAIT | WNOHANG), 0);
  EXPECT_EQ(info.si_pid, child.pid);
  EXPECT_EQ(platform::wait_for_exit(handle, milliseconds(0)), -SIGTERM);
  EXPECT_EQ(platform::wait_for_exit(handle, milliseconds(0)), -1) << "collected twice";

  // An ignored SIGTERM stays ignored across exec: this one ends only when ended outright. It says
  // so on its standard output (a pipe) once the trap is set.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  ::fcntl(out[0], F_SETFD, FD_CLOEXEC);
  const int saved_stdout = ::dup(1);
  ::dup2(out[1], 1);
  platform::SpawnOptions options;
  options.end_with_parent = true;
  auto stubborn = platform::spawn({"/bin/sh", "-c", "trap '' TERM; echo; exec /bin/sleep 60"}, options);
  ::dup2(saved_stdout, 1);
  ::close(saved_stdout);
  ::close(out[1]);
  ASSERT_TRUE(readable(out[0], 10000));
  ::close(out[0]);
  EXPECT_TRUE(platform::ask_to_end(stubborn.pid));
  EXPECT_FALSE(platform::wait_for_exit(stubborn.pid, milliseconds(300)).has_value());
  platform::terminate(stubborn.pid);
  EXPECT_EQ(platform::wait_for_exit(stubborn.pid, platform::kNoLimit), -SIGKILL);
  platform::release(stubborn);
  EXPECT_EQ(stubborn.parent_pipe, -1);

  const auto quick = platform::spawn({"/bin/sh", "-c", "exit 3"});
  EXPECT_EQ(platform::wait_for_exit(quick.pid, platform::kNoLimit), 3);
}

// The stop probe's lines, with `signal` (0 for none) sent once it says it waits, and its exit status.
std::pair<std::vector<std::string>, int> run_stop_probe(const char* job, int signal) {
  int out[2];
  EXPECT_EQ(::pipe(out), 0);
  ::fcntl(out[0], F_SETFD, FD_CLOEXEC);
  const int saved_stdout = ::dup(1);
  ::dup2(out[1], 1);
  const auto child = platform::spawn({STOP_PROBE, job});
  ::dup2(saved_stdout, 1);
  ::close(saved_stdout);
  ::close(out[1]);
  std::vector<std::string> lines;
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !readable(out[0], static_cast<int>(left.count()))) {
      ADD_FAILURE() << "the probe did not finish";
      ::kill(child.pid, SIGKILL);
      break;
    }
    char c;
    if (::read(out[0], &c, 1) != 1) break;
    if (c != '\n') {
      line += c;
      continue;
    }
    lines.push_back(line);
    if (line == "ready" && signal) ::kill(child.pid, signal);
    line.clear();
  }
  ::close(out[0]);
  return {lines, exit_status(child.pid)};
}

TEST(StopRequest, EndsTheWaitOnAStopSignalOrTheProgramsOwnRequest) {
  struct Case {
    const char* job;
    int signal;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"wait", SIGINT, {"ready", "outside"}},
      {"wait", SIGTERM, {"ready", "outside"}},
      {"program", 0, {"ready", "program"}},
      {"limit", 0, {"ready", "none", "program"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.job) + " " + std::to_string(c.signal));
    const auto [lines, status] = run_stop_probe(c.job, c.signal);
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(status, 0);
  }
}

// A middle process starts the probe to end with it and is then killed outright; the probe's
// output (a pipe we read) ends only once the probe has ended too.
TEST(Spawn, ChildEndsWithItsParentEvenWhenTheParentIsKilled) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t middle = ::fork();
  ASSERT_GE(middle, 0);
  if (middle == 0) {
    ::close(out[0]);
    ::close(ready[0]);
    ::dup2(out[1], 1);
    ::close(out[1]);
    platform::SpawnOptions options;
    options.end_with_parent = true;
    try {
      platform::spawn({END_WITH_PARENT_PROBE}, options);
    } catch (...) {
      _exit(2);
    }
    [[maybe_unused]] auto n = ::write(ready[1], "r", 1);
    for (;;) ::pause();
  }
  ::close(out[1]);
  ::close(ready[1]);
  char r;
  ASSERT_EQ(::read(ready[0], &r, 1), 1);
  ::close(ready[0]);
  ::kill(middle, SIGKILL);
  int status;
  ASSERT_EQ(::waitpid(middle, &status, 0), middle);
  std::string said;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    ASSERT_GT(left.count(), 0) << "the probe outlived its parent";
    ASSERT_TRUE(readable(out[0], static_cast<int>(left.count()))) << "the probe outlived its parent";
    char buffer[64];
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    said.append(buffer, static_cast<size_t>(n));
  }
  ::close(out[0]);
  // The kernel's signal ends the probe at once; the parent pipe lets the probe say so first.
  if (!platform::kernel_ends_children_with_parent()) {
    EXPECT_EQ(said, "parent gone\n");
  }
}

}  // namespace
