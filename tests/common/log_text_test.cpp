// What a record's text becomes in every log layout: control characters written as \u001b and
// the like, line breaks inside a program log's line as \n and \r, a device log's line breaks as
// they are, printable text (also beyond ASCII) unchanged; through a file line, a batch of lines,
// the console and the device layout alike.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <spdlog/details/log_msg.h>
#include <spdlog/logger.h>

#include "common/log_files.hpp"
#include "common/logging.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

struct Case {
  std::string text;
  std::string program;  // as a program log writes it
  std::string device;   // as a device log writes it
};

// 40 printable bytes, so that a control character sits past the first 16-byte blocks.
const std::string kRun = "0123456789abcdefghijklmnopqrstuvwxyzABCD";

const Case kCases[] = {
    {"plain text", "plain text", "plain text"},
    {"\x1b[2J\x1b[Hcleared", "\\u001b[2J\\u001b[Hcleared", "\\u001b[2J\\u001b[Hcleared"},
    {"a\0b"s, "a\\u0000b", "a\\u0000b"},
    {"bell\a back\b tab\t vt\v ff\f", "bell\\u0007 back\\u0008 tab\\u0009 vt\\u000b ff\\u000c",
     "bell\\u0007 back\\u0008 tab\\u0009 vt\\u000b ff\\u000c"},
    {"del\x7f", "del\\u007f", "del\\u007f"},
    {"csi \xc2\x9b" "2J nel \xc2\x85", "csi \\u009b2J nel \\u0085", "csi \\u009b2J nel \\u0085"},
    {"nbsp \xc2\xa0 \xc3\xa9 \xe2\x80\x9b \xf0\x9f\x99\x82", "nbsp \xc2\xa0 \xc3\xa9 \xe2\x80\x9b \xf0\x9f\x99\x82",
     "nbsp \xc2\xa0 \xc3\xa9 \xe2\x80\x9b \xf0\x9f\x99\x82"},
    {"x\n2026-01-01 00:00:00,000 - root - INFO : forged\rend", "x\\n2026-01-01 00:00:00,000 - root - INFO : forged\\rend",
     "x\n2026-01-01 00:00:00,000 - root - INFO : forged\rend"},
    {"\n  block\n", "\n  block\n", "\n  block\n"},
    {"\r\n\x1b\n", "\r\n\\u001b\n", "\r\n\\u001b\n"},
    {kRun + "\x1b" + kRun + "\x01", kRun + "\\u001b" + kRun + "\\u0001", kRun + "\\u001b" + kRun + "\\u0001"},
    {kRun + "\xc2", kRun + "\xc2", kRun + "\xc2"},
};

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The line's text: what follows the layout's " : " (file) or ": " (console), without the final
// line feed.
std::string text_of(const std::string& line, const std::string& after) {
  const auto at = line.find(after);
  if (at == std::string::npos || line.empty() || line.back() != '\n') return "(no line: " + line + ")";
  return line.substr(at + after.size(), line.size() - at - after.size() - 1);
}

class LogText : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("korvane_log_text_" + std::to_string(::getpid()));
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }
  fs::path folder_;
};

TEST_F(LogText, EveryLayoutWritesControlCharactersAsText) {
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE("case " + std::to_string(n) + ": " + c.program);
    const auto file = folder_ / ("file" + std::to_string(n) + ".log");
    const auto batch_file = folder_ / ("batch" + std::to_string(n) + ".log");
    ++n;
    {
      auto sink = make_rotating_file_sink(file, 1 << 20, 1);
      spdlog::logger logger("root", sink);
      logger.info("{}", c.text);
      sink->flush();
    }
    EXPECT_EQ(text_of(read(file), " - INFO : "), c.program) << "file line";
    {
      auto sink = make_rotating_file_sink(batch_file, 1 << 20, 1);
      log::add_sink(sink);
      log::LineBatch batch;
      batch.open_line(spdlog::level::info).append(c.text);
      log::write(*log::root(), batch);
      sink->flush();
      log::remove_sink(sink);
    }
    EXPECT_EQ(text_of(read(batch_file), " - INFO : "), c.program) << "batch line";
    {
      auto console = make_console_sink();
      testing::internal::CaptureStderr();
      spdlog::logger logger("root", console);
      logger.info("{}", c.text);
      console->flush();
      EXPECT_EQ(text_of(testing::internal::GetCapturedStderr(), ": "), c.program) << "console line";
    }
    {
      auto layout = make_device_log_formatter();
      spdlog::details::log_msg msg("root", spdlog::level::info, spdlog::string_view_t(c.text.data(), c.text.size()));
      spdlog::memory_buf_t out;
      layout->format(msg, out);
      EXPECT_EQ(text_of(std::string(out.data(), out.size()), "INFO - "), c.device) << "device line";
    }
  }
}

// The text is looked at a block at a time: a control character is found at every place of texts of
// every length around the block sizes, and the printable rest is copied whole.
TEST(LogTextScan, FindsAControlCharacterAtEveryPlace) {
  for (size_t length = 1; length <= 80; ++length) {
    for (size_t at = 0; at < length; ++at) {
      std::string text(length, 'x');
      text[at] = '\x1b';
      std::string expected = text.substr(0, at) + "\\u001b" + text.substr(at + 1);
      std::string out = "> ";
      append_log_text(out, text);
      ASSERT_EQ(out, "> " + expected) << "length " << length << ", at " << at;
      text[at] = '\xc2';
      text.insert(at + 1, 1, '\x9b');
      out.clear();
      append_log_text(out, text, LineBreaks::kept);
      ASSERT_EQ(out, expected.replace(at, 6, "\\u009b")) << "C1, length " << length << ", at " << at;
    }
  }
}

}  // namespace
}  // namespace korvane
