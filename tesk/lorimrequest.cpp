#include "tesk/lorimrequest.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/logging.hpp"

namespace tesk {

namespace {

void strip_hidden(ordered_json& v) {
  if (v.is_object()) {
    auto& obj = v.get_ref<ordered_json::object_t&>();
    for (auto it = obj.begin(); it != obj.end();) {
      if (!it->first.empty() && it->first[0] == '_') it = obj.erase(it);
      else {
        strip_hidden(it->second);
        ++it;
      }
    }
  } else if (v.is_array()) {
    for (auto& e : v) strip_hidden(e);
  }
}

}  // namespace

ordered_json LorimRequest::parse(std::span<const uint8_t> payload) const {
  if (!layout) return ordered_json::object();
  DecodeResult r = layout->decode(payload);
  if (r.status == DecodeStatus::Short)
    korvane::log::root()->error("Unexpected payload received for message {}: {}.", name, r.why);
  return std::move(r.record);
}

void LorimRequest::render_json(std::span<const uint8_t> payload, std::string& out) const {
  if (!layout) {
    out += "{}";
    return;
  }
  std::string why;
  const DecodeStatus st = layout->render_json(payload, out, why, true);
  if (st == DecodeStatus::Short)
    korvane::log::root()->error("Unexpected payload received for message {}: {}.", name, why);
  if (st != DecodeStatus::Ok) out += "{}";
}

ordered_json LorimRequest::merge_values(const Values& values) const {
  ordered_json merged = ordered_json::object();
  if (!layout) return merged;
  const auto& fs = layout->fields();
  for (size_t i = 0; i < values.positional.size() && i < fs.size(); ++i) merged[fs[i].name] = values.positional[i];
  if (values.named.is_object()) {
    for (auto it = values.named.begin(); it != values.named.end(); ++it) {
      for (const auto& f : fs)
        if (f.name == it.key()) merged[f.name] = it.value();
    }
  } else if (!values.named.is_null()) {
    throw BuildError("named values must be a record");
  }
  return merged;
}

QMessage LorimRequest::build(const Values& values) const {
  TESKMessage m;
  m.originator = LorimOriginator::Ap;
  m.type = type;
  m.subsystem = subsystem;
  m.command = command;
  m.command_name = command_name;
  if (layout) {
    m.data = layout->encode(merge_values(values));
    m.payload = layout->decode(m.data).record;
  }
  return QMessage{priority(), std::move(m)};
}

SubsystemDefinition::SubsystemDefinition(std::string_view name, uint8_t number, const EnumTable& commands,
                                         std::vector<LorimRequest> definitions)
    : name_(name), number_(number), commands_(&commands), definitions_(std::move(definitions)),
      default_parse_({fields::rest_hex("raw_payload")}) {
  std::stable_sort(definitions_.begin(), definitions_.end(),
                   [](const LorimRequest& a, const LorimRequest& b) { return a.name < b.name; });
  for (auto& d : definitions_) d.subsystem = number_;
  for (const auto& d : definitions_) {
    if (d.originator == LorimOriginator::Nwp) received_[d.header().key()] = &d;
    if (d.originator == LorimOriginator::Ap) sent_[d.header().key()] = &d;
    auto it = std::find_if(json_entries_.begin(), json_entries_.end(),
                           [&](const auto& e) { return e.first == d.header(); });
    if (it == json_entries_.end()) json_entries_.emplace_back(d.header(), &d);
    else it->second = &d;
  }
}

const LorimRequest* SubsystemDefinition::find(std::string_view definition_name) const {
  for (const auto& d : definitions_)
    if (d.name == definition_name) return &d;
  return nullptr;
}

ordered_json SubsystemDefinition::parse(const TESKMessage& message) const {
  ordered_json record;
  auto it = received_.find(message.header().key());
  if (it != received_.end()) record = it->second->parse(message.data);
  else record = default_parse_.decode(message.data).record;
  strip_hidden(record);
  return record;
}

const LorimRequest* SubsystemDefinition::definition_for(TESKHeader header, LorimOriginator from) const {
  const auto& table = from == LorimOriginator::Ap ? sent_ : received_;
  auto it = table.find(header.key());
  return it == table.end() ? nullptr : it->second;
}

ordered_json SubsystemDefinition::parse_from(const TESKMessage& message, LorimOriginator from) const {
  if (from != LorimOriginator::Ap) return parse(message);
  ordered_json record;
  if (const auto* d = definition_for(message.header(), from)) record = d->parse(message.data);
  else record = default_parse_.decode(message.data).record;
  strip_hidden(record);
  return record;
}

void SubsystemDefinition::render_payload(const TESKMessage& message, std::string& out) const {
  auto it = received_.find(message.header().key());
  if (it != received_.end()) return it->second->render_json(message.data, out);
  std::string why;
  if (default_parse_.render_json(message.data, out, why, true) != DecodeStatus::Ok) out += "{}";
}

std::variant<QMessage, TESKError> SubsystemDefinition::build_from_json(TESKMessage& message) const {
  static const std::string kModule = "tesk.teskparser";
  const ordered_json command = message.requested_command.value_or(ordered_json(std::string(message.command_name)));
  const LorimRequest* entry = nullptr;
  if (command.is_string()) {
    for (const auto& [sig, def] : json_entries_) {
      if (def->command_name == command.get_ref<const std::string&>()) {
        entry = def;
        break;
      }
    }
  }
  if (!entry) {
    std::string names;
    for (const auto& [sig, def] : json_entries_) {
      if (!names.empty()) names += ", ";
      names += "'" + std::string(def->command_name) + "'";
    }
    auto text = fmt::format("Could not find command {} from available {{[{}]}}",
                            command.is_string() ? command.get<std::string>() : korvane::json_text(command), names);
    korvane::log::root()->error(text);
    return TESKError{kModule, text};
  }
  message.command = entry->command;
  message.command_name = entry->command_name;
  message.requested_command.reset();
  TESKHeader wanted{static_cast<uint8_t>(message.type), number_, entry->command};
  const LorimRequest* def = nullptr;
  for (const auto& [sig, d] : json_entries_)
    if (sig == wanted) def = d;
  if (!def)
    throw BuildError(fmt::format("no {} definition for command {}", type_name(message.type), entry->command_name));
  Values values;
  values.named = message.json_fields && message.json_fields->is_object() ? *message.json_fields : ordered_json::object();
  if (message.json_fields && !message.json_fields->is_object()) throw BuildError("the request's payload must be an object");
  QMessage built = def->build(values);
  message.data = std::move(built.item.data);
  return QMessage{built.priority, std::move(message)};
}

}  // namespace tesk
