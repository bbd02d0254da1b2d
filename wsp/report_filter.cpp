#include "wsp/report_filter.hpp"

namespace korvane::wsp {

ReportFilter::Verdict ReportFilter::verdict(BackendMessageKind kind) {
  switch (kind) {
    case BackendMessageKind::not_json:
    case BackendMessageKind::not_utf8:
      return Verdict::drop_not_json;
    case BackendMessageKind::cm_report:
      ++reports_;
      return reports_ % every_ == 0 ? Verdict::pass : Verdict::drop_report;
    case BackendMessageKind::key_event:
    case BackendMessageKind::other:
      break;
  }
  return Verdict::pass;
}

}  // namespace korvane::wsp
