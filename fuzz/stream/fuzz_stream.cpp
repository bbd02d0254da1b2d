// Arbitrary bytes through the receive path: cutting, registry decoding and JSON rendering.
// Oracles: every cut makes progress and never consumes past its input; feeding the bytes in two
// chunks (as serial reads do) cuts exactly the messages of feeding them at once; the streamed JSON
// text equals the text of the map form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/json_text.hpp"
#include "rtls/rtls_subsystem.hpp"
#include "tesk/teskparser.hpp"

namespace {

const tesk::TESKParser& parser() {
  static const tesk::TESKParser p(rtls::nodeSubsystemMap());
  return p;
}

void check(bool ok) {
  if (!ok) std::abort();
}

// Cuts all messages out of `pending` (appending), leaving the unconsumed rest in it.
void cut_all(tesk::Bytes& pending, std::vector<std::string>& out) {
  size_t at = 0;
  while (true) {
    std::span<const uint8_t> rest(pending.data() + at, pending.size() - at);
    auto c = parser().cut(rest);
    check(c.consumed <= rest.size());
    at += c.consumed;
    if (!c.message) break;
    check(c.consumed >= 6);
    tesk::TESKMessage& m = *c.message;
    check(m.data.size() + 6 <= c.consumed);
    const auto& def = m.subsystem == rtls::kUtilSubsystem ? rtls::utilDefinition() : rtls::rtlsDefinition();
    m.payload = def.parse(m);
    std::string text = m.as_json();
    check(text == korvane::json_text(m.to_map()));
    (void)m.text();
    out.push_back(std::move(text));
  }
  pending.erase(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(at));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> whole, chunked;
  tesk::Bytes all(data, data + size);
  cut_all(all, whole);

  size_t split = size ? data[0] % (size + 1) : 0;
  tesk::Bytes pending(data, data + split);
  cut_all(pending, chunked);
  pending.insert(pending.end(), data + split, data + size);
  cut_all(pending, chunked);

  check(whole == chunked);
  check(all == pending);
  return 0;
}
