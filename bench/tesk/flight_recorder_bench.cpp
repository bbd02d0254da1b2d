// What the flight recorder costs the serial node per read: one record of a typical read (a batch
// of connection-monitor reports at line rate), with the ring full so that every record also evicts.
// At ten boards, line rate is about 5000 reads a second in all (one per 2 ms batch and board), so
// the time per read times 5000 is the recorders' share of a core.
#include <benchmark/benchmark.h>

#include "tesk/capture.hpp"
#include "tesk/flight_recorder.hpp"
#include "rtls/rtls_subsystem.hpp"

namespace {

void BM_RecordRead(benchmark::State& state) {
  tesk::FlightRecorder recorder("bench", tesk::FlightRecorder::kDefaultCapacity);
  const tesk::Bytes read(static_cast<size_t>(state.range(0)), 0x5A);
  // Past the kept opening and round the ring once, as after minutes of streaming.
  for (size_t i = 0; i < 2 * tesk::FlightRecorder::kDefaultCapacity / read.size(); ++i) recorder.received(read);
  for (auto _ : state) recorder.received(read);
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_RecordRead)->Arg(26)->Arg(104)->Arg(4096);

// Making a capture of a full recorder: reading it out, cutting it into packets, writing pcapng.
void BM_WriteCapture(benchmark::State& state) {
  auto recorder = std::make_shared<tesk::FlightRecorder>("bench", tesk::FlightRecorder::kDefaultCapacity);
  // CM report frames of a flood, four to a read.
  tesk::Bytes read;
  for (int i = 0; i < 4; ++i)
    tesk::TESKParser::build_into(read, 2, rtls::kRtlsSubsystem, 144, tesk::Bytes{18, 0, 0, 0, 12, 0, 0, 1, 0xC4, 5, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0});
  for (size_t i = 0; i < tesk::FlightRecorder::kDefaultCapacity / read.size(); ++i) recorder->received(read);
  size_t bytes = 0;
  for (auto _ : state) bytes += tesk::write_capture({{recorder, "bench"}}, rtls::nodeSubsystemMap(), "bench").size();
  state.counters["pcapng_MiB"] = double(bytes) / double(state.iterations()) / (1024 * 1024);
}
BENCHMARK(BM_WriteCapture)->Unit(benchmark::kMillisecond);

}  // namespace
