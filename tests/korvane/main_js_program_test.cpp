// Two korvane instances started from one install each answer main.js with their own ports, though
// both patch the one file on disk.
#include <filesystem>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/korvane_process.hpp"

namespace {
using korvane::test::KorvaneProcess;
using korvane::test::StagedTree;

int served_port(const KorvaneProcess& k, const char* field) {
  const auto answer = korvane::test::http_get(k.port(), "/main.js");
  EXPECT_EQ(answer.status, 200);
  std::smatch m;
  const std::regex re(std::string("(?:^|[^_])") + field + ":(\\d+)");
  if (!std::regex_search(answer.body, m, re)) return 0;
  return std::stoi(m[1]);
}

TEST(MainJs, EachInstanceServesItsOwnPorts) {
  {
    StagedTree tree(KORVANE_DIST_DIR, false);
    const int start = korvane::test::start_port_for_this_process(26000);
    KorvaneProcess first(tree, start);
    KorvaneProcess second(tree, start);
    ASSERT_NE(first.port(), second.port());
    EXPECT_EQ(served_port(first, "server_port"), first.port());
    EXPECT_EQ(served_port(second, "server_port"), second.port());
    const int first_proxy = served_port(first, "proxy_server_port");
    const int second_proxy = served_port(second, "proxy_server_port");
    EXPECT_GT(first_proxy, first.port());
    EXPECT_GT(second_proxy, second.port());
    EXPECT_NE(first_proxy, second_proxy);
  }
}

}  // namespace
