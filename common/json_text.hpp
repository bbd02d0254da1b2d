#pragma once
// The system's fixed JSON text form: ", " between items, ": " after keys, keys in record order,
// every non-ASCII character written as a \uXXXX escape (surrogate pairs above U+FFFF).
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace korvane {

using ordered_json = nlohmann::ordered_json;

std::string json_text(const ordered_json& value);
void append_json_text(std::string& out, const ordered_json& value);
// A JSON string literal of `text` (quotes included), escaped the same way.
void append_json_string(std::string& out, std::string_view text);

// Deepest nesting of arrays and objects in JSON text (strings skipped). Copying and writing a
// JSON value recurse once per level, so texts from outside are measured before they are parsed.
size_t json_nesting_depth(std::string_view text);
// How a switch in a request reads: null, false, 0 and empty texts, arrays and objects are off,
// every other value is on.
bool json_truthy(const ordered_json& value);

// The deepest nesting a request body may have; deeper bodies are refused before they are parsed.
inline constexpr size_t kMaxBodyDepth = 8;

}  // namespace korvane
