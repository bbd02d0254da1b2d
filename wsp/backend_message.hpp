#pragma once
// What the relay needs to know of one backend message, found in a single pass over its text that
// builds nothing: whether it is JSON at all, and what "message" -> "payload" -> "event_type" holds.
#include <string_view>

namespace korvane::wsp {

// The event type of a connection-monitor report (NWP_CM_REPORT of the connection monitor's
// event types); the proxy reads it at "message" -> "payload" -> "event_type".
inline constexpr int CM_REPORT_EVENT_TYPE = 18;

// `key_event`: a message that may carry the keys of a paired link (an event type the key rule
// names, or a payload no layout decoded), whose log line goes through the masking; `not_utf8`: a
// text that is not valid UTF-8 at all.
enum class BackendMessageKind { not_json, not_utf8, cm_report, key_event, other };

// Reads the text the way the relay's JSON reader always has: RFC 8259 JSON of at most 1023 nested
// non-empty objects and arrays, duplicate members decided by the last one, keys compared after
// their escapes are undone, and numbers by their value (18, 18.0 and 1.8e1 alike). A text with a
// number beyond 64-bit integers goes to a general JSON reader, which also takes integers of any
// length and ends the text at a NUL byte between tokens. `utf8_checked`: the text is known to be
// valid UTF-8 (a WebSocket text message, which its connection checked), so it is not checked again.
BackendMessageKind classify_backend_message(std::string_view text, bool utf8_checked = false);

}  // namespace korvane::wsp
