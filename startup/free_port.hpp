#pragma once
// Free-port search: test-bind upward from a start port. Nothing is reserved, so a port found free
// can still be taken before the caller binds it.
#include <string>
#include <string_view>
#include <utility>

#include "startup/korvane_config.hpp"

namespace korvane {

// The main program notes every failed bind at DEBUG; the proxy program notes a port in use at
// INFO and other bind failures not at all; the car-access board streams print every failed bind
// on the console.
enum class PortSearchNotes { main_program, proxy, console };

// Test-binds 127.0.0.1:port without address reuse.
bool is_port_in_use(int port, PortSearchNotes notes = PortSearchNotes::main_program);

// (address as given, first free port from `start` upward). Throws std::invalid_argument for a
// start port outside 1..65535 and std::runtime_error when no port up to 65535 is free.
std::pair<std::string, int> get_free_port(std::string address = std::string(SERVER_IP), int start = SERVER_PORT,
                                          PortSearchNotes notes = PortSearchNotes::main_program);
// The same with the start port as text ("8000"); throws std::invalid_argument unless it is a
// whole number.
std::pair<std::string, int> get_free_port(std::string address, std::string_view start,
                                          PortSearchNotes notes = PortSearchNotes::main_program);

}  // namespace korvane
