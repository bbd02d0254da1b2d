// Receive-path throughput: cutting frames out of a mixed stream, decoding them with the RTLS and
// UTIL registry, and rendering them as JSON text.
//
// The stream repeats one block: 100 connection-monitor report events (NWP events of type 18 with
// 20–40 bytes of report data), 2 identify responses, 1 extended distance result (an NWP event
// frame of 3407 bytes) and a few noise bytes between frames.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "rtls/rtls_subsystem.hpp"
#include "tesk/teskparser.hpp"

namespace {

using tesk::Bytes;

struct Stream {
  Bytes bytes;
  size_t frames = 0;
  size_t reports = 0;
};

void append_frame(Bytes& out, uint8_t type, uint8_t subsystem, uint8_t command, const Bytes& payload) {
  tesk::TESKParser::build_into(out, type, subsystem, command, payload);
}

Stream make_stream(int blocks, int reports_per_block, bool with_others) {
  Stream s;
  uint32_t seed = 12345;
  auto rnd = [&] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7FFF;
  };
  for (int b = 0; b < blocks; ++b) {
    for (int i = 0; i < reports_per_block; ++i) {
      Bytes p{18, 0};  // event_type 18: connection-monitor report
      size_t n = 20 + rnd() % 21;
      for (size_t k = 0; k < n; ++k) p.push_back(static_cast<uint8_t>(rnd()));
      append_frame(s.bytes, 2, 25, 0x90, p);
      ++s.frames;
      ++s.reports;
      if (with_others && i % 25 == 24) {
        for (int k = 0; k < 3; ++k) s.bytes.push_back(static_cast<uint8_t>(rnd() % 0xFE));  // noise
      }
    }
    if (!with_others) continue;
    Bytes identify{0x00, 0x30, 0x00, 0x00, 0x01, 0x00, 0x05, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    for (int k = 0; k < 2; ++k) {
      append_frame(s.bytes, 3, 25, 0, identify);
      ++s.frames;
    }
    Bytes ext{0x31, 0x00};  // an extended distance result: 3407-byte frame, 3401-byte payload
    while (ext.size() < 3401) ext.push_back(static_cast<uint8_t>(rnd()));
    append_frame(s.bytes, 2, 25, 0x90, ext);
    ++s.frames;
  }
  return s;
}

const tesk::TESKParser& parser() {
  static const tesk::TESKParser p(rtls::nodeSubsystemMap());
  return p;
}

const tesk::SubsystemDefinition& definition_of(const tesk::TESKMessage& m) {
  return m.subsystem == rtls::kUtilSubsystem ? rtls::utilDefinition() : rtls::rtlsDefinition();
}

template <bool kRender>
void run(benchmark::State& state, const Stream& s) {
  std::string out;
  out.reserve(1 << 16);
  size_t frames = 0;
  for (auto _ : state) {
    size_t at = 0;
    while (true) {
      auto c = parser().cut(std::span<const uint8_t>(s.bytes).subspan(at));
      at += c.consumed;
      if (!c.message) break;
      tesk::TESKMessage& m = *c.message;
      m.payload = definition_of(m).parse(m);
      if constexpr (kRender) {
        out.clear();
        m.append_json(out);
        benchmark::DoNotOptimize(out.data());
      } else {
        benchmark::DoNotOptimize(m.payload);
      }
      ++frames;
    }
  }
  state.SetItemsProcessed(int64_t(frames));
  state.SetBytesProcessed(int64_t(state.iterations() * s.bytes.size()));
  state.counters["reports"] =
      benchmark::Counter(double(state.iterations() * s.reports), benchmark::Counter::kIsRate);
  state.counters["frames"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
}

const Stream& mixed() {
  static const Stream s = make_stream(10, 100, true);
  return s;
}
const Stream& reports_only() {
  static const Stream s = make_stream(10, 100, false);
  return s;
}

void BM_Mixed_CutDecode(benchmark::State& state) { run<false>(state, mixed()); }
void BM_Mixed_CutDecodeRender(benchmark::State& state) { run<true>(state, mixed()); }
void BM_Reports_CutDecode(benchmark::State& state) { run<false>(state, reports_only()); }
void BM_Reports_CutDecodeRender(benchmark::State& state) { run<true>(state, reports_only()); }

// Cutting alone, for reference.
void BM_Mixed_CutOnly(benchmark::State& state) {
  const Stream& s = mixed();
  size_t frames = 0;
  for (auto _ : state) {
    size_t at = 0;
    while (true) {
      auto c = parser().cut(std::span<const uint8_t>(s.bytes).subspan(at));
      at += c.consumed;
      if (!c.message) break;
      benchmark::DoNotOptimize(c.message->data.data());
      ++frames;
    }
  }
  state.SetItemsProcessed(int64_t(frames));
  state.counters["reports"] = benchmark::Counter(double(state.iterations() * s.reports), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_Mixed_CutOnly);
BENCHMARK(BM_Mixed_CutDecode);
BENCHMARK(BM_Mixed_CutDecodeRender);
BENCHMARK(BM_Reports_CutDecode);
BENCHMARK(BM_Reports_CutDecodeRender);

}  // namespace
