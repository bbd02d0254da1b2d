#pragma once
// /car_access/api/configuration: the UI's last board configuration, kept in one JSON file of the
// component's folder.
#include <cstddef>

#include "web/http_types.hpp"

namespace car_access {

class HandoverConfiguration {
 public:
  // A configuration is a short list of boards; a larger body is refused (413) unread. With the
  // nesting bound every body has, the file written stays within 16 times the body.
  static constexpr size_t kMaxBody = 1024 * 1024;

  // Writes the body's `deviceList` to the file (4-space indentation, non-ASCII as \uXXXX) through a
  // temporary file renamed over it, so a reader never sees half a file; answers the body.
  static korvane::web::HttpResponse post(const korvane::web::HttpRequest& request);
  // {"deviceList": the file's value}, or {"deviceList": []} before any POST.
  static korvane::web::HttpResponse get(const korvane::web::HttpRequest& request);
};

}  // namespace car_access
