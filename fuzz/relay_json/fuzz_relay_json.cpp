// Arbitrary text as a backend message through the proxy's report filter, to one filter that lives
// as long as a connection. Oracles: no crash; the classification is the one the relay's former
// classifier (simdjson's reader, simdjson_reference.hpp) gives, not-JSON and not-UTF-8 being one;
// the verdict follows the kind; a report is counted once and every tenth passes; and a text the
// filter calls a report that nlohmann reads is an object with a "message".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "ble_device/wire/key_rule.hpp"
#include "fuzz/relay_json/simdjson_reference.hpp"
#include "wsp/report_filter.hpp"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using korvane::wsp::BackendMessageKind;
  using Verdict = korvane::wsp::ReportFilter::Verdict;
  namespace reference = korvane::wsp::reference;
  static const bool rule_installed = (ble_device::wire::install_key_rule(), true);
  (void)rule_installed;
  static korvane::wsp::ReportFilter filter(10);
  static simdjson::dom::parser parser;
  static std::vector<char> buffer;
  buffer.assign(size + simdjson::SIMDJSON_PADDING, '\0');
  if (size) std::memcpy(buffer.data(), data, size);
  const std::string_view text(buffer.data(), size);

  const long reports_before = filter.reports_seen();
  BackendMessageKind kind;
  const Verdict verdict = filter.admit(text, kind);
  check(reference::verdict_class(kind) == reference::verdict_class(reference::classify_padded(parser, buffer.data(), size)));
  switch (kind) {
    case BackendMessageKind::not_json:
    case BackendMessageKind::not_utf8:
      check(verdict == Verdict::drop_not_json);
      check(filter.reports_seen() == reports_before);
      break;
    case BackendMessageKind::cm_report: {
      check(filter.reports_seen() == reports_before + 1);
      check(verdict == (filter.reports_seen() % 10 == 0 ? Verdict::pass : Verdict::drop_report));
      auto v = nlohmann::json::parse(data, data + size, nullptr, false);
      if (!v.is_discarded()) check(v.is_object() && v.contains("message"));
      break;
    }
    case BackendMessageKind::key_event:
    case BackendMessageKind::other:
      check(verdict == Verdict::pass);
      check(filter.reports_seen() == reports_before);
      break;
  }
  return 0;
}
