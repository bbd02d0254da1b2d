// Port names that lead to other machines: socket:// (raw TCP) and rfc2217:// (Telnet, RFC 2217).
#include <gtest/gtest.h>

#include "tesk/port_address.hpp"

using tesk::RemoteProtocol;

TEST(PortAddress, BothSchemesGiveHostPortAndProtocol) {
  struct Case {
    const char* device;
    const char* host;
    const char* port;
    RemoteProtocol protocol;
  };
  const Case cases[] = {
      {"socket://127.0.0.1:3001", "127.0.0.1", "3001", RemoteProtocol::raw},
      {"rfc2217://lab-pc.local:3002", "lab-pc.local", "3002", RemoteProtocol::rfc2217},
      {"rfc2217://[::1]:3003", "::1", "3003", RemoteProtocol::rfc2217},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device);
    const auto a = tesk::socket_address(c.device);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->host, c.host);
    EXPECT_EQ(a->port, c.port);
    EXPECT_EQ(a->protocol, c.protocol);
    EXPECT_TRUE(tesk::is_remote_port(c.device));
  }
  for (const char* local : {"/dev/ttyACM0", "COM3", "rfc2217:/x:1"}) {
    EXPECT_FALSE(tesk::socket_address(local)) << local;
    EXPECT_FALSE(tesk::is_remote_port(local)) << local;
  }
}

TEST(PortAddress, ABadRemoteNameSaysWhichFormItMisses) {
  const std::pair<const char*, const char*> cases[] = {
      {"rfc2217://lab-pc", "is not rfc2217://HOST:PORT: no port"},
      {"rfc2217://:3002", "is not rfc2217://HOST:PORT: no host"},
      {"socket://lab-pc:99999", "is not socket://HOST:PORT: the port must be 1..65535"},
  };
  for (const auto& [device, why] : cases) {
    try {
      tesk::socket_address(device);
      ADD_FAILURE() << device << " was taken";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(why), std::string::npos) << e.what();
    }
  }
}

TEST(PortAddress, PortsSortAsPeopleReadThem) {
  const std::pair<const char*, const char*> before[] = {
      {"/dev/pts/9", "/dev/pts/10"}, {"COM2", "COM10"},     {"/dev/ttyACM0", "/dev/ttyACM1"},
      {"/dev/pts/1", "/dev/pts/1x"}, {"COM02", "COM2"},     {"socket://h:3001", "socket://h:10000"},
      {"/dev/pts/9", "/dev/ttyACM0"}, {"COM9", "COMA"},
  };
  for (const auto& [a, b] : before) {
    EXPECT_TRUE(tesk::port_order_less(a, b)) << a << " before " << b;
    EXPECT_FALSE(tesk::port_order_less(b, a)) << b << " not before " << a;
  }
  EXPECT_FALSE(tesk::port_order_less("COM3", "COM3"));
}
