// Finding programs on PATH and what a port's open error means, on whichever system runs the test.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

#if defined(_WIN32)
#include <winsock2.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "platform/executable_path.hpp"
#include "platform/open_errors.hpp"

namespace {

namespace fs = std::filesystem;
namespace platform = korvane::platform;
using platform::OpenError;

#if defined(_WIN32)
constexpr char kSeparator = ';';
constexpr const char* kExecutable = "tool.exe";
void set_path(const std::string& value) { ::_putenv_s("PATH", value.c_str()); }
unsigned long process_id() { return ::GetCurrentProcessId(); }
#else
constexpr char kSeparator = ':';
constexpr const char* kExecutable = "tool";
void set_path(const std::string& value) { ::setenv("PATH", value.c_str(), 1); }
long process_id() { return ::getpid(); }
#endif

// PATH for the length of one test.
class PathOverride {
 public:
  explicit PathOverride(const std::string& value) {
    if (const char* old = std::getenv("PATH")) old_ = old;
    set_path(value);
  }
  ~PathOverride() { set_path(old_.value_or("")); }
  PathOverride(const PathOverride&) = delete;
  PathOverride& operator=(const PathOverride&) = delete;

 private:
  std::optional<std::string> old_;
};

void make_file(const fs::path& file, bool executable) {
  std::ofstream(file) << "#!/bin/sh\n";
  fs::permissions(file, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
}

TEST(FindOnPath, TheFirstExecutableInTheOrderOfPath) {
  const fs::path root = fs::path(::testing::TempDir()) / ("korvane_lookup_" + std::to_string(process_id()));
  fs::remove_all(root);
  for (const char* dir : {"a", "b", "c"}) fs::create_directories(root / dir);
  // a: a folder of the name (no file); b: the file, but not executable where that is a thing; c: it.
  fs::create_directories(root / "a" / kExecutable);
  make_file(root / "b" / kExecutable, false);
  make_file(root / "c" / kExecutable, true);
  make_file(root / "c" / "other", true);

  const std::string path = (root / "a").string() + kSeparator + (root / "b").string() + kSeparator + (root / "c").string();
  PathOverride override_path(path);
#if defined(_WIN32)
  // Every regular file may be run, and a name without an extension is found with ".exe".
  EXPECT_EQ(platform::find_on_path("tool"), root / "b" / kExecutable);
  EXPECT_EQ(platform::find_on_path("tool.exe"), root / "b" / kExecutable);
#else
  EXPECT_EQ(platform::find_on_path("tool"), root / "c" / kExecutable);
  EXPECT_FALSE(platform::is_executable(root / "b" / kExecutable));
#endif
  EXPECT_EQ(platform::find_on_path("other"), root / "c" / "other");
  EXPECT_EQ(platform::find_on_path("missing"), std::nullopt);
  EXPECT_EQ(platform::find_on_path(""), std::nullopt);
  EXPECT_TRUE(platform::is_executable(root / "c" / kExecutable));
  EXPECT_FALSE(platform::is_executable(root / "a" / kExecutable));
  EXPECT_FALSE(platform::is_executable(root / "none"));
  fs::remove_all(root);
}

TEST(OpenErrors, EachSystemsCodesByTheirMeaning) {
  struct Case {
    std::error_code code;
    OpenError meaning;
  };
  const Case cases[] = {
      {{EBUSY, std::generic_category()}, OpenError::busy},
      {{EPROTO, std::generic_category()}, OpenError::protocol},
      {{ENOENT, std::generic_category()}, OpenError::missing},
      {{}, OpenError::other},
#if defined(_WIN32)
      // A COM port held by another program is refused as "access denied".
      {{ERROR_ACCESS_DENIED, std::system_category()}, OpenError::busy},
      {{ERROR_SHARING_VIOLATION, std::system_category()}, OpenError::busy},
      {{ERROR_FILE_NOT_FOUND, std::system_category()}, OpenError::missing},
      {{WSAECONNREFUSED, std::system_category()}, OpenError::unreachable},
      {{WSAETIMEDOUT, std::system_category()}, OpenError::unreachable},
      // Win32 code 13 is not EACCES there.
      {{ERROR_INVALID_DATA, std::system_category()}, OpenError::other},
#else
      {{EACCES, std::system_category()}, OpenError::permission},
      {{EPERM, std::system_category()}, OpenError::permission},
      {{EBUSY, std::system_category()}, OpenError::busy},
      {{ENODEV, std::system_category()}, OpenError::missing},
      {{ENXIO, std::system_category()}, OpenError::missing},
      {{ECONNREFUSED, std::system_category()}, OpenError::unreachable},
      {{ETIMEDOUT, std::system_category()}, OpenError::unreachable},
      {{EHOSTUNREACH, std::system_category()}, OpenError::unreachable},
      {{ENETUNREACH, std::system_category()}, OpenError::unreachable},
      {{EIO, std::system_category()}, OpenError::other},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code.category().name() + std::string(" ") + std::to_string(c.code.value()));
    EXPECT_EQ(platform::classify_open_error(c.code), c.meaning);
  }
}

}  // namespace
