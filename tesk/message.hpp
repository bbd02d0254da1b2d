#pragma once
// The records the frame link passes around: one frame as a message, its signature, the error
// record sent to WebSocket clients, and the priority-queue element.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/blocking_queue.hpp"
#include "common/json_text.hpp"
#include "tesk/bytes.hpp"
#include "tesk/enum_table.hpp"

namespace tesk {

using korvane::ordered_json;

enum class TESKTypes : uint8_t { SyncReq = 1, AsyncReq = 2, SyncRsp = 3 };
enum class LorimOriginator : uint8_t { Ap = 1, Nwp = 2, Any = 3 };
enum class LorimSubSystems : uint8_t { MURA = 21, CM = 23, RTLS = 25, UTIL = 7 };

const EnumTable& teskTypesTable();
const EnumTable& lorimOriginatorTable();
const EnumTable& lorimSubSystemsTable();

std::string_view type_name(TESKTypes t);
std::string_view originator_name(LorimOriginator o);

struct TESKHeader {
  uint8_t type = 0;
  uint8_t subsystem = 0;
  uint8_t command = 0;

  bool operator==(const TESKHeader&) const = default;
  uint32_t key() const { return (uint32_t(type) << 16) | (uint32_t(subsystem) << 8) | command; }
};

struct TESKHeaderHash {
  size_t operator()(const TESKHeader& h) const { return h.key(); }
};

struct TESKError {
  std::string module;
  std::string message;

  ordered_json as_json() const { return ordered_json{{"module", module}, {"message", message}}; }
};

// One frame as decoded by `TESKParser::parse`.
struct Frame {
  uint8_t sof = 0xFE;
  uint16_t length = 0;
  TESKTypes type{};
  uint8_t subsystem = 0;
  std::string_view subsystem_name;  // empty when the subsystem map does not know it
  uint8_t command = 0;
  std::string_view command_name;    // empty when the command enumeration does not know it
  Bytes data;
  uint8_t fcs = 0;
};

struct TESKMessage {
  LorimOriginator originator = LorimOriginator::Ap;
  TESKTypes type = TESKTypes::SyncReq;
  uint8_t subsystem = 0;
  std::string_view subsystem_name;  // names point into static enumeration tables
  uint8_t command = 0;
  std::string_view command_name;
  // A request made from JSON carries its command as received until the registry resolves it.
  std::optional<ordered_json> requested_command;
  Bytes data;
  std::optional<ordered_json> payload;
  std::optional<ordered_json> json_fields;
  std::string node_identifier;
  std::string node_name;
  // The log-line form (text()) when the serial link has already written it for this message, so
  // the node's line about the same message reuses it rather than rendering it again.
  std::string logged_text;

  static TESKMessage from_frame(Frame frame, LorimOriginator originator);
  // The JSON request form: keys "type", "subsystem", "command", "payload".
  static std::variant<TESKMessage, TESKError> from_map(const ordered_json& map);
  // Text nested deeper than kMaxRequestDepth is refused with a TESKError.
  static std::variant<TESKMessage, TESKError> from_json(std::string_view text);
  static constexpr size_t kMaxRequestDepth = 64;

  TESKHeader header() const { return {static_cast<uint8_t>(type), subsystem, command}; }
  ordered_json to_map() const;           // the five-key map form
  std::string as_json() const;           // its JSON text
  void append_json(std::string& out) const;
  // The text append_json writes before the payload's, for a caller that renders the payload
  // itself and closes the object with '}'.
  void append_json_head(std::string& out) const;
  std::string text() const;              // the log-line form, key material masked
};

using QMessage = korvane::QItem<TESKMessage>;

// Renders what the JSON writer has no rule for: a message as its map form.
inline ordered_json to_serializable(const TESKMessage& m) { return m.to_map(); }

}  // namespace tesk
