// The names that differ by system, checked for all three systems on whichever one runs the test.
#include "platform/system_names.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using korvane::platform::System;
namespace platform = korvane::platform;

constexpr System kSystems[] = {System::windows, System::linux, System::macos};

TEST(SystemNames, ProgramAndResetToolFiles) {
  struct Case {
    System system;
    const char* proxy;
    const char* reset_tool;
  };
  const Case cases[] = {
      {System::windows, "korvane_wsp.exe", "haldenreset.exe"},
      {System::linux, "korvane_wsp", "haldenreset"},
      {System::macos, "korvane_wsp_macos", "haldenreset-macos"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(platform::system_name(c.system)));
    EXPECT_EQ(platform::program_file_name("korvane_wsp", c.system), c.proxy);
    EXPECT_EQ(platform::reset_tool_file_name(c.system), c.reset_tool);
  }
}

TEST(SystemNames, BrowserPlacesInLookupOrder) {
  struct Place {
    std::string path;
    bool application;
  };
  struct Case {
    System system;
    std::vector<Place> places;
  };
  const Case cases[] = {
      {System::windows,
       {{"C:/Program Files/Google/Chrome/Application/chrome.exe", false},
        {"C:/Program Files (x86)/Google/Chrome/Application/chrome.exe", false}}},
      {System::linux, {{"/usr/bin/google-chrome", false}}},
      {System::macos, {{"/Applications/Google Chrome.app", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(platform::system_name(c.system)));
    const auto places = platform::browser_places(c.system);
    ASSERT_EQ(places.size(), c.places.size());
    for (size_t i = 0; i < places.size(); ++i) {
      EXPECT_EQ(places[i].path, c.places[i].path);
      EXPECT_EQ(places[i].application, c.places[i].application);
    }
  }
}

TEST(SystemNames, PortsOpenAndReadAsEachSystemNamesThem) {
  struct Case {
    System system;
    const char* port;
    const char* opened_as;
    const char* shown_as;
    bool usb_serial;
  };
  const Case cases[] = {
      {System::windows, "COM1", R"(\\.\COM1)", "COM1", true},
      {System::windows, "COM9", R"(\\.\COM9)", "COM9", true},
      {System::windows, "COM10", R"(\\.\COM10)", "COM10", true},
      {System::windows, "COM256", R"(\\.\COM256)", "COM256", true},
      {System::windows, "com7", R"(\\.\com7)", "com7", true},
      {System::windows, R"(\\.\COM12)", R"(\\.\COM12)", "COM12", true},
      {System::windows, "COM", "COM", "COM", false},
      {System::windows, "COM0", "COM0", "COM0", false},
      {System::windows, "COMX1", "COMX1", "COMX1", false},
      {System::windows, "socket://127.0.0.1:4000", "socket://127.0.0.1:4000", "socket://127.0.0.1:4000", false},
      {System::linux, "/dev/ttyACM0", "/dev/ttyACM0", "/dev/ttyACM0", true},
      {System::linux, "/dev/ttyUSB0", "/dev/ttyUSB0", "/dev/ttyUSB0", false},
      {System::linux, "COM10", "COM10", "COM10", false},
      {System::macos, "/dev/cu.usbmodemL1100ABC1", "/dev/cu.usbmodemL1100ABC1", "/dev/cu.usbmodemL1100ABC1", true},
      {System::macos, "/dev/tty.usbmodemL1100ABC1", "/dev/tty.usbmodemL1100ABC1", "/dev/tty.usbmodemL1100ABC1", false},
      {System::macos, "/dev/ttyACM0", "/dev/ttyACM0", "/dev/ttyACM0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(platform::system_name(c.system)) + " " + c.port);
    EXPECT_EQ(platform::port_open_name(c.port, c.system), c.opened_as);
    EXPECT_EQ(platform::port_display_name(c.port, c.system), c.shown_as);
    EXPECT_EQ(platform::is_usb_serial_port_name(c.port, c.system), c.usb_serial);
  }
}

TEST(SystemNames, PortNamesInFileNamesHoldNothingWindowsRefuses) {
  const std::pair<const char*, const char*> cases[] = {
      {"COM5", "COM5"},
      {R"(\\.\COM12)", "__._COM12"},
      {"/dev/ttyACM0", "ttyACM0"},
      {"/dev/pts/12", "pts_12"},
      {"/dev/cu.usbmodemL1100ABC1", "cu.usbmodemL1100ABC1"},
      {"socket://127.0.0.1:4000", "socket___127.0.0.1_4000"},
      {"rfc2217://[::1]:2217", "rfc2217___[__1]_2217"},
      {"a*b?c\"d<e>f|g\x01h", "a_b_c_d_e_f_g_h"},
  };
  for (const auto& [port, part] : cases) {
    SCOPED_TRACE(port);
    const std::string name = platform::port_file_name_part(port);
    EXPECT_EQ(name, part);
    EXPECT_EQ(name.find_first_of("\\/:*?\"<>|"), std::string::npos);
  }
}

TEST(SystemNames, UsbSerialNumberFromAWindowsInstanceId) {
  const std::pair<const char*, const char*> cases[] = {
      {R"(USB\VID_2047&PID_0013\L1100ABC)", "L1100ABC"},
      {R"(usb\vid_0451&pid_bef3\L4100XYZ)", "L4100XYZ"},
      {R"(USB\VID_0451&PID_BEF3&MI_00\6&2A5A0E3F&0&0000)", ""},  // an interface of a composite device
      {R"(USB\VID_0403&PID_6001\5&1D6BA2C9&0&2)", ""},            // no serial number reported
      {R"(FTDIBUS\VID_0403+PID_6001+A9XYZ\0000)", ""},
      {R"(ACPI\PNP0501\1)", ""},
      {R"(USB\VID_2047&PID_0013\)", ""},
      {"USB", ""},
      {"", ""},
  };
  for (const auto& [id, serial] : cases) {
    SCOPED_TRACE(id);
    EXPECT_EQ(platform::usb_serial_from_instance_id(id), serial);
  }
}

TEST(SystemNames, ThisBuildKnowsItsSystem) {
  const System self = platform::this_system();
  EXPECT_NE(std::find(std::begin(kSystems), std::end(kSystems), self), std::end(kSystems));
#if defined(_WIN32)
  EXPECT_EQ(self, System::windows);
#elif defined(__APPLE__)
  EXPECT_EQ(self, System::macos);
#else
  EXPECT_EQ(self, System::linux);
#endif
}

}  // namespace
