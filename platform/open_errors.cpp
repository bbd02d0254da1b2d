#include "platform/open_errors.hpp"

#include <cerrno>

#if defined(_WIN32)
#include <winsock2.h>
#include <windows.h>
#endif

namespace korvane::platform {
namespace {

OpenError classify_errno(int value) {
  switch (value) {
    case EACCES:
    case EPERM: return OpenError::permission;
    case EBUSY: return OpenError::busy;
    case ENOENT:
    case ENODEV:
    case ENXIO: return OpenError::missing;
    case ECONNREFUSED:
    case ETIMEDOUT:
    case EHOSTUNREACH:
    case ENETUNREACH: return OpenError::unreachable;
    case EPROTO: return OpenError::protocol;
    default: return OpenError::other;
  }
}

#if defined(_WIN32)
OpenError classify_system(int value) {
  switch (value) {
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY: return OpenError::busy;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_DEVICE_NOT_CONNECTED: return OpenError::missing;
    case ERROR_CONNECTION_REFUSED:
    case ERROR_HOST_UNREACHABLE:
    case ERROR_NETWORK_UNREACHABLE:
    case WSAECONNREFUSED:
    case WSAETIMEDOUT:
    case WSAEHOSTUNREACH:
    case WSAENETUNREACH: return OpenError::unreachable;
    default: return OpenError::other;
  }
}
#endif

}  // namespace

OpenError classify_open_error(std::error_code code) {
  if (!code) return OpenError::other;
#if defined(_WIN32)
  // Our own checks throw errno values; the system's calls report Win32 and Winsock codes.
  if (code.category() != std::generic_category()) return classify_system(code.value());
#endif
  return classify_errno(code.value());
}

}  // namespace korvane::platform
