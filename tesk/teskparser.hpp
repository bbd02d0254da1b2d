#pragma once
// TESK frame layout: FE | length (u16 LE, payload only) | cmd0 (type<<5 | subsystem) | cmd1 | payload | fcs,
// fcs = XOR of the length bytes, cmd0, cmd1 and the payload. The parser is a pure state machine:
// it holds no state that changes after construction and does no I/O.
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <utility>

#include "tesk/message.hpp"

namespace tesk {

class FrameError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Subsystem number → that subsystem's command enumeration.
using SubsystemMap = std::map<uint8_t, const EnumTable*>;

class TESKParser {
 public:
  static constexpr uint8_t kSof = 0xFE;
  static constexpr size_t kDefaultMaxPktLen = 4096;

  explicit TESKParser(SubsystemMap subsystems, const EnumTable* types = &teskTypesTable(),
                      size_t max_pkt_len = kDefaultMaxPktLen, bool only_known_subsys = true);

  static uint8_t fcs(std::span<const uint8_t> covered);
  // The frame's bytes; throws FrameError for a type, subsystem or payload that cannot be framed.
  static Bytes build(uint8_t type, uint8_t subsystem, uint8_t command, std::span<const uint8_t> data);
  static void build_into(Bytes& out, uint8_t type, uint8_t subsystem, uint8_t command, std::span<const uint8_t> data);

  // The frame at the start of `bytes`; throws FrameError (start byte, too few bytes, checksum).
  Frame parse(std::span<const uint8_t> bytes) const;

  struct Cut {
    std::optional<TESKMessage> message;
    size_t consumed = 0;  // bytes of the input that are used up (noise and the returned frame)
    size_t noise = 0;     // of them, bytes skipped where a start byte was expected
  };
  // One step of cutting: at most one message; the unconsumed rest is input[consumed..]. Skipped
  // noise is counted and, unless the caller summarises it itself (`warn_each_noise_byte` false,
  // as the serial node does for a noisy line), logged once per byte.
  Cut cut(std::span<const uint8_t> input, bool warn_each_noise_byte = true) const;

  // Where `cut` would find its frame, by the same rule, without decoding or logging: the bytes
  // before `start` are skipped; a frame of `length` bytes starts there when `length` is not 0;
  // otherwise input[start..] is the beginning of a frame that needs more bytes (or nothing).
  struct Found {
    size_t start = 0;
    size_t length = 0;
    size_t noise = 0;  // bytes skipped where a start byte was expected
  };
  Found scan(std::span<const uint8_t> input) const;
  // Whether a start byte and the four header bytes after it could begin an accepted frame: a
  // frame type, a known subsystem (when only those count) and a length within `max_pkt_len`.
  bool plausible_header(std::span<const uint8_t> header) const;
  // The same step in the (message, unconsumed bytes) form.
  std::pair<std::optional<TESKMessage>, Bytes> parse_stream(std::span<const uint8_t> input) const;

  size_t max_pkt_len() const { return max_pkt_len_; }
  bool only_known_subsys() const { return only_known_subsys_; }

 private:
  // Decodes a frame whose header and checksum are already checked.
  Frame decode_checked(std::span<const uint8_t> bytes) const;
  template <bool kLog>
  Found scan_frame(std::span<const uint8_t> input, bool warn_each_noise_byte) const;

  SubsystemMap subsystems_;
  const EnumTable* types_;
  size_t max_pkt_len_;
  bool only_known_subsys_;
};

}  // namespace tesk
