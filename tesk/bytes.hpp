#pragma once
// The byte-text adapters every payload definition uses: NiceBytes ("AA:BB", upper-case hex joined
// by ':') and ReverseBytes (addresses read most-significant byte first).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tesk {

using Bytes = std::vector<uint8_t>;

std::string nice_bytes(std::span<const uint8_t> bytes);
void append_nice_bytes(std::string& out, std::span<const uint8_t> bytes);
// Splits at ':' and reads each group as hexadecimal (either case); absent for malformed text.
// The empty text is the empty sequence.
std::optional<Bytes> parse_nice_bytes(std::string_view text);
Bytes reverse_bytes(std::span<const uint8_t> bytes);

}  // namespace tesk
