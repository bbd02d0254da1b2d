// korvane_wsp on Windows ends in order on a console stop (Ctrl-C, Ctrl-Break, the console closed):
// it stops its server and its proxies, writes its log out and exits with status 0. The test and
// the program share a console of their own, which such events need; our own output stays where
// it was, since the C runtime holds its handles already.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include "tests/wsp/wsp_fixture.hpp"

namespace korvane::test {
namespace {

class WspConsoleStop : public WspFixture {
 protected:
  void SetUp() override {
    ::FreeConsole();
    ASSERT_TRUE(::AllocConsole()) << ::GetLastError();
    WspFixture::SetUp();
  }
};

TEST_F(WspConsoleStop, TheProgramStopsItsProxiesAndEndsWithStatusZero) {
  Backend backend;
  const auto ports = open(free_port_block(2), {backend.port()});
  ASSERT_EQ(ports.size(), 1u);
  UiClient ui(ports[0]);
  ASSERT_TRUE(backend.wait_connection(0));
  ASSERT_TRUE(proxy_->console_stop()) << ::GetLastError();
  EXPECT_EQ(proxy_->wait_exit(std::chrono::seconds(10)), 0) << proxy_->err();
  EXPECT_NE(proxy_->err().find("Stopping on a console stop"), std::string::npos) << proxy_->err();
  EXPECT_TRUE(ui.wait_closed()) << "the proxy's client was let go";
}

}  // namespace
}  // namespace korvane::test
