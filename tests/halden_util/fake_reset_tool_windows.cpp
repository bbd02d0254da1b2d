// Stands in for haldenreset.exe in the Windows wrapper test. It appends its words, one line per
// run, to args.txt beside itself, then by KORVANE_FAKE_TOOL: ends with 0 ("ok"), with 1 ("fail"),
// or ("hang") writes its process id to pid.txt and waits until the event named there is set.
#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/executable_path.hpp"

int main(int argc, char** argv) {
  const auto folder = korvane::platform::executable_path().parent_path();
  {
    std::string line;
    for (int i = 1; i < argc; ++i) line += std::string(i > 1 ? " " : "") + argv[i];
    std::ofstream(folder / "args.txt", std::ios::app) << line << "\n";
  }
  const char* mode = std::getenv("KORVANE_FAKE_TOOL");
  const std::string how = mode ? mode : "ok";
  if (how == "fail") return 1;
  if (how.rfind("hang ", 0) == 0) {
    std::ofstream(folder / "pid.txt") << ::GetCurrentProcessId() << "\n";
    const HANDLE release = ::OpenEventA(SYNCHRONIZE, FALSE, how.substr(5).c_str());
    ::WaitForSingleObject(release, 60000);
    return 0;
  }
  return 0;
}
