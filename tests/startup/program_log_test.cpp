// The program log's file name, file layout and rotation.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include <spdlog/logger.h>

#include "common/logging.hpp"
#include "startup/program_log.hpp"

namespace korvane {
namespace {

std::string read(const std::filesystem::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class ProgramLog : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() /
              ("korvane_log_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  std::filesystem::path folder_;
};

TEST(ProgramLogName, MonthDayYearTimeAndSuffix) {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 11;
  t.tm_mday = 17;
  t.tm_hour = 15;
  t.tm_min = 42;
  t.tm_sec = 33;
  EXPECT_EQ(log_file_name(t, "_korvane.log"), "12172026154233_korvane.log");
  t.tm_mon = 0;
  t.tm_mday = 2;
  t.tm_hour = 3;
  t.tm_min = 4;
  t.tm_sec = 5;
  EXPECT_EQ(log_file_name(t, "_wsp.log"), "01022026030405_wsp.log");
}

TEST_F(ProgramLog, FileLayoutForEveryLevel) {
  auto file = folder_ / "a.log";
  auto sink = make_rotating_file_sink(file, PROGRAM_LOG_MAX_BYTES, PROGRAM_LOG_BACKUP_COUNT);
  spdlog::logger root("root", sink), named("rtlsnode", sink), long_name("a_name_longer_than_twenty", sink);
  for (auto* l : {&root, &named, &long_name}) l->set_level(spdlog::level::debug);
  root.debug("d {}", 1);
  named.info("i");
  root.warn("w");
  named.error("e");
  long_name.critical("c");
  sink->flush();
  std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3})";
  std::regex expected(stamp + " - root                 - DEBUG : d 1\n" + stamp +
                      " - rtlsnode             - INFO : i\n" + stamp + " - root                 - WARNING : w\n" +
                      stamp + " - rtlsnode             - ERROR : e\n" + stamp +
                      " - a_name_longer_than_twenty - CRITICAL : c\n");
  EXPECT_TRUE(std::regex_match(read(file), expected)) << read(file);
}

TEST_F(ProgramLog, RotatesBeforeTheLimitAndKeepsTheBackups) {
  auto file = folder_ / "r.log";
  // Each record is 23 + 3 + 20 + 3 + 4 + 3 + 10 + 1 = 67 bytes; three fit below 210 bytes.
  auto sink = make_rotating_file_sink(file, 210, 3);
  spdlog::logger root("root", sink);
  root.set_level(spdlog::level::debug);
  for (int i = 0; i < 20; ++i) root.info("record {:03}", i);
  sink->flush();
  auto lines = [&](const std::filesystem::path& p) {
    std::vector<std::string> out;
    std::istringstream in(read(p));
    for (std::string l; std::getline(in, l);) out.push_back(l.substr(l.size() - 10));
    return out;
  };
  EXPECT_EQ(lines(file), (std::vector<std::string>{"record 018", "record 019"}));
  EXPECT_EQ(lines(file.string() + ".1"), (std::vector<std::string>{"record 015", "record 016", "record 017"}));
  EXPECT_EQ(lines(file.string() + ".2"), (std::vector<std::string>{"record 012", "record 013", "record 014"}));
  EXPECT_EQ(lines(file.string() + ".3"), (std::vector<std::string>{"record 009", "record 010", "record 011"}));
  EXPECT_FALSE(std::filesystem::exists(file.string() + ".4"));
  for (auto& p : {file.string(), file.string() + ".1"}) EXPECT_LT(std::filesystem::file_size(p), 210u);
}

TEST_F(ProgramLog, AppendsToAnExistingFile) {
  auto file = folder_ / "x.log";
  std::ofstream(file) << "earlier\n";
  {
    auto sink = make_rotating_file_sink(file, PROGRAM_LOG_MAX_BYTES, 1);
    spdlog::logger root("root", sink);
    root.info("later");
    sink->flush();
  }
  auto text = read(file);
  EXPECT_EQ(text.substr(0, 8), "earlier\n");
  EXPECT_NE(text.find("INFO : later"), std::string::npos);
}

}  // namespace
}  // namespace korvane

namespace korvane {
namespace {

TEST_F(ProgramLog, LineBreaksInsideATextCannotStartALine) {
  auto file = folder_ / "a.log";
  auto sink = make_rotating_file_sink(file, PROGRAM_LOG_MAX_BYTES, 1);
  spdlog::logger logger("root", sink);
  logger.set_level(spdlog::level::debug);
  logger.info("Received data from UI: {}", "x\n2026-01-01 00:00:00,000 - root - INFO : forged");
  logger.info("\n  ---- NOTE ----");
  sink->flush();
  const std::string text = read(file);
  EXPECT_NE(text.find("Received data from UI: x\\n2026-01-01 00:00:00,000 - root - INFO : forged\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find(" : \n  ---- NOTE ----\n"), std::string::npos) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
#if !defined(_WIN32)  // Windows files carry no POSIX permission bits
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
}

TEST_F(ProgramLog, ADeviceLogTakesOnlyItsOwnBoardsRecords) {
  std::map<std::string, spdlog::sink_ptr> files;
  for (const char* board : {"/dev/ttyA", "/dev/ttyB"}) {
    auto sink = log::board_sink(make_rotating_file_sink(folder_ / (std::string(board + 5) + ".log"), PROGRAM_LOG_MAX_BYTES, 1),
                                board);
    sink->set_level(spdlog::level::debug);
    log::add_sink(sink);
    files[board] = sink;
  }
  std::thread board_a([] {
    log::BoardScope scope("/dev/ttyA");
    log::get("serialnode")->info("from the thread of A");
  });
  board_a.join();
  log::board_logger("/dev/ttyB", spdlog::level::debug)->info("through the logger of B");
  log::root()->info("from no board");
  for (auto& [board, sink] : files) {
    sink->flush();
    log::remove_sink(sink);
  }
  const std::string a = read(folder_ / "ttyA.log"), b = read(folder_ / "ttyB.log");
  EXPECT_NE(a.find("from the thread of A"), std::string::npos);
  EXPECT_EQ(a.find("through the logger of B"), std::string::npos);
  EXPECT_NE(b.find("through the logger of B"), std::string::npos);
  EXPECT_EQ(b.find("from the thread of A"), std::string::npos);
  EXPECT_EQ((a + b).find("from no board"), std::string::npos);
}

TEST_F(ProgramLog, BoardsSharingOneLogFileRollItOverTogether) {
  const auto file = folder_ / "shared.log";
  constexpr std::uintmax_t kLimit = 2000;
  const std::vector<std::string> boards = {"/dev/ttyA", "/dev/ttyB", "/dev/ttyC"};
  std::vector<spdlog::sink_ptr> sinks;
  for (const auto& board : boards) {
    auto file_sink = shared_rotating_file_sink(file, kLimit, 100);
    EXPECT_EQ(file_sink, shared_rotating_file_sink(folder_ / "." / "shared.log", kLimit, 100)) << "one sink per file";
    auto sink = log::board_sink(file_sink, board);
    sink->set_level(spdlog::level::debug);
    log::add_sink(sink);
    sinks.push_back(sink);
  }
  constexpr int kLines = 100;
  std::vector<std::thread> threads;
  for (const auto& board : boards)
    threads.emplace_back([board] {
      log::BoardScope scope(board);
      for (int i = 0; i < kLines; ++i) log::get("serialnode")->debug("{} line {:03}", board, i);
    });
  for (auto& t : threads) t.join();
  for (auto& sink : sinks) {
    sink->flush();
    log::remove_sink(sink);
  }
  int lines = 0, files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
    ++files;
    EXPECT_LT(entry.file_size(), kLimit) << entry.path() << " went past the limit";
    const std::string text = read(entry.path());
    lines += static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }
  EXPECT_EQ(lines, kLines * static_cast<int>(boards.size())) << "every line is in one of the files";
  EXPECT_GT(files, 3);
}

}  // namespace
}  // namespace korvane

namespace korvane {
namespace {

TEST(LogFileKinds, NamesOfTheKindAndTheirBackups) {
  const LogFileKind device{"##_##_####_##_##_##", "_restapi.log"};
  const LogFileKind program = program_log_kind("_korvane.log");
  struct Case {
    const LogFileKind& kind;
    const char* name;
    bool matches;
  };
  const Case cases[] = {
      {device, "12_17_2026_15_42_33_restapi.log", true},  {device, "12_17_2026_15_42_33_restapi.log.7", true},
      {device, "12_17_2026_15_42_33_restapi.log.", false}, {device, "12_17_2026_15_42_33_restapi.log.x", false},
      {device, "12172026154233_restapi.log", false},       {device, "12_17_2026_15_42_3a_restapi.log", false},
      {device, "12_17_2026_15_42_33_wsp.log", false},      {device, "notes.txt", false},
      {program, "12172026154233_korvane.log", true},       {program, "12172026154233_korvane.log.1000", true},
      {program, "12172026154233_wsp.log", false},          {program, "1217202615423_korvane.log", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.kind.matches(c.name), c.matches) << c.name;
}

TEST_F(ProgramLog, ABoundedFolderIsPrunedAtOnceAndAtEveryRollOver) {
  const LogFileKind kind{"##_##_####_##_##_##", "_restapi.log"};
  namespace fs = std::filesystem;
  for (int day = 1; day <= 6; ++day) {
    const auto file = folder_ / ("01_0" + std::to_string(day) + "_2020_00_00_00_restapi.log");
    std::ofstream(file) << "old\n";
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(24 * (10 - day)));
  }
  std::ofstream(folder_ / "notes.txt") << "not a log";
  std::ofstream(folder_ / "01_01_2020_00_00_00_other.log") << "another kind";
  const auto current = folder_ / "02_01_2020_00_00_00_restapi.log";
  auto of_kind = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder_))
      if (kind.matches(e.path().filename().string())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };

  bound_log_files(folder_, kind, 4, current);
  EXPECT_EQ(of_kind(), (std::vector<std::string>{"01_04_2020_00_00_00_restapi.log", "01_05_2020_00_00_00_restapi.log",
                                                 "01_06_2020_00_00_00_restapi.log"}))
      << "the three newest and the file about to be written";

  // Whoever opens the file (here a device log's shared sink) prunes the folder when it rolls over.
  auto sink = shared_rotating_file_sink(current, 200, 10);
  spdlog::logger logger("root", sink);
  logger.set_level(spdlog::level::debug);
  for (int i = 0; i < 40; ++i) {
    logger.info("record {:03}", i);
    sink->flush();  // each roll-over leaves a backup with a later time than the one before
  }
  const auto left = of_kind();
  EXPECT_EQ(left.size(), 4u);
  EXPECT_TRUE(std::find(left.begin(), left.end(), current.filename().string()) != left.end());
  EXPECT_TRUE(std::find(left.begin(), left.end(), current.filename().string() + ".1") != left.end());
  EXPECT_TRUE(fs::exists(folder_ / "notes.txt"));
  EXPECT_TRUE(fs::exists(folder_ / "01_01_2020_00_00_00_other.log"));
}

}  // namespace
}  // namespace korvane

// Rolled files are compressed where zstd is among the build machine's libraries (not for Windows).
#if !defined(_WIN32)
#include <zstd.h>

namespace korvane {
namespace {

// A compressed backup's text, read back as zstdcat would.
std::string decompressed(const std::filesystem::path& p) {
  const std::string packed = read(p);
  std::string text;
  ZSTD_DCtx* ctx = ZSTD_createDCtx();
  ZSTD_inBuffer in{packed.data(), packed.size(), 0};
  std::vector<char> buffer(ZSTD_DStreamOutSize());
  size_t left = 1;
  while (in.pos < in.size) {
    ZSTD_outBuffer out{buffer.data(), buffer.size(), 0};
    left = ZSTD_decompressStream(ctx, &out, &in);
    if (ZSTD_isError(left)) break;
    text.append(buffer.data(), out.pos);
  }
  ZSTD_freeDCtx(ctx);
  EXPECT_EQ(left, 0u) << p << " is not one whole zstd frame";
  return text;
}

std::vector<std::string> record_numbers(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l.substr(l.size() - 10));
  return out;
}

TEST(LogFileKinds, CompressedBackupsAreOfTheKind) {
  const LogFileKind program = program_log_kind("_korvane.log");
  const std::pair<const char*, bool> cases[] = {
      {"12172026154233_korvane.log.1.zst", true},      {"12172026154233_korvane.log.1000.zst", true},
      {"12172026154233_korvane.log.zst", false},       {"12172026154233_korvane.log.1.zst.part", false},
      {"12172026154233_korvane.log.pending3", false},  {"12172026154233_korvane.log.1.gz", false},
  };
  for (const auto& [name, matches] : cases) EXPECT_EQ(program.matches(name), matches) << name;
}

TEST_F(ProgramLog, RolledFilesAreCompressedNumberedAndReadBackWhole) {
  namespace fs = std::filesystem;
  const auto file = folder_ / "12172026154233_korvane.log";
  // Seven older files of the kind, so the bound of 6 prunes two of them; the compressed backups
  // do not count against it.
  for (int i = 1; i <= 7; ++i) {
    const auto old = folder_ / ("0101202000000" + std::to_string(i) + "_korvane.log");
    std::ofstream(old) << "old\n";
    fs::last_write_time(old, fs::file_time_type::clock::now() - std::chrono::hours(24 * (10 - i)));
  }
  bound_log_files(folder_, program_log_kind("_korvane.log"), 6, file);
  {
    auto sink = make_rotating_file_sink(file, 210, 3, RolledFiles::compressed);
    spdlog::logger root("root", sink);
    root.set_level(spdlog::level::debug);
    for (int i = 0; i < 20; ++i) {
      root.info("record {:03}", i);
      sink->flush();  // each backup gets a later time than the one before
    }
    finish_log_compression();
    EXPECT_EQ(record_numbers(read(file)), (std::vector<std::string>{"record 018", "record 019"}));
    EXPECT_EQ(record_numbers(decompressed(file.string() + ".1.zst")),
              (std::vector<std::string>{"record 015", "record 016", "record 017"}));
    EXPECT_EQ(record_numbers(decompressed(file.string() + ".2.zst")),
              (std::vector<std::string>{"record 012", "record 013", "record 014"}));
    EXPECT_EQ(record_numbers(decompressed(file.string() + ".3.zst")),
              (std::vector<std::string>{"record 009", "record 010", "record 011"}));
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder_)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  // The bound of 6: the live file and the five newest older files, beside the three compressed
  // backups; nothing pending, partial or uncompressed is left.
  EXPECT_EQ(names, (std::vector<std::string>{"01012020000003_korvane.log", "01012020000004_korvane.log",
                                             "01012020000005_korvane.log", "01012020000006_korvane.log",
                                             "01012020000007_korvane.log", "12172026154233_korvane.log",
                                             "12172026154233_korvane.log.1.zst", "12172026154233_korvane.log.2.zst",
                                             "12172026154233_korvane.log.3.zst"}));

  // Compressed backups are bounded by the room the log's files take: the oldest go first.
  std::uintmax_t all = 0, newest_backups = 0;
  for (const auto& n : names) {
    const auto size = fs::file_size(folder_ / n);
    all += size;
    if (n.ends_with(".1.zst") || n.ends_with(".2.zst")) newest_backups += size;
  }
  const auto backup3 = fs::file_size(folder_ / "12172026154233_korvane.log.3.zst");
  prune_log_files(folder_, program_log_kind("_korvane.log"), 6, file, all - 1);
  EXPECT_FALSE(fs::exists(folder_ / "12172026154233_korvane.log.3.zst")) << "the oldest backup goes first";
  EXPECT_TRUE(fs::exists(folder_ / "12172026154233_korvane.log.2.zst"));
  prune_log_files(folder_, program_log_kind("_korvane.log"), 6, file, all - backup3 - newest_backups);
  EXPECT_FALSE(fs::exists(folder_ / "12172026154233_korvane.log.1.zst"));
  EXPECT_FALSE(fs::exists(folder_ / "12172026154233_korvane.log.2.zst"));
  EXPECT_TRUE(fs::exists(file)) << "the file being written stays whatever the bound";
  EXPECT_TRUE(fs::exists(folder_ / "01012020000003_korvane.log")) << "the bound of files is not the bound of bytes";
}

}  // namespace
}  // namespace korvane
#endif  // !_WIN32

namespace korvane {
namespace {

TEST(DeviceLogLayout, TimeNameAndLevelAlignedBeforeTheText) {
  auto formatter = make_device_log_formatter();
  struct Case {
    const char* logger;
    spdlog::level::level_enum level;
    const char* text;
    std::string expected;  // after the time stamp
  };
  const std::vector<Case> cases = {
      {"root", spdlog::level::info, "Device info : x", "      root -     INFO - Device info : x\n"},
      {"serialnode", spdlog::level::debug, "two\nlines", " serialnode -    DEBUG - two\nlines\n"},
      {"rtls_websocket", spdlog::level::warn, "w", " rtls_websocket -  WARNING - w\n"},
  };
  // 2026-12-17 15:42:33.071 local time, and the same second again with other milliseconds.
  std::tm tm{};
  tm.tm_year = 2026 - 1900, tm.tm_mon = 11, tm.tm_mday = 17, tm.tm_hour = 15, tm.tm_min = 42, tm.tm_sec = 33;
  tm.tm_isdst = -1;
  const auto second = spdlog::log_clock::from_time_t(std::mktime(&tm));
  for (int ms : {71, 999, 5}) {
    for (const auto& c : cases) {
      spdlog::details::log_msg msg(second + std::chrono::milliseconds(ms), {}, c.logger, c.level, c.text);
      spdlog::memory_buf_t out;
      formatter->format(msg, out);
      char stamp[40];
      std::snprintf(stamp, sizeof stamp, "[2026-12-17 15:42:33,%03d]", ms);
      EXPECT_EQ(std::string(out.data(), out.size()), std::string(stamp) + c.expected);
    }
  }
}

}  // namespace
}  // namespace korvane
