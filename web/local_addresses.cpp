#include "web/local_addresses.hpp"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>

#include "platform/interface_addresses.hpp"

namespace korvane::web {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string text_of(const in_addr& a) {
  char buffer[INET_ADDRSTRLEN];
  return ::inet_ntop(AF_INET, &a, buffer, sizeof buffer) ? std::string(buffer) : std::string();
}

std::string text_of(const in6_addr& a) {
  if (IN6_IS_ADDR_V4MAPPED(&a)) {
    in_addr v4{};
    std::memcpy(&v4, a.s6_addr + 12, sizeof v4);
    return text_of(v4);
  }
  char buffer[INET6_ADDRSTRLEN];
  return ::inet_ntop(AF_INET6, &a, buffer, sizeof buffer) ? std::string(buffer) : std::string();
}

}  // namespace

std::string canonical_host(std::string_view host) {
  std::string h = lower(host);
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return text_of(v4);
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) return text_of(v6);
  return h;
}

bool is_wildcard_address(std::string_view host) {
  std::string h = canonical_host(host);
  return h == "0.0.0.0" || h == "::";
}

LocalAddresses read_local_addresses() {
  LocalAddresses out;
  for (const auto& address : korvane::platform::interface_addresses()) {
    std::string text = address.ss_family == AF_INET
                           ? text_of(reinterpret_cast<const sockaddr_in*>(&address)->sin_addr)
                           : text_of(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr);
    if (!text.empty() && std::find(out.addresses.begin(), out.addresses.end(), text) == out.addresses.end())
      out.addresses.push_back(std::move(text));
  }
  // Host names are at most 255 bytes on every system (POSIX's HOST_NAME_MAX on Linux is 64).
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) == 0) out.host_name = lower(name);
  return out;
}

}  // namespace korvane::web
