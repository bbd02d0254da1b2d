#include "startup/free_port.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "common/logging.hpp"

namespace korvane {

bool is_port_in_use(int port, PortSearchNotes notes) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (notes == PortSearchNotes::main_program) log::root()->debug("{}", std::strerror(errno));
    if (notes == PortSearchNotes::console) std::printf("%s\n", std::strerror(errno));
    return true;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, std::string(SERVER_IP).c_str(), &addr.sin_addr);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int err = errno;
  ::close(fd);
  if (rc == 0) return false;
  if (err == EADDRINUSE) {
    if (notes == PortSearchNotes::main_program) log::root()->debug("Port {} is already in use", port);
    else if (notes == PortSearchNotes::console) std::printf("Port %d is already in use\n", port);
    else log::root()->info("Port {} is already in use", port);
  } else if (notes == PortSearchNotes::main_program) {
    log::root()->debug("{}", std::strerror(err));
  } else if (notes == PortSearchNotes::console) {
    std::printf("%s\n", std::strerror(err));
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
