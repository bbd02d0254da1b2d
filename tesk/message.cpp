#include "tesk/message.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/key_material.hpp"
#include "common/logging.hpp"

namespace tesk {

using namespace std::string_view_literals;  // literals appended with their length known: no strlen

const EnumTable& teskTypesTable() {
  static const EnumTable t("TESKTypes", {{"SyncReq", 1}, {"AsyncReq", 2}, {"SyncRsp", 3}});
  return t;
}
const EnumTable& lorimOriginatorTable() {
  static const EnumTable t("LorimOriginator", {{"Ap", 1}, {"Nwp", 2}, {"Any", 3}});
  return t;
}
const EnumTable& lorimSubSystemsTable() {
  static const EnumTable t("LorimSubSystems", {{"MURA", 21}, {"CM", 23}, {"RTLS", 25}, {"UTIL", 7}});
  return t;
}

std::string_view type_name(TESKTypes t) {
  switch (t) {
    case TESKTypes::SyncReq: return "SyncReq";
    case TESKTypes::AsyncReq: return "AsyncReq";
    case TESKTypes::SyncRsp: return "SyncRsp";
  }
  return "?";
}

std::string_view originator_name(LorimOriginator o) {
  switch (o) {
    case LorimOriginator::Ap: return "Ap";
    case LorimOriginator::Nwp: return "Nwp";
    case LorimOriginator::Any: return "Any";
  }
  return "?";
}

TESKMessage TESKMessage::from_frame(Frame frame, LorimOriginator originator) {
  TESKMessage m;
  m.originator = originator;
  m.type = frame.type;
  m.subsystem = frame.subsystem;
  m.subsystem_name = frame.subsystem_name;
  m.command = frame.command;
  m.command_name = frame.command_name;
  m.data = std::move(frame.data);
  return m;
}

namespace {

std::string value_text(const ordered_json& v) {
  return v.is_string() ? v.get<std::string>() : korvane::json_text(v);
}

}  // namespace

std::variant<TESKMessage, TESKError> TESKMessage::from_map(const ordered_json& map) {
  static constexpr std::string_view kModule = "tesk.teskparser";
  if (!map.is_object()) return TESKError{std::string(kModule), "A request must be a JSON object"};
  for (const char* key : {"type", "subsystem", "command", "payload"}) {
    if (!map.contains(key))
      return TESKError{std::string(kModule), fmt::format("The request lacks the key \"{}\"", key)};
  }
  const auto& type = map["type"];
  std::optional<int64_t> type_value;
  if (type.is_string()) type_value = teskTypesTable().value_of(type.get_ref<const std::string&>());
  if (!type_value) {
    auto text = fmt::format("Could not find request type {} in available types {{{}}}", value_text(type),
                            teskTypesTable().repr_list());
    korvane::log::root()->error(text);
    return TESKError{std::string(kModule), text};
  }
  const auto& subsystem = map["subsystem"];
  std::optional<int64_t> subsystem_value;
  if (subsystem.is_string()) subsystem_value = lorimSubSystemsTable().value_of(subsystem.get_ref<const std::string&>());
  if (!subsystem_value) {
    auto text = fmt::format("Could not find subsystem {} in available {{{}}}", value_text(subsystem),
                            lorimSubSystemsTable().repr_list());
    korvane::log::root()->error(text);
    return TESKError{std::string(kModule), text};
  }
  TESKMessage m;
  m.originator = LorimOriginator::Ap;
  m.type = static_cast<TESKTypes>(*type_value);
  m.subsystem = static_cast<uint8_t>(*subsystem_value);
  m.subsystem_name = *lorimSubSystemsTable().name_of(*subsystem_value);
  m.requested_command = map["command"];
  m.json_fields = map["payload"];
  return m;
}


std::variant<TESKMessage, TESKError> TESKMessage::from_json(std::string_view text) {
  if (korvane::json_nesting_depth(text) > kMaxRequestDepth)
    return TESKError{"tesk.teskparser", fmt::format("The request nests deeper than {} levels", kMaxRequestDepth)};
  auto parsed = ordered_json::parse(text, nullptr, false);
  if (parsed.is_discarded()) return TESKError{"tesk.teskparser", "The request is not valid JSON"};
  return from_map(parsed);
}

ordered_json TESKMessage::to_map() const {
  ordered_json out = ordered_json::object();
  out["originator"] = originator_name(originator);
  out["type"] = type_name(type);
  if (!subsystem_name.empty()) out["subsystem"] = subsystem_name;
  else out["subsystem"] = subsystem;
  if (!command_name.empty()) out["command"] = command_name;
  else if (requested_command) out["command"] = *requested_command;
  else out["command"] = command;
  out["payload"] = payload ? *payload : ordered_json(nullptr);
  return out;
}

void TESKMessage::append_json(std::string& out) const {
  append_json_head(out);
  if (payload) korvane::append_json_text(out, *payload);
  else out += "null"sv;
  out += '}';
}

void TESKMessage::append_json_head(std::string& out) const {
  out += "{\"originator\": \""sv;
  out += originator_name(originator);
  out += "\", \"type\": \""sv;
  out += type_name(type);
  out += "\", \"subsystem\": "sv;
  if (!subsystem_name.empty()) korvane::append_json_string(out, subsystem_name);
  else out += std::to_string(subsystem);
  out += ", \"command\": "sv;
  if (!command_name.empty()) korvane::append_json_string(out, command_name);
  else if (requested_command) korvane::append_json_text(out, *requested_command);
  else out += std::to_string(command);
  out += ", \"payload\": "sv;
}

std::string TESKMessage::as_json() const {
  std::string out;
  append_json(out);
  return out;
}

std::string TESKMessage::text() const {
  std::string out = "TESKMessage(originator=";
  out += originator_name(originator);
  out += " type="sv;
  out += type_name(type);
  out += ", subsystem="sv;
  if (!subsystem_name.empty()) out += subsystem_name;
  else out += std::to_string(subsystem);
  out += ", command="sv;
  if (!command_name.empty()) out += command_name;
  else if (requested_command) out += value_text(*requested_command);
  else out += std::to_string(command);
  out += ", data="sv;
  // The log-line form: the keys of a paired link never reach a log line.
  if (auto keep = korvane::key_payload_prefix(subsystem, command, data)) korvane::append_masked_hex(out, data, *keep);
  else append_nice_bytes(out, data);
  out += ')';
  return out;
}

}  // namespace tesk
