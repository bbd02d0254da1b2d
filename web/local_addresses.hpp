#pragma once
// The machine's own addresses and name: where a server bound to a wildcard address can be reached,
// and so which Host headers name this machine rather than someone else's.
#include <string>
#include <string_view>
#include <vector>

namespace korvane::web {

struct LocalAddresses {
  std::vector<std::string> addresses;  // every interface address in `canonical_host` form
  std::string host_name;               // lower case; empty when the system has none
};

// Read now, so an address from a new DHCP lease shows up on the next call.
LocalAddresses read_local_addresses();

// 0.0.0.0, ::, [::] or another spelling of an unspecified address.
bool is_wildcard_address(std::string_view host);

// An IP address (IPv6 with or without brackets) as inet_ntop writes it, an IPv4-mapped IPv6
// address as its IPv4 form; any other text lower-cased. Two spellings of one address compare equal.
std::string canonical_host(std::string_view host);

}  // namespace korvane::web
