#pragma once
// Starting and watching child processes, and finding other processes.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace korvane::platform {

struct SpawnOptions {
  // The child leads a process group of its own, so a Ctrl-C at the terminal reaches only us and
  // we end the child in order.
  bool own_process_group = false;
  // The child is ended (SIGTERM) when this process goes away, even by SIGKILL. Where the kernel
  // cannot do it, the child holds the read end of a pipe whose write end only we hold, and a child
  // that calls `end_with_parent` ends itself when that pipe reports its end.
  bool end_with_parent = false;
  // The child runs on in a session of its own as nobody's child of ours (started through an
  // intermediate process that ends at once), with standard input and output on /dev/null.
  bool detached = false;
  // The first word is looked up on PATH when it holds no '/'.
  bool search_path = false;
};

#if defined(_WIN32)
using ProcessId = unsigned long;  // DWORD
#else
using ProcessId = pid_t;
#endif

struct Spawned {
  ProcessId pid = static_cast<ProcessId>(-1);
#if defined(_WIN32)
  // The child's process handle (a HANDLE, signalled once it has ended), owned by the caller and
  // closed with `close_process`; null for a detached program.
  void* process = nullptr;
#else
  // The write end of the child's parent pipe, or -1: kept open while the child should live and
  // closed by the owner once the child has been collected.
  int parent_pipe = -1;
#endif
};

// Starts `command` (no shell; the first word is the executable's path) with standard input,
// output and error inherited, no other descriptor of ours, an empty signal mask and default
// handlers. Throws std::system_error when it cannot be started (the executable missing or not
// executable), after the child that failed has been collected. On Windows the child inherits only
// the three standard handles (a handle list given to CreateProcessW), `own_process_group` makes a
// new console process group (Ctrl-C at the console does not reach it), `end_with_parent` puts it
// in a job that the system ends when our last handle to it closes, and the words are quoted
// into one command line as the C runtime splits it again.
Spawned spawn(const std::vector<std::string>& command, const SpawnOptions& options = {});

// Whether this build ends children with their parent in the kernel; false where the child has to
// watch its parent pipe (`end_with_parent`).
bool kernel_ends_children_with_parent();

// In a program started with `end_with_parent`: calls `on_parent_gone` (on a thread of its own)
// when the parent has ended. Does nothing where the kernel ends the child by itself or where the
// program was not started that way.
void end_with_parent(std::function<void()> on_parent_gone);

// One of our own children as the calls below take it: its process handle on Windows, its process
// id elsewhere.
#if defined(_WIN32)
using ChildHandle = void*;
#else
using ChildHandle = pid_t;
#endif
inline ChildHandle child_handle(const Spawned& child) {
#if defined(_WIN32)
  return child.process;
#else
  return child.pid;
#endif
}

// Stands for a wait without a limit.
inline constexpr std::chrono::milliseconds kNoLimit = std::chrono::milliseconds::max();

// Asks the child to end on its own: SIGTERM; on Windows Ctrl-Break to the child's console process
// group, which only a child started with `own_process_group` on our console receives. False when
// the request could not be sent; the caller then ends the child with `terminate`.
bool ask_to_end(ChildHandle child);

// Ends the child at once (SIGKILL; TerminateProcess with exit code 1) without waiting for it.
void terminate(ChildHandle child);

// Waits up to `limit` for the child to end; its exit status once it has ended (-N when signal N
// ended it), nothing while it runs. On POSIX systems the child is collected then, so its id is no
// longer ours to signal; -1 for a child that was collected before.
std::optional<int> wait_for_exit(ChildHandle child, std::chrono::milliseconds limit);

// Waits up to `limit` for the child to end without collecting it, so that its id still names it
// for `ask_to_end` and `terminate` from other threads; true once it has ended.
bool wait_for_end(ChildHandle child, std::chrono::milliseconds limit);

// Lets go of what `spawn` handed over, once the child has been waited for or is left to end with
// us: the parent pipe on POSIX systems (which ends a child that watches it), the process handle on
// Windows.
void release(Spawned& child);

#if defined(_WIN32)
void close_process(void* process);
#else
// A descriptor that becomes readable (POLLIN) once our child `pid` has ended; the child is not
// collected. -1 when the child cannot be watched. The caller closes it.
int open_exit_watch(pid_t pid);
#endif

// Processes other than this one that hold `file` open, as "name (pid N)"; empty where none can be
// seen (other users' processes are hidden without privileges, and some systems offer no way).
std::vector<std::string> processes_holding(const std::filesystem::path& file);
// Whether `processes_holding` can see other processes at all in this build.
bool can_find_file_holders();

}  // namespace korvane::platform
