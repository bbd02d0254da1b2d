#pragma once
// The message registry: typed definitions (frame type, originator, command, payload layout)
// grouped per subsystem, used to decode received payloads, to build requests from values, and
// to build requests from the JSON request form.
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "tesk/layout.hpp"
#include "tesk/lorimrequest_mixins.hpp"
#include "tesk/message.hpp"

namespace tesk {

// Positional values (given to the layout's fields in field order) and named values.
struct Values {
  std::vector<ordered_json> positional;
  ordered_json named = ordered_json::object();

  Values() = default;
  Values(std::initializer_list<ordered_json> pos) : positional(pos) {}
  static Values by_name(ordered_json named) {
    Values v;
    v.named = std::move(named);
    return v;
  }
};

struct LorimRequest {
  std::string name;
  TESKTypes type;
  LorimOriginator originator;
  uint8_t command;
  std::string_view command_name;
  uint8_t subsystem = 0;  // stamped by the subsystem definition that holds it
  std::optional<Layout> layout;

  TESKHeader header() const { return {static_cast<uint8_t>(type), subsystem, command}; }
  int priority() const { return type == TESKTypes::AsyncReq ? 2 : 1; }

  // The typed payload record; logs "Unexpected payload received for message ..." when the
  // payload ends before the layout does, and gives an empty record for any decoding failure.
  ordered_json parse(std::span<const uint8_t> payload) const;
  // Appends the JSON text of that record without building it (the same log line on a short payload).
  void render_json(std::span<const uint8_t> payload, std::string& out) const;
  // Builds the request; throws BuildError for a missing or misfit value.
  QMessage build(const Values& values) const;
  // The record of every field name → value that `build` would encode.
  ordered_json merge_values(const Values& values) const;
};

// Declares a definition with its kind and originator markers.
template <typename Kind, typename From>
LorimRequest define(std::string name, const EnumTable& commands, std::string_view command,
                    std::optional<Layout> layout = std::nullopt) {
  auto value = commands.value_of(command);
  if (!value) throw std::logic_error("unknown command " + std::string(command));
  return LorimRequest{std::move(name), Kind::type, From::originator, static_cast<uint8_t>(*value),
                      *commands.name_of(*value), 0, std::move(layout)};
}

// One subsystem's definitions, fixed after construction; safe to use from any thread.
class SubsystemDefinition {
 public:
  SubsystemDefinition(std::string_view name, uint8_t number, const EnumTable& commands,
                      std::vector<LorimRequest> definitions);

  std::string_view name() const { return name_; }
  uint8_t type() const { return number_; }
  const EnumTable& commands() const { return *commands_; }

  // Every definition, sorted by name in code-point order.
  const std::vector<LorimRequest>& responses() const { return definitions_; }
  const LorimRequest* find(std::string_view definition_name) const;
  // The typed payload record of a received message (fallback: {"raw_payload": hex}).
  ordered_json parse(const TESKMessage& message) const;
  // The same for a message from either side: `Ap` reads it by the host's request definitions, as a
  // capture's sent frames are read.
  ordered_json parse_from(const TESKMessage& message, LorimOriginator from) const;
  // The definition a message of that signature from that side is read by; null for none.
  const LorimRequest* definition_for(TESKHeader header, LorimOriginator from) const;
  // Appends the JSON text of `parse(message)`, rendered straight from the payload bytes.
  void render_payload(const TESKMessage& message, std::string& out) const;
  // The request message made by `from_map` → what to send, or the look-up error.
  std::variant<QMessage, TESKError> build_from_json(TESKMessage& message) const;

 private:
  std::string_view name_;
  uint8_t number_;
  const EnumTable* commands_;
  std::vector<LorimRequest> definitions_;
  std::unordered_map<uint32_t, const LorimRequest*> received_;  // Nwp definitions by signature
  std::unordered_map<uint32_t, const LorimRequest*> sent_;      // Ap definitions by signature
  std::vector<std::pair<TESKHeader, const LorimRequest*>> json_entries_;  // registry order, last one wins
  Layout default_parse_;
};

// A subsystem object: its definitions plus the sender its convenience operations hand requests to.
template <typename Result>
class LorimSubSystem {
 public:
  using Sender = std::function<Result(QMessage)>;

  LorimSubSystem(const SubsystemDefinition& definition, Sender sender)
      : definition_(&definition), sender_(std::move(sender)) {}

  const SubsystemDefinition& definition() const { return *definition_; }
  const std::vector<LorimRequest>& responses() const { return definition_->responses(); }
  ordered_json parse(const TESKMessage& m) const { return definition_->parse(m); }
  std::variant<QMessage, TESKError> build_from_json(TESKMessage& m) const { return definition_->build_from_json(m); }

  // The convenience operation bound to definition `name`: build it, hand it to the sender.
  Result call(std::string_view name, const Values& values) const {
    const LorimRequest* def = definition_->find(name);
    if (!def) throw std::logic_error("no definition " + std::string(name));
    return sender_(def->build(values));
  }

 private:
  const SubsystemDefinition* definition_;
  Sender sender_;
};

}  // namespace tesk
