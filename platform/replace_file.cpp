#include "platform/replace_file.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#if defined(_WIN32)
#include <windows.h>

#include <random>
#include <system_error>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#endif

namespace korvane::platform {
namespace fs = std::filesystem;

#if defined(_WIN32)

namespace {

std::string error_text(DWORD error) { return std::system_category().message(static_cast<int>(error)); }

// A new file of a name no other writer picks, as mkostemp makes one.
HANDLE create_temporary(const fs::path& file, fs::path& temp) {
  std::random_device random;
  DWORD error = ERROR_FILE_EXISTS;
  for (int attempt = 0; attempt < 100 && error == ERROR_FILE_EXISTS; ++attempt) {
    temp = file.parent_path() / ("." + file.filename().string() + "." + std::to_string(random()));
    HANDLE h = ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) return h;
    error = ::GetLastError();
  }
  throw std::runtime_error("cannot create a file in " + file.parent_path().string() + ": " + error_text(error));
}

}  // namespace

void replace_file(const fs::path& file, std::string_view text) {
  fs::path temp;
  HANDLE h = create_temporary(file, temp);
  try {
    size_t done = 0;
    while (done < text.size()) {
      const DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size() - done, 1u << 30));
      DWORD written = 0;
      if (!::WriteFile(h, text.data() + done, chunk, &written, nullptr))
        throw std::runtime_error("cannot write " + temp.string() + ": " + error_text(::GetLastError()));
      done += written;
    }
    if (!::FlushFileBuffers(h)) throw std::runtime_error("cannot flush " + temp.string() + ": " + error_text(::GetLastError()));
  } catch (...) {
    ::CloseHandle(h);
    ::DeleteFileW(temp.c_str());
    throw;
  }
  ::CloseHandle(h);
  if (!::MoveFileExW(temp.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD err = ::GetLastError();
    ::DeleteFileW(temp.c_str());
    throw std::runtime_error("cannot replace " + file.string() + ": " + error_text(err));
  }
}

#else

namespace {

void write_all(int fd, std::string_view text, const fs::path& file) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("cannot write " + file.string() + ": " + std::strerror(errno));
    done += static_cast<size_t>(n);
  }
}

}  // namespace

void replace_file(const fs::path& file, std::string_view text) {
  std::string temp = (file.parent_path() / ("." + file.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot create a file in " + file.parent_path().string() + ": " + std::strerror(errno));
  try {
    write_all(fd, text, temp);
    if (::fsync(fd) != 0) throw std::runtime_error("cannot flush " + temp + ": " + std::strerror(errno));
  } catch (...) {
    ::close(fd);
    ::unlink(temp.c_str());
    throw;
  }
  ::fchmod(fd, 0644);
  ::close(fd);
  if (::rename(temp.c_str(), file.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    throw std::runtime_error("cannot replace " + file.string() + ": " + std::strerror(err));
  }
}

#endif

}  // namespace korvane::platform
