#pragma once
// How a program is told to stop, on every system: SIGINT and SIGTERM on POSIX systems; Ctrl-C,
// Ctrl-Break, closing the console window, logging off and shutting down on Windows; and a stop
// the program asks of itself from any of its threads (its server ended on its own, say).
#include <chrono>
#include <optional>

namespace korvane::platform {

enum class StopCause {
  none,     // the wait's limit passed
  outside,  // a signal or a console event: the user or the system
  program,  // `request_stop`
};

// Called first in main, before any thread starts. On POSIX systems the stop signals are blocked
// in this thread and so in every thread started after it, and only `wait_for_stop` takes them;
// SIGPIPE is ignored (a peer that went away is the failed write's error, not the program's end).
// On Windows the console handler is installed.
void take_stop_requests();

// Waits, on the thread that called `take_stop_requests`, until a stop is asked for or `limit`
// passes. A request ends the wait under way or, when none is, the next one; requests that come
// together end one wait.
StopCause wait_for_stop(std::optional<std::chrono::milliseconds> limit = std::nullopt);

// Ends the wait with `StopCause::program`; from any thread.
void request_stop();

// Called once the program has stopped in order (logs written, children ended). On Windows the
// close, logoff and shutdown events end the process as soon as their handler returns, so the
// handler waits for this (within the few seconds the system grants); elsewhere it does nothing.
void stop_finished();

}  // namespace korvane::platform
