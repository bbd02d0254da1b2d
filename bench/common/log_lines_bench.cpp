// Cost of one log line on the paths that log per message: the program log's file line, the
// batch of lines a relay writes per read, a device log's line, and the lines of one board report
// in both logs from one or ten board threads. Each line carries a board message of about 250
// bytes; the second argument puts control characters and line breaks in it. Lines logged through
// the process-wide loggers are written on the log writer's thread, so those benchmarks count the
// process's time, not the logging thread's alone.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "ble_device/ble_device.hpp"
#include "common/log_files.hpp"
#include "common/logging.hpp"

namespace {

namespace fs = std::filesystem;

std::string message(bool with_controls) {
  std::string m =
      R"({"node_comport": "/dev/ttyACM0", "message": {"originator": "Nwp", "type": "Event", "subsystem": "RTLS", )"
      R"("command": "RTLS_EVT_NWP", "payload": {"event_type": 18, "connHandle": 1, "rssi": -57, "channel": 12, )"
      R"("seq": 123456, "data": "01:02:03:04:05:06:07:08:09:0A:0B:0C:0D:0E:0F:10"}}})";
  if (with_controls) {
    m.insert(40, "\x1b[2J\x1b[H");
    m.insert(120, "\r\n");
    m.insert(200, std::string(1, '\0'));
  }
  return m;
}

struct Folder {
  Folder() : path(fs::temp_directory_path() / ("korvane_log_bench_" + std::to_string(::getpid()))) {
    fs::create_directories(path);
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

// Files roll over at 32 MiB without backups, so a long run takes no more disk than that.
constexpr std::uintmax_t kFileBytes = 32 * 1024 * 1024;

void BM_ProgramLogLine(benchmark::State& state) {
  Folder folder;
  auto sink = korvane::make_rotating_file_sink(folder.path / "program.log", kFileBytes, 0);
  spdlog::logger logger("rtls_websocket", sink);
  logger.set_level(spdlog::level::debug);
  const std::string text = message(state.range(0) != 0);
  for (auto _ : state) logger.info("Received data from backend: {}", text);
  sink->flush();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProgramLogLine)->Arg(0)->Arg(1);

void BM_ProgramLogBatch(benchmark::State& state) {
  Folder folder;
  auto sink = korvane::make_rotating_file_sink(folder.path / "batch.log", kFileBytes, 0);
  korvane::log::add_sink(sink);
  const std::string text = message(state.range(0) != 0);
  korvane::log::LineBatch batch;
  constexpr int kLines = 64;
  benchmark::IterationCount done = 0;
  for (auto _ : state) {
    for (int i = 0; i < kLines; ++i) batch.open_line(spdlog::level::info).append("Received data from backend: ").append(text);
    korvane::log::write(*korvane::log::root(), batch);
    if (++done == state.max_iterations) sink->flush();
  }
  korvane::log::remove_sink(sink);
  state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_ProgramLogBatch)->Arg(0)->Arg(1)->MeasureProcessCPUTime();

void BM_DeviceLogLine(benchmark::State& state) {
  Folder folder;
  {
    // Opens no port: the device's log alone, at 8 MiB a file.
    ble_device::BleDevice device("/dev/ttyBENCH", folder.path / "device.txt", ble_device::BleDeviceLoggingLevel::DEBUG,
                                 std::nullopt, 8);
    const std::string text = message(state.range(0) != 0);
    benchmark::IterationCount done = 0;
    for (auto _ : state) {
      device.logger()->debug("NODE : 66:55:44:33:22:11 NWP_CM_REPORT --> {}", text);
      if (++done == state.max_iterations) korvane::flush_log_sinks();
    }
    device.done();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DeviceLogLine)->Arg(0)->Arg(1)->MeasureProcessCPUTime();

// One report of a board as its serial thread logs it at debug level: the read's size, what is
// left after the frame is cut, the frame's text, the node's subscriber line with the text again,
// and what is left after the last cut; each line goes to the program log and to the device log
// that the boards share. Items are reports, of all threads together.
std::string board_name(int i) { return "/dev/ttyBENCH" + std::to_string(i); }

struct ReportLogs {
  explicit ReportLogs(int boards)
      : program(korvane::make_rotating_file_sink(folder.path / "program.log", kFileBytes, 0)),
        device_file(korvane::shared_rotating_file_sink(folder.path / "devices.txt", kFileBytes, 0)) {
    device_file->set_formatter(korvane::make_device_log_formatter());
    device_file->set_level(spdlog::level::trace);
    korvane::log::add_sink(program);
    for (int i = 0; i < boards; ++i) {
      devices.push_back(korvane::log::board_sink(device_file, board_name(i)));
      devices.back()->set_level(spdlog::level::trace);
      korvane::log::add_sink(devices.back());
    }
  }
  ~ReportLogs() {
    korvane::flush_log_sinks();
    for (const auto& d : devices) korvane::log::remove_sink(d);
    korvane::log::remove_sink(program);
  }
  Folder folder;
  spdlog::sink_ptr program, device_file;
  std::vector<spdlog::sink_ptr> devices;
};

void BM_BoardReportLines(benchmark::State& state) {
  static std::unique_ptr<ReportLogs> logs;
  if (state.thread_index() == 0) logs = std::make_unique<ReportLogs>(state.threads());
  const std::string port = board_name(state.thread_index());
  korvane::log::BoardScope scope(port);
  const auto& serial = korvane::log::get("serialnode");
  const auto& node = korvane::log::get("rtlsnode");
  const std::string text = message(state.range(0) != 0);
  benchmark::IterationCount done = 0;
  for (auto _ : state) {
    serial->debug("<<< {}", text.size() + 6);
    serial->debug("[{}] <<< {}", port, 0);
    serial->debug("[{}] <<< {}", port, text);
    node->debug("Have {} subscribers for {}", 1, text);
    serial->debug("[{}] <<< {}", port, 0);
    // The lines still queued are written within the time measured.
    if (++done == state.max_iterations) korvane::flush_log_sinks();
  }
  if (state.thread_index() == 0) logs.reset();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BoardReportLines)->Arg(0)->Threads(1)->Threads(10)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace
