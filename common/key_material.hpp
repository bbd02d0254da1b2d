#pragma once
// The one rule for the keys of a paired link in log lines. A board's pairing feature carries bond
// keys and out-of-band values in two requests (write bond, set remote OOB data) and two events
// (read bond, local OOB data), all RTLS NWP messages. Log lines show such a message with its key
// bytes masked, in every form it is printed: frame bytes, message text, JSON record or JSON text.
// Callers and WebSocket clients still get the messages whole; only log lines are masked.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/json_text.hpp"

namespace korvane {

inline constexpr uint8_t kKeyRtlsSubsystem = 25;
inline constexpr uint8_t kKeyNwpCommand = 144;
// What a masked byte is shown as.
inline constexpr std::string_view kMaskedByte = "**";

// How many leading payload bytes of a message may be shown when it carries keys: 4 for the
// key-carrying pairing requests (03 02 … write bond, 03 04 … set remote OOB data: specifier, command
// and length), 2 for the key-carrying events (type 145 or 147, little-endian); absent for every
// other message, which is shown whole. The frame type plays no part, so a response or request
// form of the same bytes is masked too.
std::optional<size_t> key_payload_prefix(uint8_t subsystem, uint8_t command, std::span<const uint8_t> data);

// `bytes` as "AA:BB" text with every byte from index `keep` on shown as "**".
std::string masked_hex(std::span<const uint8_t> bytes, size_t keep);
void append_masked_hex(std::string& out, std::span<const uint8_t> bytes, size_t keep);

// A decoded payload record of an RTLS NWP message, masked in place: a key event's record
// ({"event_type", "data"}), a key request's record ({"appSpecifier", "cmd", "len", "data"}) and a
// key request in the asynchronous JSON form ({"event_type": 515 or 1027, "data"}) lose "data"; an undecoded record ({"raw_payload": "91:00:…"}) keeps its prefix and masks the rest.
// True when it changed something.
bool mask_key_payload(ordered_json& payload);

// A message map ({"type", "subsystem", "command", "payload", …}), a node message
// ({"identifier", "message": {…}, …}) or a request as WebSocket clients send it, masked in place
// when it is an RTLS NWP message (subsystem "RTLS" or 25, command "NWP" or 144) carrying keys.
bool mask_key_message(ordered_json& message);

// A JSON text as it crosses a WebSocket, ready for a log line: unchanged unless it is a message
// that carries keys, which comes back re-written with them masked. Texts that cannot carry keys
// are recognised without parsing, so this is cheap on a stream's hot path.
std::string masked_json_text(std::string_view text);

}  // namespace korvane
