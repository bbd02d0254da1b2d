#pragma once
// Reads and writes on a connected socket's own handle that never wait, for the loops that take
// everything a socket holds per wake-up instead of one completion per buffer. On Windows the
// socket has to be in non-blocking mode first (the owner sets it); POSIX asks per call.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace korvane::platform {

#if defined(_WIN32)
using NativeSocket = std::uintptr_t;  // SOCKET
#else
using NativeSocket = int;
#endif

// What a call gave: a count (0 is the end of the stream), or a failure with the system's code.
struct SocketIo {
  std::ptrdiff_t count = 0;
  int error = 0;  // set when count < 0
  bool failed() const { return count < 0; }
  // The socket had nothing (or no room) now, or the call was interrupted: try again later.
  bool would_block() const;
  std::string error_text() const;
};

SocketIo receive_now(NativeSocket socket, void* buffer, std::size_t size);
// Looks at what has arrived without taking it.
SocketIo peek_now(NativeSocket socket, void* buffer, std::size_t size);
// Sends what fits now; a peer that has gone is an error, never a signal.
SocketIo send_now(NativeSocket socket, const void* data, std::size_t size);

// Waits up to `timeout` for the socket to have something to read or to have hung up (count 1),
// or for room to send when `or_writable` (count 0, as when the time ran out).
SocketIo wait_readable(NativeSocket socket, bool or_writable, std::chrono::milliseconds timeout);

void close_socket(NativeSocket socket);

// Bytes written but not yet sent by the system, or -1 where the system cannot say (Windows).
long unsent_bytes(NativeSocket socket);

}  // namespace korvane::platform
