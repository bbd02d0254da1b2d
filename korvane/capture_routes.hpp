#pragma once
// The captures of the boards' serial lines (tesk/capture.hpp) as REST resources: every board's
// flight recorder as a pcapng download, and a recording to a file under the log folder.
//
//   GET    /korvane/api/captures              the recorders and the recording
//   GET    /korvane/api/capture[?port=PORT]   pcapng of one board's recorder, or of all boards
//   POST   /korvane/api/capture/recording     start recording {"ports"?, "max_bytes"?}
//   GET    /korvane/api/capture/recording     the recording's state
//   DELETE /korvane/api/capture/recording     stop it
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "web/router.hpp"

namespace korvane {

class Devices;

// Bounds of a recording's file.
inline constexpr uint64_t CAPTURE_DEFAULT_MAX_BYTES = 256ull * 1024 * 1024;
inline constexpr uint64_t CAPTURE_MIN_MAX_BYTES = 64 * 1024;
inline constexpr uint64_t CAPTURE_LARGEST_MAX_BYTES = 4ull * 1024 * 1024 * 1024;
// Recordings kept in the captures folder across starts, the running one included.
inline constexpr size_t CAPTURE_FILES_KEPT = 20;

// The folder recordings go to: "captures" in the program's log folder.
std::filesystem::path capture_folder();

// Registers the routes above. `devices` (the discovery resource) names the boards it found.
void add_capture_routes(web::Router& app, std::shared_ptr<const Devices> devices);

}  // namespace korvane
