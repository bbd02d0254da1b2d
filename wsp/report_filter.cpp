#include "wsp/report_filter.hpp"

#include <cmath>
#include <vector>

#include <nlohmann/json.hpp>
#include <simdjson.h>

namespace korvane::wsp {
namespace {

bool is_report_code(double value) { return value == static_cast<double>(CM_REPORT_EVENT_TYPE); }

// The last member of that name, as a JSON reader that keeps the last duplicate would see it.
bool last_member(simdjson::dom::object object, std::string_view key, simdjson::dom::element& out) {
  bool found = false;
  for (auto field : object) {
    if (field.key == key) {
      out = field.value;
      found = true;
    }
  }
  return found;
}

BackendMessageKind classify_element(simdjson::dom::element doc) {
  simdjson::dom::object top, message, payload;
  simdjson::dom::element el;
  if (doc.get_object().get(top)) return BackendMessageKind::other;
  if (!last_member(top, "message", el) || el.get_object().get(message)) return BackendMessageKind::other;
  if (!last_member(message, "payload", el) || el.get_object().get(payload)) return BackendMessageKind::other;
  if (!last_member(payload, "event_type", el)) return BackendMessageKind::other;
  switch (el.type()) {
    case simdjson::dom::element_type::INT64:
      return el.get_int64().value_unsafe() == CM_REPORT_EVENT_TYPE ? BackendMessageKind::cm_report : BackendMessageKind::other;
    case simdjson::dom::element_type::UINT64:
      return el.get_uint64().value_unsafe() == CM_REPORT_EVENT_TYPE ? BackendMessageKind::cm_report : BackendMessageKind::other;
    case simdjson::dom::element_type::DOUBLE:
      return is_report_code(el.get_double().value_unsafe()) ? BackendMessageKind::cm_report : BackendMessageKind::other;
    default:
      return BackendMessageKind::other;
  }
}

// For the rare text the fast reader refuses but a general reader takes (integers beyond 64 bits).
BackendMessageKind classify_slowly(std::string_view text) {
  auto doc = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded()) return BackendMessageKind::not_json;
  if (!doc.is_object()) return BackendMessageKind::other;
  auto m = doc.find("message");
  if (m == doc.end() || !m->is_object()) return BackendMessageKind::other;
  auto p = m->find("payload");
  if (p == m->end() || !p->is_object()) return BackendMessageKind::other;
  auto e = p->find("event_type");
  if (e == p->end() || !e->is_number() || e->is_boolean()) return BackendMessageKind::other;
  if (e->is_number_float()) return is_report_code(e->get<double>()) ? BackendMessageKind::cm_report : BackendMessageKind::other;
  if (e->is_number_unsigned()) return e->get<std::uint64_t>() == CM_REPORT_EVENT_TYPE ? BackendMessageKind::cm_report : BackendMessageKind::other;
  return e->get<std::int64_t>() == CM_REPORT_EVENT_TYPE ? BackendMessageKind::cm_report : BackendMessageKind::other;
}

}  // namespace

struct BackendMessageClassifier::Impl {
  simdjson::dom::parser parser;
  std::vector<char> padded;
};

BackendMessageClassifier::BackendMessageClassifier() : impl_(std::make_unique<Impl>()) {}
BackendMessageClassifier::~BackendMessageClassifier() = default;

BackendMessageKind BackendMessageClassifier::classify(std::string_view text) {
  auto& padded = impl_->padded;
  if (padded.size() < text.size() + simdjson::SIMDJSON_PADDING) padded.resize(text.size() + simdjson::SIMDJSON_PADDING);
  std::copy(text.begin(), text.end(), padded.begin());
  simdjson::dom::element doc;
  auto error = impl_->parser.parse(padded.data(), text.size(), false).get(doc);
  if (error == simdjson::NUMBER_OUT_OF_RANGE || error == simdjson::NUMBER_ERROR) return classify_slowly(text);
  if (error) return BackendMessageKind::not_json;
  return classify_element(doc);
}

ReportFilter::Verdict ReportFilter::admit(std::string_view text) {
  switch (classifier_.classify(text)) {
    case BackendMessageKind::not_json:
      return Verdict::drop_not_json;
    case BackendMessageKind::cm_report:
      ++reports_;
      return reports_ % every_ == 0 ? Verdict::pass : Verdict::drop_report;
    case BackendMessageKind::other:
      break;
  }
  return Verdict::pass;
}

}  // namespace korvane::wsp
