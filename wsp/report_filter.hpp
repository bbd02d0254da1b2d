#pragma once
// Decides, for one UI connection, which backend messages reach the UI: every message except the
// connection-monitor reports between each tenth, and except texts that are not JSON at all.
#include <cstddef>
#include <memory>
#include <string_view>

namespace korvane::wsp {

// The event type of a connection-monitor report (NWP_CM_REPORT of the connection monitor's
// event types); the proxy reads it at "message" -> "payload" -> "event_type".
inline constexpr int CM_REPORT_EVENT_TYPE = 18;

// `key_event`: a message that may carry the keys of a paired link (an event type the key rule
// names, or a payload no layout decoded), whose log line goes through the masking; `not_utf8`: a
// text that is not valid UTF-8 at all.
enum class BackendMessageKind { not_json, not_utf8, cm_report, key_event, other };

// Validates the whole text as JSON but looks at one path only; reuses its buffers, so one
// classifier per connection does not allocate per message.
class BackendMessageClassifier {
 public:
  BackendMessageClassifier();
  ~BackendMessageClassifier();
  BackendMessageKind classify(std::string_view text);
  // The same on text that is followed by at least simdjson's padding of readable bytes.
  BackendMessageKind classify_padded(const char* text, std::size_t size);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class ReportFilter {
 public:
  enum class Verdict { pass, drop_report, drop_not_json };

  explicit ReportFilter(int every = 10) : every_(every) {}
  Verdict admit(std::string_view text);
  // The same on text followed by simdjson's padding; `kind` receives the classification.
  Verdict admit_padded(const char* text, std::size_t size, BackendMessageKind& kind);
  // Connection-monitor reports seen so far, passed or not.
  long reports_seen() const { return reports_; }

 private:
  Verdict verdict(BackendMessageKind kind);
  BackendMessageClassifier classifier_;
  int every_;
  long reports_ = 0;
};

}  // namespace korvane::wsp
