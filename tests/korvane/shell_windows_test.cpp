// korvane's shell on Windows: the proxy's child process asked to end through its console group
// and ended outright, the supervisor that starts an ended proxy again and stops a running one in
// order, the sibling program's file name, and the UI folder's files and main.js on Windows paths.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "korvane/korvane_launch.hpp"
#include "korvane/korvane_ui.hpp"
#include "platform/executable_path.hpp"
#include "tests/support/captured_output_windows.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/temp_dir.hpp"

namespace korvane {
namespace {
namespace fs = std::filesystem;
using std::chrono::milliseconds;

// The platform test's probe (tests/platform/stop_probe.exe): it waits for a stop request and says
// which one came ("wait"), or stops at once on its own request ("program").
const std::string stop_probe =
    (platform::executable_path().parent_path().parent_path() / "platform" / "stop_probe.exe").string();

// Console events travel within one console: the test and its children share a new one.
class OwnConsole : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::FreeConsole();
    ASSERT_TRUE(::AllocConsole()) << ::GetLastError();
  }
};

TEST_F(OwnConsole, ChildIsAskedToEndAndMissingProgramThrows) {
  EXPECT_THROW(ChildProcess::start({"C:\\nonexistent\\korvane_wsp.exe", "--proxy_port=1"}), std::system_error);
  test::CapturedOutput output;
  auto child = ChildProcess::start({stop_probe, "wait"});
  output.restore();
  // Ready once its console handler is in place: a new process group ignores Ctrl-C until then.
  EXPECT_EQ(output.read_line(), "ready");
  EXPECT_TRUE(child.running());
  // Asked by Ctrl-Break (Ctrl-C under Wine), the probe's stop wait ends and it exits with 0.
  EXPECT_EQ(child.terminate(), 0);
  EXPECT_FALSE(child.running());
  auto quick = ChildProcess::start({stop_probe, "program"});
  EXPECT_EQ(quick.wait(), 0);
  EXPECT_EQ(quick.terminate(), 0);
}

TEST_F(OwnConsole, SupervisorStartsAnEndedChildAgainAndStopsARunningOne) {
  {
    ChildSupervisor ending("probe", {stop_probe, "program"});
    ending.start();
    EXPECT_TRUE(test::eventually([&] { return ending.restarts() >= 1; }, milliseconds(15000)));
    ending.stop();
  }
  test::CapturedOutput output;
  ChildSupervisor waiting("probe", {stop_probe, "wait"});
  waiting.start();
  output.restore();
  EXPECT_EQ(output.read_line(), "ready");
  const auto before = std::chrono::steady_clock::now();
  waiting.stop(milliseconds(10000));
  // Asked to end, the probe ends at once; a kill would come only after the 10 s grace.
  EXPECT_LT(std::chrono::steady_clock::now() - before, milliseconds(5000));
  EXPECT_EQ(waiting.restarts(), 0);
}

TEST(ExecutionCommand, ProxyIsBesideTheProgramWithItsExtension) {
  const auto command = get_execution_cmd("C:\\korvane", "korvane_wsp", {"--proxy_port=7779"});
  ASSERT_EQ(command.size(), 2u);
  EXPECT_EQ(command[0], "C:\\korvane\\korvane_wsp.exe");
  EXPECT_EQ(command[1], "--proxy_port=7779");
}

TEST(UiFolder, FilesIndexAndMainJsOnWindowsPaths) {
  test::TempDir folder("korvane-ui");
  const fs::path ui = folder.path / "ui" / "browser";
  fs::create_directories(ui / "js");
  std::ofstream(ui / "index.html", std::ios::binary) << "<!doctype html>";
  std::ofstream(ui / "js" / "app.js", std::ios::binary) << "app";
  std::ofstream(ui.parent_path() / "secret.txt", std::ios::binary) << "secret";
  const fs::path root = fs::canonical(ui);

  using K = UiLookup::Kind;
  const std::pair<const char*, K> cases[] = {
      {"/", K::index},
      {"/js/app.js", K::file},
      {"/devices/COM5", K::index},
      {"/js", K::not_found},
      {"/../secret.txt", K::not_found},
      // A backslash separates folders on Windows and a colon names a drive or a file's stream:
      // a path spelt with them is read as Windows reads it.
      {"/js%5c..%5c..%5csecret.txt", K::not_found},
      {"/..%5csecret.txt", K::not_found},
      {"/js%5capp.js", K::file},
      {"/C:%5cWindows%5cwin.ini", K::not_found},
      {"/js/app.js::$DATA", K::not_found},
  };
  for (const auto& [target, kind] : cases) {
    SCOPED_TRACE(target);
    EXPECT_EQ(resolve_ui_path(ui, target).kind, kind);
  }
  EXPECT_EQ(resolve_ui_path(ui, "/js/app.js").file, root / "js" / "app.js");

  EXPECT_EQ(update_main_js(ui, 7777, 7779), MainJsUpdate::missing);
  std::ofstream(ui / "main.js", std::ios::binary) << "a\r\n{server_port:7777, proxy_server_port:7779}\r\n";
  EXPECT_EQ(update_main_js(ui, 7781, 7783), MainJsUpdate::patched);
  std::ifstream in(ui / "main.js", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "a\r\n{server_port:7781, proxy_server_port:7783}\r\n");
  in.close();
  fs::remove(ui / "main.js");
  fs::create_directory(ui / "main.js");
  EXPECT_EQ(update_main_js(ui, 7777, 7779), MainJsUpdate::failed);
}

}  // namespace
}  // namespace korvane
