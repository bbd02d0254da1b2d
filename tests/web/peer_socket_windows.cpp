// The Winsock half of peer_socket.hpp.
#include <winsock2.h>
#include <windows.h>

#include <type_traits>

#include "tests/web/peer_socket.hpp"

namespace korvane::test {

static_assert(std::is_same_v<PeerSocket, SOCKET>);

PeerSocket duplicate_socket(PeerSocket s) {
  WSAPROTOCOL_INFOW info{};
  if (::WSADuplicateSocketW(s, ::GetCurrentProcessId(), &info) != 0) return INVALID_SOCKET;
  return ::WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0, WSA_FLAG_OVERLAPPED);
}
void shutdown_socket(PeerSocket s) { ::shutdown(s, SD_BOTH); }
void close_socket(PeerSocket s) { ::closesocket(s); }
long send_some(PeerSocket s, const char* data, size_t size) { return ::send(s, data, static_cast<int>(size), 0); }
int socket_error() { return ::WSAGetLastError(); }
bool interrupted(int error) { return error == WSAEINTR; }

}  // namespace korvane::test
