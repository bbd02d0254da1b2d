// The lines of the process-wide loggers are queued and written off the threads that log them:
// every line reaches every file that takes it, in the order it was logged, however many threads
// log and however much is queued; a warning and the process's exit write out what was logged.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/logger.h>

#include "common/log_files.hpp"
#include "common/logging.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> lines_of(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The sequence numbers of the lines holding `marker`, in file order.
std::vector<long> numbers_in(const fs::path& file, const std::string& marker) {
  std::vector<long> out;
  for (const auto& line : lines_of(file)) {
    const auto at = line.find(marker);
    if (at != std::string::npos) out.push_back(std::stol(line.substr(at + marker.size())));
  }
  return out;
}

class LogQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() /
              ("korvane_log_queue_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }
  fs::path folder_;
};

TEST_F(LogQueue, LinesOfManyThreadsKeepTheirOrderInEveryFile) {
  const std::vector<std::string> boards = {"/dev/ttyA", "/dev/ttyB", "/dev/ttyC", "/dev/ttyD"};
  auto program = make_rotating_file_sink(folder_ / "program.log", 1ull << 30, 0);
  auto devices = shared_rotating_file_sink(folder_ / "devices.txt", 1ull << 30, 0);
  devices->set_formatter(make_device_log_formatter());
  devices->set_level(spdlog::level::trace);
  std::vector<spdlog::sink_ptr> attached = {program};
  for (const auto& board : boards) attached.push_back(log::board_sink(devices, board));
  for (const auto& sink : attached) log::add_sink(sink);

  // More than the queue holds before a logging thread hands it on itself; the order the lines are
  // logged in is the order of their numbers, taken under one lock.
  constexpr long kLines = 30000;
  const std::string padding(560, 'x');
  std::mutex order;
  long next = 0;
  std::vector<std::thread> threads;
  for (const auto& board : boards)
    threads.emplace_back([&, board] {
      log::BoardScope scope(board);
      const auto logger = log::get(board == boards[0] ? "serialnode" : "rtlsnode");
      for (;;) {
        std::lock_guard lock(order);
        if (next == kLines) return;
        if (next % 1000 == 999) {
          log::LineBatch batch;
          batch.open_line(spdlog::level::info).append(padding + " line #" + std::to_string(next++));
          log::write(*logger, batch);
        } else {
          logger->debug("{} line #{}", padding, next++);
        }
      }
    });
  for (auto& t : threads) t.join();
  log::root()->debug("a line of no board");
  flush_log_sinks();
  for (const auto& sink : attached) log::remove_sink(sink);

  std::vector<long> expected(kLines);
  for (long i = 0; i < kLines; ++i) expected[static_cast<size_t>(i)] = i;
  EXPECT_EQ(numbers_in(folder_ / "program.log", " line #"), expected) << "program log";
  EXPECT_EQ(numbers_in(folder_ / "devices.txt", " line #"), expected) << "device log";
  EXPECT_EQ(lines_of(folder_ / "program.log").back().substr(23), " - root                 - DEBUG : a line of no board");
  EXPECT_EQ(lines_of(folder_ / "devices.txt").size(), static_cast<size_t>(kLines));
}

// A batch handed to the queue leaves its buffers there and takes back ones that earlier batches
// and single lines left: the relay's batch, reused from read to read, loses, mixes or repeats no
// line, whatever the sizes, and other threads' lines go on between its batches.
TEST_F(LogQueue, AReusedBatchKeepsEveryLineWhole) {
  const auto file = folder_ / "program.log";
  auto sink = make_rotating_file_sink(file, 1ull << 30, 0);
  log::add_sink(sink);
  // Batches of one line to a few thousand, lines of a few bytes to 64 KiB: their buffers exceed
  // what the queue keeps for reuse.
  const std::vector<std::pair<int, size_t>> rounds = {{1, 10}, {3000, 300}, {2, 65536}, {500, 1}, {40, 4000}, {1, 0}};
  std::atomic<bool> done{false};
  std::thread other([&] {
    for (long i = 0; !done; ++i) log::get("rtlsnode")->debug("other line #{}", i);
  });
  log::LineBatch batch;
  std::vector<std::string> expected;
  long next = 0;
  for (int repeat = 0; repeat < 3; ++repeat)
    for (const auto& [lines, size] : rounds) {
      for (int i = 0; i < lines; ++i) {
        const long n = next++;
        std::string text = "batch line #" + std::to_string(n) + " " + std::string(size, static_cast<char>('a' + n % 26));
        batch.open_line(spdlog::level::info).append(text);
        expected.push_back(text);
      }
      log::write(*log::root(), batch);
      EXPECT_TRUE(batch.empty());
      if (repeat == 1) flush_log_sinks();  // the queue's segments go back for reuse between batches
    }
  done = true;
  other.join();
  flush_log_sinks();
  log::remove_sink(sink);

  std::vector<std::string> got;
  std::vector<long> others;
  for (const auto& line : lines_of(file)) {
    if (auto at = line.find(" - INFO : batch line #"); at != std::string::npos) got.push_back(line.substr(at + 10));
    else if (auto o = line.find("other line #"); o != std::string::npos) others.push_back(std::stol(line.substr(o + 12)));
  }
  EXPECT_EQ(got, expected);
  for (size_t i = 0; i < others.size(); ++i) ASSERT_EQ(others[i], static_cast<long>(i)) << "the other thread's lines";
}

// One record laid out by two layouts: each writes the text its own way, a clean text as it is.
TEST_F(LogQueue, EachLayoutWritesTheRecordsItShares) {
  struct Case {
    std::string text, program, device;
  };
  const std::vector<Case> cases = {
      {"plain text", "plain text", "plain text"},
      {"two\nlines", "two\\nlines", "two\nlines"},
      {"an \x1b escape", "an \\u001b escape", "an \\u001b escape"},
  };
  const std::string board = "/dev/ttyQ";
  auto program = make_rotating_file_sink(folder_ / "program.log", 1ull << 30, 0);
  auto devices = shared_rotating_file_sink(folder_ / "devices.txt", 1ull << 30, 0);
  devices->set_formatter(make_device_log_formatter());
  const auto device = log::board_sink(devices, board);
  log::add_sink(program);
  log::add_sink(device);
  {
    log::BoardScope scope(board);
    log::LineBatch batch;
    for (const auto& c : cases) {
      log::root()->info("single {}", c.text);
      batch.open_line(spdlog::level::info).append("batch " + c.text);
    }
    log::write(*log::root(), batch);
  }
  flush_log_sinks();
  log::remove_sink(device);
  log::remove_sink(program);

  std::string program_text, device_text;
  for (const auto& line : lines_of(folder_ / "program.log")) program_text += line + "\n";
  for (const auto& line : lines_of(folder_ / "devices.txt")) device_text += line + "\n";
  for (const auto& c : cases)
    for (const std::string kind : {"single ", "batch "}) {
      EXPECT_NE(program_text.find(" - INFO : " + kind + c.program + "\n"), std::string::npos) << kind << c.program << "\n" << program_text;
      EXPECT_NE(device_text.find("INFO - " + kind + c.device + "\n"), std::string::npos) << kind << c.device << "\n" << device_text;
    }
}

TEST_F(LogQueue, AWarningIsWrittenAtOnceWithEverythingBeforeIt) {
  const auto file = folder_ / "program.log";
  auto sink = make_rotating_file_sink(file, 1ull << 30, 0);
  log::add_sink(sink);
  for (int i = 0; i < 100; ++i) log::get("rtlsnode")->debug("before {}", i);
  log::get("serialnode")->warn("the warning");
  const auto lines = lines_of(file);
  log::remove_sink(sink);
  ASSERT_EQ(lines.size(), 101u);
  EXPECT_NE(lines.front().find(" - rtlsnode             - DEBUG : before 0"), std::string::npos) << lines.front();
  EXPECT_NE(lines.back().find(" - serialnode           - WARNING : the warning"), std::string::npos) << lines.back();
}

#if defined(__linux__)
// Run by the next test in a process of its own, which logs and exits without a flush.
TEST(LogQueueChild, LogsFromThreadsAndExits) {
  const char* file = std::getenv("KORVANE_LOG_QUEUE_CHILD_FILE");
  if (!file) GTEST_SKIP() << "started by LogQueue.ExitWritesEveryLineLogged";
  log::add_sink(make_rotating_file_sink(file, 1ull << 30, 0));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 2500; ++i) log::get("rtlsnode")->debug("thread {} line {}", t, i);
    });
  for (auto& t : threads) t.join();
  std::exit(0);
}

TEST_F(LogQueue, ExitWritesEveryLineLogged) {
  const auto file = folder_ / "child.log";
  const std::string command = "KORVANE_LOG_QUEUE_CHILD_FILE='" + file.string() +
                              "' " + fs::read_symlink("/proc/self/exe").string() + " --gtest_filter=LogQueueChild.LogsFromThreadsAndExits >/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const auto lines = lines_of(file);
  EXPECT_EQ(lines.size(), 10000u);
  for (int t = 0; t < 4; ++t) {
    std::vector<long> numbers;
    for (const auto& line : lines) {
      const std::string marker = "thread " + std::to_string(t) + " line ";
      const auto at = line.find(marker);
      if (at != std::string::npos) numbers.push_back(std::stol(line.substr(at + marker.size())));
    }
    ASSERT_EQ(numbers.size(), 2500u) << "thread " << t;
    for (long i = 0; i < 2500; ++i) EXPECT_EQ(numbers[static_cast<size_t>(i)], i) << "thread " << t;
  }
}
#endif

}  // namespace
}  // namespace korvane
