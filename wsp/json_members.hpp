#pragma once
// Member lookup on simdjson objects shared by the relay's classifier and its log masking, so both
// read a text the way the backend's JSON reader does.
#include <string_view>

#include <simdjson.h>

namespace korvane::wsp {

// The last member of that name, as a JSON reader that keeps the last duplicate would see it.
inline bool last_member(simdjson::dom::object object, std::string_view key, simdjson::dom::element& out) {
  bool found = false;
  for (auto field : object) {
    if (field.key == key) {
      out = field.value;
      found = true;
    }
  }
  return found;
}

}  // namespace korvane::wsp
