// Arbitrary bytes through the receive path: cutting, then each message rendered once as the board
// stream renders it (straight from its bytes) and decoded once into the record consumers get.
// Oracles: every cut makes progress and never consumes past its input; feeding the bytes in two
// chunks (as serial reads do) cuts exactly the frames of feeding them at once; the streamed text
// equals the text of the record's map form.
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
void cut_all(tesk::Bytes& pending, std::vector<tesk::TESKMessage>& out) {
  size_t at = 0;
  while (true) {
    std::span<const uint8_t> rest(pending.data() + at, pending.size() - at);
    auto c = parser().cut(rest, false);
    check(c.consumed <= rest.size());
    at += c.consumed;
    if (!c.message) break;
    check(c.consumed >= 6);
    check(c.message->data.size() + 6 <= c.consumed);
    out.push_back(std::move(*c.message));
  }
  pending.erase(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(at));
}

bool same_frame(const tesk::TESKMessage& a, const tesk::TESKMessage& b) {
  return a.type == b.type && a.subsystem == b.subsystem && a.command == b.command && a.data == b.data;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<tesk::TESKMessage> whole, chunked;
  tesk::Bytes all(data, data + size);
  cut_all(all, whole);

  const size_t split = size ? data[0] % (size + 1) : 0;
  tesk::Bytes pending(data, data + split);
  cut_all(pending, chunked);
  pending.insert(pending.end(), data + split, data + size);
  cut_all(pending, chunked);
  check(all == pending);
  check(whole.size() == chunked.size());
  for (size_t i = 0; i < whole.size(); ++i) check(same_frame(whole[i], chunked[i]));

  std::string streamed;
  for (auto& m : chunked) {
    const auto& def = m.subsystem == rtls::kUtilSubsystem ? rtls::utilDefinition() : rtls::rtlsDefinition();
    streamed.clear();
    m.append_json_head(streamed);
    def.render_payload(m, streamed);
    streamed += '}';
    m.payload = def.parse(m);
    check(streamed == korvane::json_text(m.to_map()));
  }
  return 0;
}
