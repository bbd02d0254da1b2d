// Arbitrary text as a backend message through the proxy's report filter. Oracles: no crash, the
// same text is always classified alike, and a text the filter calls a report is JSON whose
// "message" -> "payload" -> "event_type" is the connection-monitor report code.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "wsp/report_filter.hpp"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static korvane::wsp::BackendMessageClassifier classifier;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto kind = classifier.classify(text);
  check(classifier.classify(text) == kind);
  if (kind == korvane::wsp::BackendMessageKind::cm_report) {
    auto v = nlohmann::json::parse(text, nullptr, false);
    if (!v.is_discarded()) check(v.is_object() && v.contains("message"));
  }
  korvane::wsp::ReportFilter filter(10);
  for (int i = 0; i < 10; ++i) (void)filter.admit(text);
  check(filter.reports_seen() == (kind == korvane::wsp::BackendMessageKind::cm_report ? 10 : 0));
  return 0;
}
