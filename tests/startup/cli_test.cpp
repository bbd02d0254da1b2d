// The command-line parser with the main program's option set: outcomes and help layout.
#include <gtest/gtest.h>

#include "startup/cli.hpp"

namespace korvane::cli {
namespace {

ArgumentParser main_program_parser() {
  ArgumentParser p("korvane", "Korvane Input Arguments");
  p.add_version("Korvane v0.1.19");
  p.add_flag({"--skip_browser"}, "Open UI in default web browser");
  p.add_option({"--ip"}, "IP address for backend", "127.0.0.1");
  p.add_option({"--port"}, "Port number for backend", "7777", port_value);
  p.add_flag({"--debug_server"}, "Set to start server in debug mode");
  p.add_subcommand_slot("application");
  return p;
}

using Outcome = ParseResult::Outcome;

TEST(ArgumentParser, Outcomes) {
  struct Case {
    std::vector<std::string> args;
    Outcome outcome;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{}, Outcome::parsed, ""},
      {{"--skip_browser", "--port", "8000"}, Outcome::parsed, ""},
      {{"--port=8000", "--ip=0.0.0.0"}, Outcome::parsed, ""},
      {{"--help"}, Outcome::help, ""},
      {{"--unknown", "--help"}, Outcome::help, ""},
      {{"--version"}, Outcome::version, ""},
      {{"app"}, Outcome::rejected, "argument application: invalid choice: 'app' (choose from )"},
      {{"--", "--port"}, Outcome::rejected, "argument application: invalid choice: '--port' (choose from )"},
      {{"--p", "8000", "--deb"}, Outcome::parsed, ""},
      {{"--port"}, Outcome::rejected, "argument --port: expected one argument"},
      {{"--skip_browser=yes"}, Outcome::rejected, "argument --skip_browser: ignored explicit argument 'yes'"},
      {{"-x"}, Outcome::rejected, "unrecognized arguments: -x"},
      {{"--port", "-1"}, Outcome::invalid, "argument --port: port -1 is outside 1 to 65535"},
      {{"--port", "12ab"}, Outcome::invalid, "argument --port: '12ab' is not a whole number"},
      {{"--port", ""}, Outcome::invalid, "argument --port: '' is not a whole number"},
  };
  auto parser = main_program_parser();
  for (auto& c : cases) {
    std::string shown;
    for (auto& a : c.args) shown += a + " ";
    auto r = parser.parse(c.args);
    EXPECT_EQ(r.outcome, c.outcome) << shown;
    if (!c.message.empty()) {
      EXPECT_EQ(r.message.substr(0, c.message.size()), c.message) << shown;
    }
  }
}

TEST(ArgumentParser, AmbiguousPrefix) {
  ArgumentParser p("tool", "");
  p.add_option({"--port"}, "", "1");
  p.add_option({"--proxy_port"}, "", "2");
  auto r = p.parse({"--p", "5"});
  EXPECT_EQ(r.outcome, Outcome::rejected);
  EXPECT_EQ(r.message, "ambiguous option: --p could match --port, --proxy_port");
  EXPECT_EQ(p.parse({"--pr", "5"}).args.value("proxy_port"), "5");
}

TEST(ArgumentParser, ValuesAndDefaults) {
  auto parser = main_program_parser();
  auto d = parser.parse({});
  EXPECT_EQ(d.args.value("port"), "7777");
  EXPECT_EQ(d.args.value("ip"), "127.0.0.1");
  EXPECT_FALSE(d.args.flag("skip_browser"));
  auto r = parser.parse({"--skip_browser", "--port", "8000", "--ip=::1", "--debug"});
  ASSERT_EQ(r.outcome, Outcome::parsed);
  EXPECT_EQ(r.args.value("port"), "8000");
  EXPECT_EQ(r.args.value("ip"), "::1");
  EXPECT_TRUE(r.args.flag("skip_browser"));
  EXPECT_TRUE(r.args.flag("debug_server"));
  auto last = parser.parse({"--port", "8000", "--port", "9000"});
  EXPECT_EQ(last.args.value("port"), "9000");
}

TEST(ArgumentParser, MainProgramHelpLayout) {
  auto parser = main_program_parser();
  EXPECT_EQ(parser.format_help(78),
            "usage: korvane [-h] [--version] [--skip_browser] [--ip IP] [--port PORT]\n"
            "               [--debug_server]\n"
            "               {} ...\n"
            "\n"
            "Korvane Input Arguments\n"
            "\n"
            "positional arguments:\n"
            "  {}\n"
            "\n"
            "options:\n"
            "  -h, --help      show this help message and exit\n"
            "  --version       show program's version number and exit\n"
            "  --skip_browser  Open UI in default web browser\n"
            "  --ip            IP address for backend\n"
            "  --port          Port number for backend\n"
            "  --debug_server  Set to start server in debug mode\n");
}

TEST(ArgumentParser, HelpColumnIsAtMost36) {
  ArgumentParser p("tool", "");
  p.add_flag({"--a-very-long-option-name-indeed-x"}, "goes below");
  p.add_flag({"--short"}, "beside");
  EXPECT_EQ(p.format_help(100),
            "usage: tool [-h] [--a-very-long-option-name-indeed-x] [--short]\n"
            "\n"
            "options:\n"
            "  -h, --help                        show this help message and exit\n"
            "  --a-very-long-option-name-indeed-x\n"
            "                                    goes below\n"
            "  --short                           beside\n");
}

}  // namespace
}  // namespace korvane::cli
