// Arbitrary bytes as a capture file and as a recorded serial line. Oracles: reading a file either
// gives packets that lie inside it or refuses it with FormatError; the packets cut from a line fed
// in two reads hold every byte once and in order, their frames are exactly the messages the serial
// link cuts, and each packet read back by itself (with the flags it is saved with) is of the kind
// the cutter gave it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "rtls/rtls_subsystem.hpp"
#include "tesk/capture.hpp"
#include "tesk/pcapng.hpp"

namespace {

const tesk::TESKParser& parser() {
  static const tesk::TESKParser p(rtls::nodeSubsystemMap());
  return p;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  try {
    const auto capture = tesk::pcapng::read(input);
    for (const auto& p : capture.packets) check(p.interface < capture.interfaces.size() && p.data.size() <= size);
  } catch (const tesk::pcapng::FormatError&) {
  }

  tesk::PacketCutter cutter(parser());
  tesk::Bytes joined;
  std::vector<tesk::Bytes> frames;
  const tesk::PacketCutter::Emit emit = [&](uint64_t, tesk::PacketKind kind, std::span<const uint8_t> bytes) {
    check(!bytes.empty());
    joined.insert(joined.end(), bytes.begin(), bytes.end());
    const uint32_t flags = tesk::pcapng::flags_of(kind, tesk::pcapng::Direction::inbound);
    check(tesk::classify_packet(parser(), bytes, flags) == kind);
    if (kind == tesk::PacketKind::frame) frames.emplace_back(bytes.begin(), bytes.end());
  };
  const size_t split = size ? data[0] % (size + 1) : 0;
  cutter.feed(1, input.first(split), emit);
  cutter.feed(2, input.subspan(split), emit);
  cutter.flush(emit);
  check(joined == tesk::Bytes(data, data + size));

  std::vector<tesk::Bytes> cut;
  for (size_t at = 0; at < size;) {
    const auto c = parser().cut(input.subspan(at), false);
    if (!c.message) break;
    at += c.consumed;
    const auto frame = input.subspan(at - c.message->data.size() - 6, c.message->data.size() + 6);
    cut.emplace_back(frame.begin(), frame.end());
  }
  check(cut == frames);
  return 0;
}
