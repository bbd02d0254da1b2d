#include "platform/socket_io.hpp"

#if defined(_WIN32)
#include <winsock2.h>

#include <system_error>
#else
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace korvane::platform {

#if defined(_WIN32)

namespace {
SocketIo result(int n) {
  if (n != SOCKET_ERROR) return {n, 0};
  return {-1, ::WSAGetLastError()};
}
int clamp(std::size_t size) { return size > 0x7fffffff ? 0x7fffffff : static_cast<int>(size); }
}  // namespace

bool SocketIo::would_block() const { return failed() && (error == WSAEWOULDBLOCK || error == WSAEINTR); }

std::string SocketIo::error_text() const {
  return std::system_category().message(error) + " (Winsock error " + std::to_string(error) + ")";
}

SocketIo receive_now(NativeSocket socket, void* buffer, std::size_t size) {
  return result(::recv(static_cast<SOCKET>(socket), static_cast<char*>(buffer), clamp(size), 0));
}

SocketIo peek_now(NativeSocket socket, void* buffer, std::size_t size) {
  return result(::recv(static_cast<SOCKET>(socket), static_cast<char*>(buffer), clamp(size), MSG_PEEK));
}

SocketIo send_now(NativeSocket socket, const void* data, std::size_t size) {
  return result(::send(static_cast<SOCKET>(socket), static_cast<const char*>(data), clamp(size), 0));
}

SocketIo wait_readable(NativeSocket socket, bool or_writable, std::chrono::milliseconds timeout) {
  WSAPOLLFD p{static_cast<SOCKET>(socket), static_cast<SHORT>(POLLRDNORM | (or_writable ? POLLWRNORM : 0)), 0};
  if (::WSAPoll(&p, 1, static_cast<INT>(timeout.count())) == SOCKET_ERROR) return {-1, ::WSAGetLastError()};
  return {(p.revents & (POLLRDNORM | POLLHUP | POLLERR | POLLNVAL)) ? 1 : 0, 0};
}

void close_socket(NativeSocket socket) { ::closesocket(static_cast<SOCKET>(socket)); }

long unsent_bytes(NativeSocket) { return -1; }

#else

namespace {
SocketIo result(ssize_t n) {
  if (n >= 0) return {n, 0};
  return {-1, errno};
}
}  // namespace

bool SocketIo::would_block() const {
  return failed() && (error == EAGAIN || error == EWOULDBLOCK || error == EINTR);
}

std::string SocketIo::error_text() const { return std::strerror(error); }

SocketIo receive_now(NativeSocket socket, void* buffer, std::size_t size) {
  return result(::recv(socket, buffer, size, MSG_DONTWAIT));
}

SocketIo peek_now(NativeSocket socket, void* buffer, std::size_t size) {
  return result(::recv(socket, buffer, size, MSG_PEEK | MSG_DONTWAIT));
}

SocketIo send_now(NativeSocket socket, const void* data, std::size_t size) {
  return result(::send(socket, data, size, MSG_DONTWAIT | MSG_NOSIGNAL));
}

SocketIo wait_readable(NativeSocket socket, bool or_writable, std::chrono::milliseconds timeout) {
  pollfd p{socket, static_cast<short>(POLLIN | (or_writable ? POLLOUT : 0)), 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) < 0) return {-1, errno};
  return {(p.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) ? 1 : 0, 0};
}

void close_socket(NativeSocket socket) { ::close(socket); }

long unsent_bytes(NativeSocket socket) {
  int bytes = 0;
  if (::ioctl(socket, TIOCOUTQ, &bytes) != 0) return -1;
  return bytes;
}

#endif

}  // namespace korvane::platform
