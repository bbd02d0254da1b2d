#pragma once
// Decides, for one UI connection, which backend messages reach the UI: every message except the
// connection-monitor reports between each tenth, and except texts that are not JSON at all.
#include <string_view>

#include "wsp/backend_message.hpp"

namespace korvane::wsp {

class ReportFilter {
 public:
  enum class Verdict { pass, drop_report, drop_not_json };

  explicit ReportFilter(int every = 10) : every_(every) {}
  Verdict admit(std::string_view text) {
    BackendMessageKind kind;
    return admit(text, kind);
  }
  // The same; `kind` receives the classification. `utf8_checked` as for classify_backend_message.
  Verdict admit(std::string_view text, BackendMessageKind& kind, bool utf8_checked = false) {
    kind = classify_backend_message(text, utf8_checked);
    return verdict(kind);
  }
  // The same for a message classified already (classify_batch).
  Verdict admit_classified(BackendMessageKind kind) { return verdict(kind); }
  // Connection-monitor reports seen so far, passed or not.
  long reports_seen() const { return reports_; }

 private:
  Verdict verdict(BackendMessageKind kind);
  int every_;
  long reports_ = 0;
};

}  // namespace korvane::wsp
