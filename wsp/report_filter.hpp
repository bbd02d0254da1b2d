#pragma once
// Decides, for one UI connection, which backend messages reach the UI: every message except the
// connection-monitor reports between each tenth, and except texts that are not JSON at all.
#include <memory>
#include <string_view>

namespace korvane::wsp {

// The event type of a connection-monitor report (NWP_CM_REPORT of the connection monitor's
// event types); the proxy reads it at "message" -> "payload" -> "event_type".
inline constexpr int CM_REPORT_EVENT_TYPE = 18;

enum class BackendMessageKind { not_json, cm_report, other };

// Validates the whole text as JSON but looks at one path only; reuses its buffers, so one
// classifier per connection does not allocate per message.
class BackendMessageClassifier {
 public:
  BackendMessageClassifier();
  ~BackendMessageClassifier();
  BackendMessageKind classify(std::string_view text);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class ReportFilter {
 public:
  enum class Verdict { pass, drop_report, drop_not_json };

  explicit ReportFilter(int every = 10) : every_(every) {}
  Verdict admit(std::string_view text);
  // Connection-monitor reports seen so far, passed or not.
  long reports_seen() const { return reports_; }

 private:
  BackendMessageClassifier classifier_;
  int every_;
  long reports_ = 0;
};

}  // namespace korvane::wsp
