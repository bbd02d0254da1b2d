// The free-port search over real sockets, with the log records it leaves.
#include <gtest/gtest.h>

#include <mutex>
#include <random>
#include <vector>

#if defined(_WIN32)
#include <process.h>
#else
#include <unistd.h>
#endif

#include <spdlog/sinks/base_sink.h>

#include "common/logging.hpp"
#include "startup/free_port.hpp"
#include "tests/support/raw_peer.hpp"

namespace korvane {
namespace {

class RecordingSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::pair<spdlog::level::level_enum, std::string>> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    records_.emplace_back(msg.level, std::string(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}

 private:
  std::vector<std::pair<spdlog::level::level_enum, std::string>> records_;
};

class FreePort : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<RecordingSink>();
    sink_->set_level(spdlog::level::debug);
    log::add_sink(sink_);
  }
  void TearDown() override { log::remove_sink(sink_); }

  // A start port whose next few ports are free.
  int free_start() {
    std::mt19937 rng(static_cast<unsigned>(::getpid()));
    for (;;) {
      int base = std::uniform_int_distribution<int>(20000, 30000)(rng);
      bool all = true;
      for (int p = base; p < base + 4; ++p) all = all && !is_port_in_use(p);
      if (all) return base;
    }
  }
  int count(spdlog::level::level_enum level, const std::string& text) {
    int n = 0;
    for (auto& [l, t] : sink_->records()) n += l == level && t == text;
    return n;
  }

  std::shared_ptr<RecordingSink> sink_;
};

TEST_F(FreePort, SkipsTakenPortsWithOneRecordEach) {
  int start = free_start();
  test::HeldPort a(start), b(start + 1);
  ASSERT_TRUE(a.ok() && b.ok());
  auto [address, port] = get_free_port("127.0.0.1", start);
  EXPECT_EQ(address, "127.0.0.1");
  EXPECT_EQ(port, start + 2);
  EXPECT_EQ(count(spdlog::level::debug, "Port " + std::to_string(start) + " is already in use"), 1);
  EXPECT_EQ(count(spdlog::level::debug, "Port " + std::to_string(start + 1) + " is already in use"), 1);
}

TEST_F(FreePort, ProxyVariantNotesAtInfo) {
  int start = free_start();
  test::HeldPort a(start);
  auto found = get_free_port(std::string(SERVER_IP), start, PortSearchNotes::proxy);
  EXPECT_EQ(found.second, start + 1);
  EXPECT_EQ(count(spdlog::level::info, "Port " + std::to_string(start) + " is already in use"), 1);
  EXPECT_EQ(count(spdlog::level::debug, "Port " + std::to_string(start) + " is already in use"), 0);
}

TEST_F(FreePort, StartPortAsTextAndRepeatedSearches) {
  int start = free_start();
  EXPECT_EQ(get_free_port("0.0.0.0", std::to_string(start)), std::make_pair(std::string("0.0.0.0"), start));
  EXPECT_EQ(get_free_port("127.0.0.1", start).second, get_free_port("127.0.0.1", start).second);
  auto defaults = get_free_port();
  EXPECT_EQ(defaults.first, "127.0.0.1");
  EXPECT_GE(defaults.second, 7777);
}

TEST_F(FreePort, BadStartPorts) {
  for (std::string text : {"", "abc", "80x", "8000.0", " 8000"})
    EXPECT_THROW(get_free_port("127.0.0.1", std::string_view(text)), std::invalid_argument) << text;
  for (int port : {0, -1, 65536}) EXPECT_THROW(get_free_port("127.0.0.1", port), std::invalid_argument) << port;
  // The last port taken: nothing above it.
  test::HeldPort top(65535);
  if (top.ok()) {
    EXPECT_THROW(get_free_port("127.0.0.1", 65535), std::runtime_error);
  }
}

}  // namespace
}  // namespace korvane
