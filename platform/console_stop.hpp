#pragma once
// Windows: Ctrl-C, Ctrl-Break, closing the console window, logging off and shutting down all ask
// the program to stop, as SIGINT and SIGTERM do on POSIX systems (where the programs wait for
// those signals themselves).
#include <functional>

namespace korvane::platform {

// Installs the console handler: `request_stop` is called on the thread the system starts for the
// event, once per event. For the close, logoff and shutdown events the system ends the process as
// soon as the handler returns, so the handler then waits for `console_stop_finished` (at most
// the few seconds the system grants) before it returns.
void on_console_stop(std::function<void()> request_stop);

// Called by the program once it has stopped in order (logs flushed, children ended).
void console_stop_finished();

}  // namespace korvane::platform
