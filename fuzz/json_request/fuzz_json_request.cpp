// Arbitrary text through the JSON request path (from_json → build_from_json → frame), and the
// same JSON value given to every definition's build as named values and as positional values.
// Oracles: failures are exceptions derived from std::exception or TESKErrors, never crashes; a
// built payload decodes back to the record the build reports, and that record builds the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string_view>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto made = tesk::TESKMessage::from_json(text);
  if (auto* m = std::get_if<tesk::TESKMessage>(&made)) {
    const tesk::SubsystemDefinition* def = m->subsystem == rtls::kRtlsSubsystem   ? &rtls::rtlsDefinition()
                                           : m->subsystem == rtls::kUtilSubsystem ? &rtls::utilDefinition()
                                                                                  : nullptr;
    if (def) {
      try {
        auto built = def->build_from_json(*m);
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
  } else {
    (void)std::get<tesk::TESKError>(made).as_json();
  }

  // The same text as arbitrary values for every definition.
  if (text.size() > 2048) return 0;
  auto value = tesk::ordered_json::parse(text, nullptr, false);
  if (value.is_discarded()) return 0;
  tesk::Values named;
  named.named = value;
  tesk::Values positional;
  if (value.is_array()) positional.positional.assign(value.begin(), value.end());
  else positional.positional.push_back(value);
  for (const auto* sub : {&rtls::rtlsDefinition(), &rtls::utilDefinition()}) {
    for (const auto& def : sub->responses()) {
      try_build(def, named);
      try_build(def, positional);
    }
  }
  return 0;
}
