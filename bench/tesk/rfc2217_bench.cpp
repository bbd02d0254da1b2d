// What an rfc2217:// port adds per read: undoubling IAC and removing Telnet commands in place,
// and doubling IAC on the way out. The stream is random bytes (about 1 in 256 an IAC) read in
// 4096-byte chunks, as the serial node reads them, with a modem-state notification per chunk.
#include <benchmark/benchmark.h>

#include <random>

#include "tesk/rfc2217.hpp"

namespace {

using tesk::Bytes;

Bytes random_data(size_t size) {
  std::mt19937 rng(2217);
  Bytes data(size);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  return data;
}

void BM_Rfc2217_Decode(benchmark::State& state) {
  const Bytes data = random_data(1 << 20);
  Bytes wire;
  for (size_t at = 0; at < data.size(); at += 4000) {
    tesk::Rfc2217Codec::encode(std::span(data).subspan(at, std::min<size_t>(4000, data.size() - at)), wire);
    wire.insert(wire.end(), {0xFF, 0xFA, 44, 107, 0x30, 0xFF, 0xF0});
  }
  tesk::Rfc2217Codec codec(460800);
  Bytes chunk(4096);
  for (auto _ : state) {
    for (size_t at = 0; at < wire.size(); at += chunk.size()) {
      const size_t n = std::min(chunk.size(), wire.size() - at);
      std::copy_n(wire.begin() + static_cast<std::ptrdiff_t>(at), n, chunk.begin());
      benchmark::DoNotOptimize(codec.decode(std::span(chunk.data(), n)));
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_Rfc2217_Decode);

// The copy into the chunk alone, to set against the decode above.
void BM_Rfc2217_CopyOnly(benchmark::State& state) {
  const Bytes wire = random_data(1 << 20);
  Bytes chunk(4096);
  for (auto _ : state) {
    for (size_t at = 0; at < wire.size(); at += chunk.size()) {
      const size_t n = std::min(chunk.size(), wire.size() - at);
      std::copy_n(wire.begin() + static_cast<std::ptrdiff_t>(at), n, chunk.begin());
      benchmark::DoNotOptimize(chunk.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_Rfc2217_CopyOnly);

void BM_Rfc2217_EncodeFrame(benchmark::State& state) {
  const Bytes frame = random_data(64);
  Bytes out;
  for (auto _ : state) {
    out.clear();
    tesk::Rfc2217Codec::encode(frame, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_Rfc2217_EncodeFrame);

}  // namespace
