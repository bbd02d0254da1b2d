#pragma once
// Whether bytes are well-formed UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
#include <cstdint>
#include <span>
#include <string_view>

namespace korvane {

bool valid_utf8(std::string_view text);
inline bool valid_utf8(std::span<const uint8_t> bytes) {
  return valid_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace korvane
