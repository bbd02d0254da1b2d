#pragma once
// The host side of the benchmark, run in a child process so its CPU time can be read apart from
// the clients': one RTLSManager with a WebSocket server over one RTLSNode per board, as the
// product opens a board.
#include <string>
#include <vector>

namespace korvane::bench {

// Opens every port, prints "ws <index> <port>" per board and then "ready" on standard output,
// and runs until standard input reaches its end. Returns the process exit status. Without
// `recorded` the serial nodes keep no flight recorder (the recorders' cost is measured so).
int run_node_host(const std::vector<std::string>& ports, bool recorded = true);

}  // namespace korvane::bench
