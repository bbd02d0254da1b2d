#include "common/utf8.hpp"

#ifndef KORVANE_NO_SIMDJSON
#include <simdjson.h>
#endif

namespace korvane {

#ifndef KORVANE_NO_SIMDJSON

// The SIMD validator: every text a WebSocket connection receives passes here, on the streams' hot path.
bool valid_utf8(std::string_view text) { return simdjson::validate_utf8(text.data(), text.size()); }

#else

// Builds without simdjson (Windows) check byte by byte, with the same rules.
bool valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int length;
    unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;   // no overlong forms
      if (c == 0xED) high = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;   // no overlong forms
      if (c == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
      return false;
    }
    if (end - p < length) return false;
    if (p[1] < low || p[1] > high) return false;
    for (int i = 2; i < length; ++i)
      if ((p[i] & 0xC0) != 0x80) return false;
    p += length;
  }
  return true;
}

#endif

}  // namespace korvane
