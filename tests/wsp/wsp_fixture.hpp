/*
 * Runs the program as a child process for each test and talks to it over HTTP. launch() picks a
 * free port and waits until the log names it, so requests made afterwards find the server up.
 * post() and open() build on rest() and read its answer as JSON.
 */
#pragma once
// A running korvane_wsp on a port of its own, with helpers for its REST resource.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/web/peers.hpp"
#include "tests/wsp/wsp_process.hpp"

namespace korvane::test {

using json = nlohmann::ordered_json;

class WspFixture : public ::testing::Test {
 protected:
  void SetUp() override { launch({}); }

  void launch(std::map<std::string, std::string> env) {
    // Ends the running program first, so a test may launch again with another environment.
    proxy_.reset();
    rest_port_ = free_port_block(1);
    proxy_ = std::make_unique<WspProcess>(std::vector<std::string>{"--proxy_port=" + std::to_string(rest_port_)}, env);
    ASSERT_TRUE(proxy_->wait_for_log("Starting HTTP server on http://127.0.0.1:" + std::to_string(rest_port_)))
        << proxy_->err();
  }

  HttpAnswer rest(const std::string& method, const std::string& body = {},
                  const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return http_request(rest_port_, method, "/wsp/api/open-websocket", body, headers);
  }

  json post(const json& body) {
    // A wrong status does not stop here: the body is still parsed, and parse() throws if it is not
    // JSON.
    auto a = rest("POST", body.dump());
    EXPECT_EQ(a.status, 200) << a.body;
    return json::parse(a.body);
  }

  // Opens one proxy per backend from `ui_port`; returns the UI ports.
  std::vector<int> open(int ui_port, const std::vector<int>& backends) {
    json body{{"ui_port", ui_port}, {"bkn_ports", backends}};
    auto answer = post(body);
    EXPECT_EQ(answer["success"], true) << answer.dump();
    return answer["data"].get<std::vector<int>>();
  }

  std::unique_ptr<WspProcess> proxy_;
  int rest_port_ = 0;
};

}  // namespace korvane::test
