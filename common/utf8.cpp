#include "common/utf8.hpp"

#include <simdjson.h>

namespace korvane {

// The SIMD validator: every text a WebSocket connection receives passes here, on the streams' hot path.
bool valid_utf8(std::string_view text) { return simdjson::validate_utf8(text.data(), text.size()); }

}  // namespace korvane
