#pragma once
// Local and UTC broken-down time, thread-safe on every system.
#include <ctime>

namespace korvane::platform {

inline std::tm local_time(std::time_t t) {
  std::tm tm{};
#if defined(_WIN32)
  ::localtime_s(&tm, &t);
#else
  ::localtime_r(&t, &tm);
#endif
  return tm;
}

inline std::tm utc_time(std::time_t t) {
  std::tm tm{};
#if defined(_WIN32)
  ::gmtime_s(&tm, &t);
#else
  ::gmtime_r(&t, &tm);
#endif
  return tm;
}

}  // namespace korvane::platform
