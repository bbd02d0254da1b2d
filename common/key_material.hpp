#pragma once
// Key material of a paired link in log lines. Every form a message is logged in masks it the same
// way: frame bytes, message text, JSON record and JSON text. A message that carries keys shows the
// first bytes of its payload (as many as the rule says) and every later byte as "**"; in JSON, each
// value that stands for payload bytes ("data", "raw_payload") becomes hex text of that form, such
// as "03:02:**:**", so a valid JSON text stays valid. Callers and WebSocket clients still get the
// messages whole; only log lines are masked.
//
// Which messages carry keys is the pairing feature's knowledge (ble_device/wire/key_rule.hpp): a
// program installs that rule at start, and the layers below the feature, which log the frames and
// messages, mask by it. Until it is installed nothing is masked.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/json_text.hpp"

namespace korvane {

// A payload that carries keys, known by its first two bytes; `shown` of its bytes stay visible.
struct KeyPrefix {
  uint8_t first = 0;
  uint8_t second = 0;
  size_t shown = 0;
};

struct KeyRule {
  // The subsystem and command that tunnel the key-carrying messages, by number and by name.
  uint8_t subsystem = 0;
  std::string_view subsystem_name;
  uint8_t command = 0;
  std::string_view command_name;
  // Their payloads that carry keys.
  std::span<const KeyPrefix> prefixes;
};

// Keeps `rule`, which lives as long as the program; later calls replace it.
void install_key_rule(const KeyRule& rule);
const KeyRule* installed_key_rule();

// What a masked byte is shown as.
inline constexpr std::string_view kMaskedByte = "**";

// How many leading payload bytes of a message may be shown when it carries keys; absent for
// every other message, which is shown whole. The frame type plays no part, so a response or
// request form of the same bytes is masked too.
std::optional<size_t> key_payload_prefix(uint8_t subsystem, uint8_t command, std::span<const uint8_t> data);

// `bytes` as "AA:BB" text with every byte from index `keep` on shown as "**".
std::string masked_hex(std::span<const uint8_t> bytes, size_t keep);
void append_masked_hex(std::string& out, std::span<const uint8_t> bytes, size_t keep);

// The decoded payload record of a message that carries keys, of whose bytes `shown` may be
// seen, masked in place. The record tells by its leading fields where its bytes lie: "event_type"
// holds the first two, "appSpecifier", "cmd" and "len" the first four, and "data" the rest (an
// undecoded "raw_payload" holds them all). A leading field that lies within the shown bytes
// stays; the byte values become masked hex text; any other member becomes "**".
void mask_key_payload(ordered_json& payload, size_t shown);

// A message map ({"type", "subsystem", "command", "payload", …}), a node message
// ({"identifier", "message": {…}, …}) or a request as WebSocket clients send it, masked in place
// when it carries keys: its subsystem and command (by name or number) are the rule's, and its
// payload's leading fields hold the first bytes of a key-carrying payload. True when it did.
bool mask_key_message(ordered_json& message);

// A JSON text as it crosses a WebSocket, for a log line. A text that may carry keys is appended as
// a JSON reader sees it (the last of duplicate keys counting), written anew with the keys masked;
// any other text is appended unchanged. Texts that cannot carry keys are told without parsing, so
// this is cheap on a stream's hot path.
void append_masked_json_text(std::string& out, std::string_view text);
std::string masked_json_text(std::string_view text);

}  // namespace korvane
