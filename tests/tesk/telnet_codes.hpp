#pragma once
// Telnet command and option codes as the tests write them on the wire, one copy for every test of
// the RFC 2217 link.
#include <cstdint>

namespace telnet_codes {

inline constexpr uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, GA = 249, NOP = 241,
                         DM = 242, SE = 240;
inline constexpr uint8_t BINARY = 0, ECHO_ = 1, SGA = 3, COMPORT = 44;

}  // namespace telnet_codes
