#include "platform/interface_addresses.hpp"

#if defined(_WIN32)
#include <iphlpapi.h>
#include <ws2tcpip.h>
#else
#include <ifaddrs.h>
#include <netinet/in.h>
#endif

#include <cstring>

namespace korvane::platform {

namespace {
void add(std::vector<sockaddr_storage>& out, const sockaddr* address) {
  if (!address || (address->sa_family != AF_INET && address->sa_family != AF_INET6)) return;
  sockaddr_storage entry{};
  std::memcpy(&entry, address, address->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
  out.push_back(entry);
}
}  // namespace

#if defined(_WIN32)

std::vector<sockaddr_storage> interface_addresses() {
  std::vector<sockaddr_storage> out;
  // The size the system asks for may grow between the two calls when an adapter comes up.
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 3 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    rc = ::GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (rc != NO_ERROR) return out;
  for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter; adapter = adapter->Next)
    for (auto* unicast = adapter->FirstUnicastAddress; unicast; unicast = unicast->Next)
      add(out, unicast->Address.lpSockaddr);
  return out;
}

#else

std::vector<sockaddr_storage> interface_addresses() {
  std::vector<sockaddr_storage> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (auto* i = list; i; i = i->ifa_next) add(out, i->ifa_addr);
  ::freeifaddrs(list);
  return out;
}

#endif

}  // namespace korvane::platform
