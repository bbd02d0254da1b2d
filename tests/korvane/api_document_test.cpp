// The OpenAPI document against the routes both programs register: every route is documented and
// every documented operation is a route, in the routers built as the programs build them and in
// the running staged programs, so neither the code nor the document can drift from the other.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/json_text.hpp"
#include "korvane/api_document.hpp"
#include "startup/korvane_config.hpp"
#include "tests/support/korvane_process.hpp"
#include "web/router.hpp"
#include "wsp/wsp_resource.hpp"

namespace {
namespace fs = std::filesystem;
using korvane::ordered_json;
using korvane::web::RouteEntry;
using Routes = std::set<RouteEntry>;

// The operations a path item may hold; any other key but these is a typo, not an operation.
const std::vector<std::string> kMethods = {"get", "put", "post", "delete", "options", "head", "patch", "trace"};
const std::set<std::string> kPathItemKeys = {"summary", "description", "servers", "parameters", "$ref"};

std::string upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

ordered_json document() { return ordered_json::parse(korvane::api_document_text()); }

Routes routes_of(const korvane::web::Router& router) {
  const auto list = router.routes();
  return {list.begin(), list.end()};
}

// korvane's table as its entry builds it.
Routes korvane_routes() {
  korvane::web::Router app;
  korvane::add_rest_resources(app);
  return routes_of(app);
}

// korvane_wsp's table as its entry builds it.
Routes wsp_routes() {
  korvane::web::Router router;
  korvane::wsp::WSP resource;
  resource.register_with(router);
  return routes_of(router);
}

// A path item that names its own server is korvane_wsp's; the others are served where the
// document is, by korvane.
bool served_by_proxy(const ordered_json& path_item) {
  const auto servers = path_item.find("servers");
  if (servers == path_item.end() || !servers->is_array() || servers->empty()) return false;
  return (*servers)[0].value("url", std::string()).find("{proxy_port}") != std::string::npos;
}

Routes documented(const ordered_json& doc, bool proxy) {
  Routes out;
  for (const auto& [path, item] : doc.at("paths").items()) {
    if (served_by_proxy(item) != proxy) continue;
    for (const auto& m : kMethods)
      if (item.contains(m)) out.insert({path, upper(m)});
  }
  return out;
}

std::string listed(const Routes& routes) {
  std::string out;
  for (const auto& r : routes) out += "\n  " + r.method + " " + r.path;
  return out.empty() ? " none" : out;
}

void expect_same_routes(const Routes& code, const Routes& doc, const std::string& program) {
  Routes undocumented, not_routes;
  std::set_difference(code.begin(), code.end(), doc.begin(), doc.end(), std::inserter(undocumented, undocumented.end()));
  std::set_difference(doc.begin(), doc.end(), code.begin(), code.end(), std::inserter(not_routes, not_routes.end()));
  EXPECT_TRUE(undocumented.empty()) << program << " routes missing from korvane/openapi.json:" << listed(undocumented);
  EXPECT_TRUE(not_routes.empty()) << "documented as " << program << " routes but not registered:" << listed(not_routes);
}

// The value a local reference ("#/components/...") points at, or null when it points nowhere.
const ordered_json* resolve(const ordered_json& doc, const std::string& ref) {
  if (!ref.starts_with("#/")) return nullptr;
  const ordered_json* at = &doc;
  std::stringstream parts(ref.substr(2));
  for (std::string part; std::getline(parts, part, '/');) {
    part = std::regex_replace(std::regex_replace(part, std::regex("~1"), "/"), std::regex("~0"), "~");
    if (!at->is_object() || !at->contains(part)) return nullptr;
    at = &(*at)[part];
  }
  return at;
}

void collect_refs(const ordered_json& value, std::vector<std::string>& out) {
  if (value.is_object()) {
    for (const auto& [key, v] : value.items()) {
      if (key == "$ref" && v.is_string()) out.push_back(v.get<std::string>());
      else collect_refs(v, out);
    }
  } else if (value.is_array()) {
    for (const auto& v : value) collect_refs(v, out);
  }
}

TEST(ApiDocument, IsJsonWithOpenApiInfoAndPaths) {
  ordered_json doc;
  ASSERT_NO_THROW(doc = document()) << "korvane/openapi.json is not JSON";
  ASSERT_TRUE(doc.is_object());
  ASSERT_TRUE(doc.contains("openapi") && doc["openapi"].is_string());
  const std::string version = doc["openapi"];
  EXPECT_TRUE(version.starts_with("3.0.") || version.starts_with("3.1.")) << version;
  ASSERT_TRUE(doc.contains("info") && doc["info"].is_object());
  EXPECT_FALSE(doc["info"].value("title", std::string()).empty());
  // The document describes this build's API, so it carries the programs' version.
  EXPECT_EQ(doc["info"].value("version", std::string()), std::string(korvane::APP_VERSION));
  ASSERT_TRUE(doc.contains("paths") && doc["paths"].is_object());
  EXPECT_FALSE(doc["paths"].empty());
}

TEST(ApiDocument, EveryOperationHasAnIdAndDescribedResponses) {
  const ordered_json doc = document();
  std::set<std::string> ids;
  for (const auto& [path, item] : doc.at("paths").items()) {
    ASSERT_TRUE(item.is_object()) << path;
    for (const auto& [key, value] : item.items()) {
      const bool operation = std::find(kMethods.begin(), kMethods.end(), key) != kMethods.end();
      EXPECT_TRUE(operation || kPathItemKeys.count(key)) << path << " has the key \"" << key << "\"";
      if (!operation) continue;
      const std::string where = upper(key) + " " + path;
      const std::string id = value.value("operationId", std::string());
      EXPECT_FALSE(id.empty()) << where << " has no operationId";
      EXPECT_TRUE(ids.insert(id).second) << where << " repeats the operationId " << id;
      ASSERT_TRUE(value.contains("responses") && value["responses"].is_object()) << where << " has no responses";
      EXPECT_FALSE(value["responses"].empty()) << where << " has no responses";
      EXPECT_TRUE(value["responses"].contains("200")) << where << " documents no 200 answer";
      for (const auto& [status, response] : value["responses"].items()) {
        const ordered_json* r = &response;
        if (response.contains("$ref")) r = resolve(doc, response["$ref"].get<std::string>());
        ASSERT_NE(r, nullptr) << where << " " << status;
        EXPECT_TRUE(r->contains("description") && (*r)["description"].is_string()) << where << " " << status;
        EXPECT_TRUE(std::regex_match(status, std::regex("[1-5][0-9][0-9]|default"))) << where << " " << status;
      }
    }
  }
}

TEST(ApiDocument, EveryReferenceResolves) {
  const ordered_json doc = document();
  std::vector<std::string> refs;
  collect_refs(doc, refs);
  EXPECT_FALSE(refs.empty());
  for (const auto& ref : refs) EXPECT_NE(resolve(doc, ref), nullptr) << ref << " points nowhere";
}

TEST(ApiDocument, DocumentsExactlyTheRoutesOfBothPrograms) {
  const ordered_json doc = document();
  const Routes korvane = korvane_routes();
  const Routes wsp = wsp_routes();
  ASSERT_FALSE(korvane.empty());
  ASSERT_FALSE(wsp.empty());
  expect_same_routes(korvane, documented(doc, false), "korvane");
  expect_same_routes(wsp, documented(doc, true), "korvane_wsp");
  // One document for two servers only works while no path is both programs'.
  for (const auto& r : wsp)
    EXPECT_TRUE(std::none_of(korvane.begin(), korvane.end(), [&](const RouteEntry& k) { return k.path == r.path; }))
        << r.path << " is a route of both programs";
  EXPECT_TRUE(korvane.count({korvane::API_DOCUMENT_PATH, "GET"}));
}

// --- The running staged programs --------------------------------------------------------------

// The methods of an Allow header, OPTIONS left out, as the router's upper-case names.
std::set<std::string> allowed(const std::string& header) {
  std::set<std::string> out;
  std::stringstream parts(header);
  for (std::string m; std::getline(parts, m, ',');) {
    m.erase(0, m.find_first_not_of(' '));
    m.erase(m.find_last_not_of(' ') + 1);
    if (!m.empty() && m != "OPTIONS") out.insert(m);
  }
  return out;
}

class StagedPrograms : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_ = std::make_unique<korvane::test::StagedTree>(KORVANE_DIST_DIR, false);
    korvane_ = std::make_unique<korvane::test::KorvaneProcess>(*tree_, korvane::test::start_port_for_this_process(21000));
    auto proxy = korvane_->wait_for(R"(Proxy program started on port (\d+))", std::chrono::seconds(20));
    ASSERT_TRUE(proxy);
    proxy_port_ = std::stoi((*proxy)[1]);
    // The proxy announces itself in korvane's console once it listens.
    ASSERT_TRUE(korvane_->wait_for("Starting HTTP server on http://127\\.0\\.0\\.1:" + std::to_string(proxy_port_),
                                   std::chrono::seconds(20)))
        << korvane_->output();
  }

  std::unique_ptr<korvane::test::StagedTree> tree_;
  std::unique_ptr<korvane::test::KorvaneProcess> korvane_;
  int proxy_port_ = 0;
};

TEST_F(StagedPrograms, KorvaneServesTheDocumentAsJson) {
  const korvane::test::HttpAnswer a = korvane::test::http_request(korvane_->port(), boost::beast::http::verb::get, korvane::API_DOCUMENT_PATH);
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(a.content_type.starts_with("application/json")) << a.content_type;
  EXPECT_EQ(a.body, korvane::api_document_text());
  EXPECT_EQ(ordered_json::parse(a.body), document());
}

// Each running program's own answer on which methods a documented path takes: a path that were
// not a route would answer the UI fallback's GET and HEAD (korvane) or nothing (korvane_wsp).
TEST_F(StagedPrograms, EachDocumentedPathTakesExactlyItsDocumentedMethods) {
  const ordered_json doc = document();
  for (const auto& [path, item] : doc.at("paths").items()) {
    std::set<std::string> methods;
    for (const auto& m : kMethods)
      if (item.contains(m)) methods.insert(upper(m));
    const bool proxy = served_by_proxy(item);
    const korvane::test::HttpAnswer a = korvane::test::http_request(proxy ? proxy_port_ : korvane_->port(), boost::beast::http::verb::options, path);
    EXPECT_EQ(a.status, 204) << path;
    EXPECT_EQ(allowed(a.allow), methods) << path << " answers Allow: " << a.allow << (proxy ? " (korvane_wsp)" : " (korvane)");
  }
}

}  // namespace
