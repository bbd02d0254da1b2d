#include "rtls/node_message.hpp"

#include <stdexcept>

namespace rtls {

void NodeMessage::append_json(std::string& out) const {
  out += "{\"identifier\": ";
  if (identifier) korvane::append_json_string(out, *identifier);
  else out += "null";
  out += ", \"message\": ";
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, QMessage>) m.item.append_json(out);
        else if constexpr (std::is_same_v<T, TESKMessage>) m.append_json(out);
        else korvane::append_json_text(out, m.as_json());
      },
      message);
  out += '}';
}

void append_stream_text(std::string& out, const NodeMessage& m, std::string_view comport) {
  m.append_json(out);
  out.pop_back();
  out += ", \"node_comport\": ";
  korvane::append_json_string(out, comport);
  out += " }";
}

std::string NodeMessage::as_json() const {
  std::string out;
  append_json(out);
  return out;
}

ordered_json NodeMessage::to_map() const {
  ordered_json out = ordered_json::object();
  out["identifier"] = identifier ? ordered_json(*identifier) : ordered_json(nullptr);
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, QMessage>) out["message"] = m.item.to_map();
        else if constexpr (std::is_same_v<T, TESKMessage>) out["message"] = m.to_map();
        else out["message"] = m.as_json();
      },
      message);
  return out;
}

std::string NodeMessage::text() const {
  std::string out = "NodeMessage(identifier=";
  out += identifier.value_or("None");
  out += " message=";
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, QMessage>) out += m.item.text();
        else if constexpr (std::is_same_v<T, TESKMessage>) out += m.text();
        else out += "TESKError(module=" + m.module + ", message=" + m.message + ")";
      },
      message);
  out += ')';
  return out;
}

std::tuple<std::optional<std::string>, std::optional<int>, const TESKMessage*> NodeMessage::as_tuple() const {
  if (auto q = prioritised()) return {identifier, q->priority, &q->item};
  if (auto m = std::get_if<TESKMessage>(&message)) return {identifier, std::nullopt, m};
  return {identifier, std::nullopt, nullptr};
}

NodeMessage NodeMessage::from_map(const ordered_json& map) {
  if (!map.is_object()) throw std::invalid_argument("a node message must be a JSON object");
  NodeMessage nm;
  auto id = map.find("identifier");
  if (id != map.end() && !id->is_null()) nm.identifier = id->is_string() ? id->get<std::string>() : korvane::json_text(*id);
  auto msg = map.find("message");
  auto made = TESKMessage::from_map(msg != map.end() ? *msg : ordered_json(nullptr));
  if (auto* m = std::get_if<TESKMessage>(&made)) nm.message = std::move(*m);
  else nm.message = std::get<TESKError>(made);
  return nm;
}

NodeMessage NodeMessage::from_json(std::string_view text) {
  auto parsed = ordered_json::parse(text, nullptr, false);
  if (parsed.is_discarded()) throw std::invalid_argument("not valid JSON");
  return from_map(parsed);
}

}  // namespace rtls
