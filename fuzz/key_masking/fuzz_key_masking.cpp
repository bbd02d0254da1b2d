// Arbitrary text as a WebSocket text crossing the board stream or the proxy, and arbitrary bytes
// as a frame's payload, through the one masking rule. Oracles: no crash; a text that is not JSON is
// logged as it is; a JSON text stays JSON; masking what is already masked changes nothing; masked
// hex shows exactly the prefix the rule allows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "ble_device/wire/key_rule.hpp"
#include "common/key_material.hpp"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool installed = (ble_device::wire::install_key_rule(), true);
  (void)installed;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string logged = korvane::masked_json_text(text);
  if (logged != text) {
    const auto parsed = korvane::ordered_json::parse(text, nullptr, false);
    check(!parsed.is_discarded());
    check(!korvane::ordered_json::parse(logged, nullptr, false).is_discarded());
    check(korvane::masked_json_text(logged) == logged);
  }
  const std::span<const uint8_t> payload(data, size);
  if (auto shown = korvane::key_payload_prefix(25, 144, payload)) {
    const std::string hex = korvane::masked_hex(payload, *shown);
    const std::size_t hidden = payload.size() > *shown ? payload.size() - *shown : 0;
    std::size_t stars = 0;
    for (std::size_t at = 0; (at = hex.find("**", at)) != std::string::npos; at += 2) ++stars;
    check(stars == hidden);
  }
  return 0;
}
