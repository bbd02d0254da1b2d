#pragma once
// The test's own handle of a connection, beside the one Beast reads through.
#include <cerrno>
#include <cstddef>
#include <cstdint>

#if !defined(_WIN32)
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace korvane::test {

// The test's own handle of a connection that a reader thread reads through Beast: its sends go
// straight to the socket, and shutting it down wakes the reader.
#if defined(_WIN32)
// Winsock's SOCKET, named without the Windows headers: they stay in peer_socket_windows.cpp, so
// that the sources including this header share their batches.
using PeerSocket = std::uintptr_t;
PeerSocket duplicate_socket(PeerSocket s);
void shutdown_socket(PeerSocket s);
void close_socket(PeerSocket s);
long send_some(PeerSocket s, const char* data, size_t size);
int socket_error();
bool interrupted(int error);
#else
using PeerSocket = int;
inline PeerSocket duplicate_socket(int s) { return ::dup(s); }
inline void shutdown_socket(PeerSocket s) { ::shutdown(s, SHUT_RDWR); }
inline void close_socket(PeerSocket s) { ::close(s); }
inline long send_some(PeerSocket s, const char* data, size_t size) { return ::send(s, data, size, MSG_NOSIGNAL); }
inline int socket_error() { return errno; }
inline bool interrupted(int error) { return error == EINTR; }
#endif

}  // namespace korvane::test
