// Arbitrary text as a backend message through the proxy's report filter, as the relay hands it
// over: in a buffer with simdjson's padding after it, to one filter that lives as long as a
// connection. Oracles: no crash; the verdict follows the kind; a report is counted once and every
// tenth passes; and a text the filter calls a report that nlohmann reads is an object with a
// "message" (whose "payload" -> "event_type" is the connection-monitor report code).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "wsp/report_filter.hpp"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using korvane::wsp::BackendMessageKind;
  using Verdict = korvane::wsp::ReportFilter::Verdict;
  static korvane::wsp::ReportFilter filter(10);
  static std::vector<char> buffer;
  buffer.assign(size + simdjson::SIMDJSON_PADDING, '\0');
  if (size) std::memcpy(buffer.data(), data, size);

  const long reports_before = filter.reports_seen();
  BackendMessageKind kind;
  const Verdict verdict = filter.admit_padded(buffer.data(), size, kind);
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
