#include "platform/executable_path.hpp"

#if defined(_WIN32)
#include <windows.h>

#include <cwchar>
#elif defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#if !defined(_WIN32)
#include <unistd.h>

#include <cstdlib>
#endif

#include <string>
#include <system_error>
#include <vector>

namespace korvane::platform {

// The system's own call where there is one; Linux (and the portable build on it) reads the
// kernel's link to the running image.
std::filesystem::path executable_path() {
#if defined(_WIN32)
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) return std::filesystem::path(buffer.substr(0, n));
    buffer.resize(buffer.size() * 2);
  }
#elif defined(__APPLE__)
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buffer(size + 1, '\0');
  if (_NSGetExecutablePath(buffer.data(), &size) != 0) return {};
  std::error_code ec;
  auto canonical = std::filesystem::canonical(buffer.data(), ec);
  return ec ? std::filesystem::path(buffer.data()) : canonical;
#else
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : exe;
#endif
}

bool is_executable(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return false;
#if defined(_WIN32)
  return true;
#else
  return ::access(file.c_str(), X_OK) == 0;
#endif
}

std::optional<std::filesystem::path> find_on_path(std::string_view name) {
  if (name.empty()) return std::nullopt;
#if defined(_WIN32)
  // The wide environment, so that folders outside the ANSI code page are found too.
  const wchar_t* value = ::_wgetenv(L"PATH");
  if (!value) return std::nullopt;
  const std::wstring path(value);
  constexpr wchar_t separator = L';';
  const std::filesystem::path file(std::u8string(name.begin(), name.end()));
  std::vector<std::filesystem::path> names{file};
  if (!file.has_extension()) names.push_back(std::filesystem::path(file).concat(".exe"));
#else
  const char* value = std::getenv("PATH");
  if (!value) return std::nullopt;
  const std::string path(value);
  constexpr char separator = ':';
  const std::filesystem::path names[] = {std::filesystem::path(std::string(name))};
#endif
  size_t start = 0;
  for (;;) {
    const size_t end = path.find(separator, start);
    const auto dir = path.substr(start, end == path.npos ? path.npos : end - start);
    const std::filesystem::path folder = dir.empty() ? std::filesystem::path(".") : std::filesystem::path(dir);
    for (const auto& candidate : names)
      if (is_executable(folder / candidate)) return folder / candidate;
    if (end == path.npos) return std::nullopt;
    start = end + 1;
  }
}

}  // namespace korvane::platform
