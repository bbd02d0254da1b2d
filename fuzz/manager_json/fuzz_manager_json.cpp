// Arbitrary text as a board WebSocket client's message to a manager over one node that is never
// started. Oracles: nothing escapes but std::exception, and every answer is one JSON object with
// an "error" or a "control" member.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "rtls/rtls_manager.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

rtls::RTLSManager& manager() {
  static auto* m = new rtls::RTLSManager({std::make_shared<rtls::RTLSNode>("/dev/null-fuzz", 460800)});
  return *m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> answers;
  try {
    manager().handle_ws_text(text, [&](std::string a) { answers.push_back(std::move(a)); });
  } catch (const std::exception&) {
    return 0;
  }
  check(answers.size() <= 1);
  for (const auto& a : answers) {
    auto v = nlohmann::ordered_json::parse(a, nullptr, false);
    check(v.is_object() && (v.contains("error") || v.contains("control")));
  }
  return 0;
}
