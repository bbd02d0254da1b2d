#include "tesk/bytes.hpp"

#include <algorithm>
#include <cstring>

namespace tesk {

namespace {
// "00:" … "FF:" — each byte's three characters, looked up at once.
struct HexTriples {
  char t[256][4];
  constexpr HexTriples() : t() {
    constexpr char kHex[] = "0123456789ABCDEF";
    for (int b = 0; b < 256; ++b) {
      t[b][0] = kHex[b >> 4];
      t[b][1] = kHex[b & 0xF];
      t[b][2] = ':';
      t[b][3] = 0;
    }
  }
};
constexpr HexTriples kTriples;
}  // namespace

void append_nice_bytes(std::string& out, std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  size_t at = out.size();
  // One spare character for the last triple's ':', cut off below.
  out.resize(at + bytes.size() * 3);
  char* p = out.data() + at;
  for (uint8_t b : bytes) {
    std::memcpy(p, kTriples.t[b], 4 - 1);
    p += 3;
  }
  out.resize(out.size() - 1);
}

std::string nice_bytes(std::span<const uint8_t> bytes) {
  std::string out;
  append_nice_bytes(out, bytes);
  return out;
}

std::optional<Bytes> parse_nice_bytes(std::string_view text) {
  Bytes out;
  if (text.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t end = text.find(':', start);
    std::string_view group = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Python's int(group, 16): optional surrounding blanks, optional "0x", at least one digit.
    while (!group.empty() && (group.front() == ' ' || group.front() == '\t')) group.remove_prefix(1);
    while (!group.empty() && (group.back() == ' ' || group.back() == '\t')) group.remove_suffix(1);
    if (group.size() > 2 && group[0] == '0' && (group[1] == 'x' || group[1] == 'X')) group.remove_prefix(2);
    if (group.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : group) {
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return std::nullopt;
      value = value * 16 + static_cast<unsigned>(d);
      if (value > 0xFF) return std::nullopt;  // a group must fit one byte
    }
    out.push_back(static_cast<uint8_t>(value));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

Bytes reverse_bytes(std::span<const uint8_t> bytes) {
  Bytes out(bytes.begin(), bytes.end());
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace tesk
