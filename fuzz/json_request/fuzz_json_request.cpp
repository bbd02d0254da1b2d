// Arbitrary text through the JSON request path (from_json → build_from_json → frame) when it is a
// request (an object naming its command); any other JSON value is given to one definition's
// build, as named or as positional values. A hash of the text picks which, so that every input is
// one pass and the inputs cover every definition.
// Oracles: text too deep or not JSON is refused with a TESKError; failures are exceptions derived
// from std::exception or TESKErrors, never crashes; a built payload decodes back to the record the
// build reports, and that record builds the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json_text.hpp"
#include "rtls/rtls_subsystem.hpp"
#include "tesk/teskparser.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void try_build(const tesk::LorimRequest& def, const tesk::Values& values) {
  tesk::QMessage q;
  try {
    q = def.build(values);
  } catch (const std::exception&) {
    return;
  }
  check(q.priority == def.priority());
  if (!def.layout) {
    check(q.item.data.empty() && !q.item.payload);
    return;
  }
  check(q.item.payload.has_value());
  check(korvane::json_text(def.parse(q.item.data)) == korvane::json_text(*q.item.payload));
  tesk::QMessage again = def.build(tesk::Values::by_name(*q.item.payload));
  check(again.item.data == q.item.data);
  (void)tesk::TESKParser::build(static_cast<uint8_t>(def.type), def.subsystem, def.command, q.item.data);
}

// The request path of a parsed message: build_from_json, then the frame.
void build_request(tesk::TESKMessage& m) {
  const tesk::SubsystemDefinition* def = m.subsystem == rtls::kRtlsSubsystem   ? &rtls::rtlsDefinition()
                                         : m.subsystem == rtls::kUtilSubsystem ? &rtls::utilDefinition()
                                                                               : nullptr;
  if (!def) return;
  try {
    auto built = def->build_from_json(m);
    if (auto* q = std::get_if<tesk::QMessage>(&built)) {
      auto frame = tesk::TESKParser::build(static_cast<uint8_t>(q->item.type), q->item.subsystem, q->item.command,
                                           q->item.data);
      check(frame.size() == q->item.data.size() + 6);
      (void)q->item.as_json();
      (void)q->item.text();
    } else {
      (void)std::get<tesk::TESKError>(built).as_json();
    }
  } catch (const std::exception&) {
  }
}

const std::vector<const tesk::LorimRequest*>& definitions() {
  static const std::vector<const tesk::LorimRequest*> all = [] {
    std::vector<const tesk::LorimRequest*> out;
    for (const auto* sub : {&rtls::rtlsDefinition(), &rtls::utilDefinition()})
      for (const auto& def : sub->responses()) out.push_back(&def);
    return out;
  }();
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  // Parsed once: TESKMessage::from_json is the depth check, the parse and from_map, so text that
  // is too deep or no JSON goes to from_json itself, which must refuse it.
  tesk::ordered_json value;
  bool parsed = false;
  if (korvane::json_nesting_depth(text) <= tesk::TESKMessage::kMaxRequestDepth) {
    value = tesk::ordered_json::parse(text, nullptr, false);
    parsed = !value.is_discarded();
  }
  if (!parsed) {
    auto refused = tesk::TESKMessage::from_json(text);
    check(std::holds_alternative<tesk::TESKError>(refused));
    (void)std::get<tesk::TESKError>(refused).as_json();
    return 0;
  }
  // A request (an object naming its command) goes the request path; any other value is given to
  // one definition's build.
  if (value.is_object() && value.contains("command")) {
    auto made = tesk::TESKMessage::from_map(value);
    if (auto* m = std::get_if<tesk::TESKMessage>(&made)) build_request(*m);
    else (void)std::get<tesk::TESKError>(made).as_json();
    return 0;
  }
  const auto& defs = definitions();
  uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (char c : text) hash = (hash ^ static_cast<uint8_t>(c)) * 1099511628211ull;
  const tesk::LorimRequest& def = *defs[(hash >> 1) % defs.size()];
  tesk::Values values;
  if (hash & 1) {
    values.named = value;
  } else if (value.is_array()) {
    values.positional.assign(value.begin(), value.end());
  } else {
    values.positional.push_back(value);
  }
  try_build(def, values);
  return 0;
}
