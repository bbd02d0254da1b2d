#pragma once
// Windows: a pipe whose write end is our standard output while it is alive, so that the children
// started meanwhile write into it and the test reads what they say.
#include <windows.h>

#include <string>

namespace korvane::test {

class CapturedOutput {
 public:
  CapturedOutput() {
    ::CreatePipe(&read_, &write_, nullptr, 0);
    saved_ = ::GetStdHandle(STD_OUTPUT_HANDLE);
    ::SetStdHandle(STD_OUTPUT_HANDLE, write_);
  }
  ~CapturedOutput() {
    restore();
    ::CloseHandle(read_);
  }
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;

  // Gives our standard output back and closes our write end: reading ends once the children's do.
  void restore() {
    if (!write_) return;
    ::SetStdHandle(STD_OUTPUT_HANDLE, saved_);
    ::CloseHandle(write_);
    write_ = nullptr;
  }
  std::string read_line() {
    std::string line;
    char c;
    DWORD n = 0;
    while (::ReadFile(read_, &c, 1, &n, nullptr) && n == 1 && c != '\n') line += c;
    return line;
  }
  std::string read_all() {
    std::string text;
    char buffer[256];
    DWORD n = 0;
    while (::ReadFile(read_, buffer, sizeof buffer, &n, nullptr) && n > 0) text.append(buffer, n);
    return text;
  }

 private:
  HANDLE read_ = nullptr;
  HANDLE write_ = nullptr;
  HANDLE saved_ = nullptr;
};

}  // namespace korvane::test
