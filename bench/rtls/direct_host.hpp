#pragma once
// The direct path: the least any host must do per burst, run in a child process like the node
// host so that its CPU time compares with the host's in the same run. One thread per port waits
// in poll on the port and a stop eventfd, reads what the port holds and sends those bytes
// unchanged, one send per read, to one loopback TCP connection.
#include <string>
#include <vector>

namespace korvane::bench {

// Opens every port, prints "tcp <index> <port>" per board and then "ready" on standard output,
// relays until standard input reaches its end. Returns the process exit status.
int run_direct_host(const std::vector<std::string>& ports);

}  // namespace korvane::bench
