#pragma once
// Key material in the relay's log lines: the read-bond and local-OOB events from the backend and
// the write-bond and set-remote-OOB requests from the UI carry the keys of a paired link. Their
// lines keep the whole text except the key bytes, each of which becomes "**".
#include <cstdint>
#include <string>
#include <string_view>

namespace korvane::wsp {

// NWP event types whose data is key material from its first byte on.
inline constexpr std::int64_t KEY_EVENT_READ_BOND = 145;
inline constexpr std::int64_t KEY_EVENT_LOCAL_OOB_DATA = 147;
inline bool is_key_event_type(std::int64_t type) { return type == KEY_EVENT_READ_BOND || type == KEY_EVENT_LOCAL_OOB_DATA; }

// Appends `text`, a backend message whose event type is a key event, with its "data" masked.
void append_masked_key_event(std::string& out, std::string_view text);

// Appends `text`, a message from the UI, masked when it is a key-carrying pairing request: the
// asynchronous form (event type 0x0203 or 0x0403, the data's first two bytes its length, kept) or
// the synchronous form (appSpecifier 3, cmd 2 or 4).
void append_masked_ui_message(std::string& out, std::string_view text);

}  // namespace korvane::wsp
