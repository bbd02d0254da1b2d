#pragma once
// A message tagged with the identifier of the node it came from or is meant for; its JSON form is
// what WebSocket clients receive.
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <variant>

#include "tesk/message.hpp"

namespace rtls {

using tesk::QMessage;
using tesk::TESKError;
using tesk::TESKMessage;
using tesk::ordered_json;

struct NodeMessage {
  std::optional<std::string> identifier;
  // A prioritised message (received or ready to send); a request decoded from JSON before it is
  // encoded; or the error that took its place.
  std::variant<QMessage, TESKMessage, TESKError> message;

  // Records compare by identifier alone; an absent identifier sorts first.
  bool operator<(const NodeMessage& o) const { return identifier < o.identifier; }

  // {"identifier": ..., "message": {...}} in the system's JSON text form.
  std::string as_json() const;
  void append_json(std::string& out) const;
  std::string text() const;
  ordered_json to_map() const;

  // (identifier, priority, message); absent priority and message for a record that holds no
  // prioritised message.
  std::tuple<std::optional<std::string>, std::optional<int>, const TESKMessage*> as_tuple() const;

  const QMessage* prioritised() const { return std::get_if<QMessage>(&message); }

  // Parses {"identifier": ..., "message": {...}}; the message is made by the from-map rule, or
  // holds its TESKError. Throws std::invalid_argument for text that is not a JSON object.
  static NodeMessage from_json(std::string_view text);
  static NodeMessage from_map(const ordered_json& map);
};

// Manager subscribers share one immutable record per message instead of a copy each.
using NodeMessagePtr = std::shared_ptr<const NodeMessage>;

inline ordered_json to_serializable(const NodeMessage& m) { return m.to_map(); }

// The board stream's text of a message: the record's JSON text with "node_comport" added before
// the closing brace. The port name is escaped, so a name such as \\.\COM10 keeps the text valid
// JSON.
void append_stream_text(std::string& out, const NodeMessage& m, std::string_view comport);
// The same for a received message of node `identifier` whose payload text `append_payload`
// appends (a record it has, or one rendered straight from its bytes).
template <typename AppendPayload>
void append_stream_text(std::string& out, const std::optional<std::string>& identifier, const TESKMessage& m,
                        std::string_view comport, AppendPayload&& append_payload) {
  using namespace std::string_view_literals;  // literals of known length: no strlen per append
  out += "{\"identifier\": "sv;
  if (identifier) korvane::append_json_string(out, *identifier);
  else out += "null"sv;
  out += ", \"message\": "sv;
  m.append_json_head(out);
  append_payload(out);
  out += "}, \"node_comport\": "sv;
  korvane::append_json_string(out, comport);
  out += " }"sv;
}

}  // namespace rtls
