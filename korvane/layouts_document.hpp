#pragma once
// GET /korvane/api/layouts: the payload layouts of the boards' NWP events as data, made from the
// same field lists the device API decodes with, so the UI decodes every event from one document
// instead of reading bytes at offsets of its own.
#include "common/json_text.hpp"

namespace korvane {

// {"events": [{"event_type", "name", "fields", "secret"}]}: every event type of every feature, by
// number, named as /korvane/api/events-list names it. "fields" describes the NWP payload from its first byte (the event
// type itself is the first field), or is null for an event the device API keeps as raw data.
// A field: {"name", "kind", "width"?, "count"?, "count_field"?, "names"?, "fields"?, "unit"?,
// "scale"?, "display"?}. "secret" marks events that carry key material.
const ordered_json& layouts_document();

}  // namespace korvane
