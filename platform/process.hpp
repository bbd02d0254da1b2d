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

#if defined(_WIN32)
// Waits up to `limit` for the process behind `process` (a Spawned's handle) to end; its exit code
// once it has ended, nothing while it runs.
std::optional<int> wait_for_exit(void* process, std::chrono::milliseconds limit);
// Ends the process at once (exit code 1) without waiting for it.
void terminate(void* process);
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
