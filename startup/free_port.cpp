#include "startup/free_port.hpp"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "common/logging.hpp"
#include "platform/tcp_bind.hpp"

namespace korvane {

bool is_port_in_use(int port, PortSearchNotes notes) {
  const std::error_code err = platform::try_tcp_bind(std::string(SERVER_IP), port);
  if (!err) return false;
  if (err == std::errc::address_in_use) {
    if (notes == PortSearchNotes::main_program) log::root()->debug("Port {} is already in use", port);
    else if (notes == PortSearchNotes::console) std::printf("Port %d is already in use\n", port);
    else log::root()->info("Port {} is already in use", port);
  } else if (notes == PortSearchNotes::main_program) {
    log::root()->debug("{}", err.message());
  } else if (notes == PortSearchNotes::console) {
    std::printf("%s\n", err.message().c_str());
  }
  if (notes == PortSearchNotes::console) std::fflush(stdout);
  return true;
}

std::pair<std::string, int> get_free_port(std::string address, int start, PortSearchNotes notes) {
  if (start < 1 || start > 65535) throw std::invalid_argument("Port " + std::to_string(start) + " is outside 1 to 65535");
  for (int port = start; port <= 65535; ++port)
    if (!is_port_in_use(port, notes)) return {std::move(address), port};
  throw std::runtime_error("No free port from " + std::to_string(start) + " up to 65535");
}

std::pair<std::string, int> get_free_port(std::string address, std::string_view start, PortSearchNotes notes) {
  int port = 0;
  auto [end, ec] = std::from_chars(start.data(), start.data() + start.size(), port);
  if (start.empty() || ec != std::errc() || end != start.data() + start.size())
    throw std::invalid_argument("Port is not a whole number: '" + std::string(start) + "'");
  return get_free_port(std::move(address), port, notes);
}

}  // namespace korvane
