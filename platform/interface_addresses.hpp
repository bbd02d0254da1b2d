#pragma once
// The addresses of this machine's network interfaces (IPv4 and IPv6), read now.
#include <vector>

#if defined(_WIN32)
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

namespace korvane::platform {

// Each address as the system gives it (sockaddr_in or sockaddr_in6 in the storage); empty when the
// system cannot list them.
std::vector<sockaddr_storage> interface_addresses();

}  // namespace korvane::platform
