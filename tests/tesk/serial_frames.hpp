#pragma once
// The frames a board sends in the serial link's tests, and the message each test hands the link.
#include <cstdint>
#include <utility>

#include "tesk/message.hpp"

namespace serial_frames {

inline const tesk::Bytes kIdentifyFrame{0xFE, 0x00, 0x00, 0x39, 0x00, 0x39};
inline const tesk::Bytes kNwpFrame{0xFE, 0x03, 0x00, 0x59, 0x90, 0x01, 0x02, 0xAA, 0x63};
inline const tesk::Bytes kUtilFrame{0xFE, 0x01, 0x00, 0x47, 0x11, 0x81, 0xD6};

inline tesk::TESKMessage message(tesk::TESKTypes type, uint8_t subsystem, uint8_t command, tesk::Bytes data) {
  tesk::TESKMessage m;
  m.type = type;
  m.subsystem = subsystem;
  m.command = command;
  m.data = std::move(data);
  return m;
}

}  // namespace serial_frames
