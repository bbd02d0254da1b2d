// The UI shell's helpers on their own: which file a request names, the main.js patch, and the
// commands that start the proxy and the browser.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "korvane/korvane_launch.hpp"
#include "korvane/korvane_ui.hpp"
#include "korvane/demo_websocket.hpp"
#include "tests/support/temp_dir.hpp"

namespace korvane {
namespace {
namespace fs = std::filesystem;

void write_file(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class UiFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    ui_ = top_ / "ui" / "browser";
    write_file(ui_ / "index.html", "<!doctype html>");
    write_file(ui_ / "main.js", "x");
    write_file(ui_ / "js" / "app.js", "app");
    write_file(ui_ / "name with blank.css", "css");
    write_file(top_ / "secret.txt", "secret");
    fs::create_directories(ui_ / "empty");
    fs::create_symlink(top_ / "secret.txt", ui_ / "leak.txt");
    fs::create_symlink(top_, ui_ / "up");
    fs::create_symlink(ui_ / "js" / "app.js", ui_ / "alias.js");
    fs::create_symlink(top_ / "nothing-there", ui_ / "dangling");
  }
  test::TempDir folder_{"korvane-units"};
  const fs::path& top_ = folder_.path;
  fs::path ui_;
};

TEST_F(UiFolder, RequestPathsNameFilesTheIndexOrNothing) {
  using K = UiLookup::Kind;
  struct Case {
    const char* target;
    K kind;
    const char* file;  // relative to the UI folder, for file and index
  };
  const Case cases[] = {
      {"/", K::index, "index.html"},
      {"", K::index, "index.html"},
      {"/main.js", K::file, "main.js"},
      {"/main.js?v=3", K::file, "main.js"},
      {"/js/app.js", K::file, "js/app.js"},
      {"//js//./app.js", K::file, "js/app.js"},
      {"/js/../main.js", K::file, "main.js"},
      {"/name%20with%20blank.css", K::file, "name with blank.css"},
      {"/alias.js", K::file, "js/app.js"},
      {"/devices", K::index, "index.html"},
      {"/devices/COM5/details", K::index, "index.html"},
      {"/korvane/api/unknown", K::index, "index.html"},
      {"/main.js/more", K::index, "index.html"},
      {"/index.html", K::file, "index.html"},
      {"/js", K::not_found, nullptr},
      {"/js/", K::not_found, nullptr},
      {"/empty", K::not_found, nullptr},
      {"/..", K::not_found, nullptr},
      {"/../secret.txt", K::not_found, nullptr},
      {"/js/../../secret.txt", K::not_found, nullptr},
      {"/%2e%2e/secret.txt", K::not_found, nullptr},
      {"/%2E%2E%2Fsecret.txt", K::not_found, nullptr},
      {"/js%2f..%2f..%2fsecret.txt", K::not_found, nullptr},
      {"/leak.txt", K::not_found, nullptr},
      {"/up/secret.txt", K::not_found, nullptr},
      {"/up", K::not_found, nullptr},
      {"/dangling", K::not_found, nullptr},
      {"/main.js%00.png", K::not_found, nullptr},
  };
  const fs::path root = fs::canonical(ui_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    UiLookup found = resolve_ui_path(ui_, c.target);
    EXPECT_EQ(found.kind, c.kind);
    if (c.file) {
      EXPECT_EQ(found.file, root / c.file);
    }
  }
}

TEST_F(UiFolder, ServeAnswersWithContentTypesAnd404) {
  struct Case {
    const char* target;
    int status;
    const char* content_type;
    const char* body;
  };
  write_file(ui_ / "style.css", "body{}");
  write_file(ui_ / "icon.svg", "<svg/>");
  const Case cases[] = {
      {"/", 200, "text/html; charset=utf-8", "<!doctype html>"},
      {"/devices", 200, "text/html; charset=utf-8", "<!doctype html>"},
      {"/main.js", 200, "text/javascript; charset=utf-8", "x"},
      {"/style.css", 200, "text/css; charset=utf-8", "body{}"},
      {"/icon.svg", 200, "image/svg+xml", "<svg/>"},
      {"/js", 404, "application/json", nullptr},
      {"/leak.txt", 404, "application/json", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    web::HttpRequest request;
    request.method = "GET";
    request.target = c.target;
    request.path = web::percent_decode(c.target);
    web::HttpResponse response = serve(ui_, request);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.content_type, c.content_type);
    if (c.body) {
      EXPECT_EQ(response.body, c.body);
    }
  }
}

TEST_F(UiFolder, MissingIndexIsNotFound) {
  fs::remove(ui_ / "index.html");
  EXPECT_EQ(resolve_ui_path(ui_, "/").kind, UiLookup::Kind::not_found);
  EXPECT_EQ(resolve_ui_path(ui_, "/devices").kind, UiLookup::Kind::not_found);
  EXPECT_EQ(resolve_ui_path(ui_, "/main.js").kind, UiLookup::Kind::file);
}

TEST(MainJsPatch, WritesBothPortsAndKeepsEveryOtherByte) {
  struct Case {
    const char* text;
    int http;
    int proxy;
    const char* expected;
  };
  const Case cases[] = {
      {"{server_port:7777, proxy_server_port:7779}", 7779, 7781, "{server_port:7779, proxy_server_port:7781}"},
      {"a\r\nserver_port:1234;\n\tproxy_server_port:5678\n", 9999, 1000,
       "a\r\nserver_port:9999;\n\tproxy_server_port:1000\n"},
      {"server_port:7777 server_port:7777", 8000, 8002, "server_port:8000 server_port:8000"},
      // Ports of any length are written, and read back on the next start.
      {"server_port:7777,proxy_server_port:7779", 80, 65535, "server_port:80,proxy_server_port:65535"},
      {"server_port:80,proxy_server_port:65535", 7777, 7779, "server_port:7777,proxy_server_port:7779"},
      {"server_port:12345678", 7777, 7779, "server_port:7777"},
      // A field without digits, or spelt otherwise, is not ours to touch.
      {"server_port: 7777 proxy_server_port:x server_port:", 1111, 2222,
       "server_port: 7777 proxy_server_port:x server_port:"},
      {"SERVER_PORT:7777 \"server_port\":7777", 1111, 2222, "SERVER_PORT:7777 \"server_port\":7777"},
      {"", 1111, 2222, ""},
      {"\xff\xfe server_port:0000 end", 4321, 2222, "\xff\xfe server_port:4321 end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(patch_main_js_text(c.text, c.http, c.proxy), c.expected);
  }
  // Bytes after an embedded NUL are kept too.
  const std::string with_nul("server_port:7777\0proxy_server_port:7779", 39);
  EXPECT_EQ(patch_main_js_text(with_nul, 7780, 7782), std::string("server_port:7780\0proxy_server_port:7782", 39));
}

TEST_F(UiFolder, UpdateMainJsOutcomes) {
  write_file(ui_ / "main.js", "const s = {server_port:7777, proxy_server_port:7779};\n");
  EXPECT_EQ(update_main_js(ui_, 7777, 7779), MainJsUpdate::unchanged);
  EXPECT_EQ(update_main_js(ui_, 7781, 7783), MainJsUpdate::patched);
  EXPECT_EQ(read_file(ui_ / "main.js"), "const s = {server_port:7781, proxy_server_port:7783};\n");
  EXPECT_EQ(update_main_js(ui_, 20001, 20003), MainJsUpdate::patched);
  EXPECT_EQ(read_file(ui_ / "main.js"), "const s = {server_port:20001, proxy_server_port:20003};\n");

  fs::remove(ui_ / "main.js");
  EXPECT_EQ(update_main_js(ui_, 7777, 7779), MainJsUpdate::missing);
  EXPECT_FALSE(fs::exists(ui_ / "main.js"));

  fs::create_directory(ui_ / "main.js");
  EXPECT_EQ(update_main_js(ui_, 7777, 7779), MainJsUpdate::failed);
}

TEST(ExecutionCommand, ProxyIsBesideTheProgram) {
  auto command = get_execution_cmd("/opt/korvane", "korvane_wsp", {"--proxy_port=7779"});
  ASSERT_EQ(command.size(), 2u);
  EXPECT_EQ(command[0], "/opt/korvane/korvane_wsp");
  EXPECT_EQ(command[1], "--proxy_port=7779");
}

TEST(ExposureWarning, NamesWhereTheApiIsReachable) {
  const web::LocalAddresses local{{"127.0.0.1", "192.0.2.1", "::1", "2001:db8::5", "10.1.2.3"}, "lab-pc"};
  struct Case {
    const char* ip;
    const char* where;  // nullptr: no warning
  };
  const Case cases[] = {
      {"127.0.0.1", nullptr},
      {"127.0.0.2", nullptr},
      {"::1", nullptr},
      {"0.0.0.0", "every address of this machine, now http://192.0.2.1:7777, http://10.1.2.3:7777"},
      {"::", "every address of this machine, now http://192.0.2.1:7777, http://[2001:db8::5]:7777, http://10.1.2.3:7777"},
      {"192.0.2.1", "http://192.0.2.1:7777"},
      {"2001:db8::5", "http://[2001:db8::5]:7777"},
  };
  for (const auto& c : cases) {
    auto warning = exposure_warning(c.ip, 7777, 7779, local);
    if (!c.where) {
      EXPECT_FALSE(warning) << c.ip << ": " << *warning;
      continue;
    }
    ASSERT_TRUE(warning) << c.ip;
    EXPECT_EQ(*warning, std::string("--ip ") + c.ip +
                            ": the UI, the REST API and the board streams (proxy port 7779) are reachable without "
                            "authentication on " + c.where);
  }
  auto lonely = exposure_warning("0.0.0.0", 7777, 7779, {{"127.0.0.1"}, ""});
  ASSERT_TRUE(lonely);
  EXPECT_NE(lonely->find("now none but loopback"), std::string::npos) << *lonely;
}

TEST(ChildProcessTest, MissingProgramThrowsAndRunningOneIsEnded) {
  EXPECT_THROW(ChildProcess::start({"/nonexistent/korvane_wsp", "--proxy_port=1"}), std::system_error);
  auto child = ChildProcess::start({"/bin/sleep", "60"});
  EXPECT_TRUE(child.running());
  EXPECT_EQ(child.terminate(), -SIGTERM);
  EXPECT_FALSE(child.running());
  auto quick = ChildProcess::start({"/bin/sh", "-c", "exit 3"});
  EXPECT_EQ(quick.wait(), 3);
  EXPECT_EQ(quick.terminate(), 3);
}

TEST(BrowserCommand, ChoosesByEnvironmentThenFixedPlaceThenPath) {
  struct Case {
    const char* name;
    std::optional<std::string> env;
    std::vector<std::string> executables;  // files that exist and may be run
    std::map<std::string, std::string> on_path;
    std::optional<Command> expected;
  };
  const std::string url = "http://127.0.0.1:7777";
  const Case cases[] = {
      {"chrome", std::nullopt, {"/usr/bin/google-chrome"}, {{"chromium", "/usr/bin/chromium"}},
       Command{"/usr/bin/google-chrome", url}},
      {"chromium", std::nullopt, {}, {{"chromium", "/usr/bin/chromium"}, {"xdg-open", "/usr/bin/xdg-open"}},
       Command{"/usr/bin/chromium", url}},
      {"xdg-open", std::nullopt, {}, {{"xdg-open", "/usr/bin/xdg-open"}}, Command{"/usr/bin/xdg-open", url}},
      {"nothing", std::nullopt, {}, {}, std::nullopt},
      {"env by name", "firefox --new-window", {"/usr/bin/google-chrome"}, {{"firefox", "/usr/bin/firefox"}},
       Command{"firefox", "--new-window", url}},
      {"env by path", "/opt/b/browse", {"/opt/b/browse", "/usr/bin/google-chrome"}, {},
       Command{"/opt/b/browse", url}},
      {"env missing", "/opt/b/missing", {"/usr/bin/google-chrome"}, {}, std::nullopt},
      {"env blank", "  ", {"/usr/bin/google-chrome"}, {}, Command{"/usr/bin/google-chrome", url}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BrowserLookup lookup;
    lookup.getenv = [&](const char* name) -> std::optional<std::string> {
      return std::string(name) == "KORVANE_BROWSER" ? c.env : std::nullopt;
    };
    lookup.executable = [&](const fs::path& file) {
      return std::find(c.executables.begin(), c.executables.end(), file.string()) != c.executables.end();
    };
    lookup.find_on_path = [&](std::string_view name) -> std::optional<fs::path> {
      auto it = c.on_path.find(std::string(name));
      if (it == c.on_path.end()) return std::nullopt;
      return fs::path(it->second);
    };
    EXPECT_EQ(browser_command(url, lookup), c.expected);
  }
}

TEST(DemoAnswer, RepeatsTheTextAsAJsonString) {
  const std::pair<std::string, std::string> cases[] = {
      {"hello", "\"Data recieved as:  hello!\""},
      {"", "\"Data recieved as:  !\""},
      {"say \"hi\"\\", "\"Data recieved as:  say \\\"hi\\\"\\\\!\""},
      {"line\nbreak\t", "\"Data recieved as:  line\\nbreak\\t!\""},
      {"caf\xc3\xa9", "\"Data recieved as:  caf\\u00e9!\""},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(demo_answer(text), expected);
  }
}

}  // namespace
}  // namespace korvane
