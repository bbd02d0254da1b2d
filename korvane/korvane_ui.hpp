#pragma once
// The browser UI's files beside the program: which file a request path names, and the two port
// fields that korvane writes into the UI's main script at every start.
#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>

#include "web/http_types.hpp"

namespace korvane {

// `ui/browser` under the data folder, which is the program folder for the staged tree.
std::filesystem::path ui_folder();

struct UiLookup {
  enum class Kind { file, index, not_found };
  Kind kind = Kind::not_found;
  std::filesystem::path file;  // the file to answer with, for `file` and `index`
};

// What a request target (path and query as sent) names inside `folder`: an existing regular file
// inside it, else the index page; a folder, a NUL byte, a path that climbs out of `folder` (however
// it is encoded) or a symbolic link that leads out are not found.
UiLookup resolve_ui_path(const std::filesystem::path& folder, std::string_view target);

// The ports this instance chose, set once they are known. Two instances started from one install
// share main.js on disk, so each answers main.js with its own ports filled in.
struct UiPorts {
  std::atomic<int> http{0};
  std::atomic<int> proxy{0};
};

// The catch-all GET route: the file `resolve_ui_path` names with its content type, or 404. With
// `ports` set, the UI folder's main.js is answered with those ports patched in.
web::HttpResponse serve(const std::filesystem::path& folder, const web::HttpRequest& request,
                        const UiPorts* ports = nullptr);

// Writes both ports into the text of main.js: every "server_port:" and then every
// "proxy_server_port:" followed by digits gets the port in decimal; all other bytes stay.
std::string patch_main_js_text(std::string_view text, int http_port, int proxy_port);

enum class MainJsUpdate { patched, unchanged, missing, failed };

// Patches main.js in `folder` in place. A missing file is left alone silently; one that cannot
// be read or written is logged as an error naming it. Ports outside 1000..9999 are written all
// the same, with a warning, since only four-digit ports keep the file's usual form.
MainJsUpdate update_main_js(const std::filesystem::path& folder, int http_port, int proxy_port);

}  // namespace korvane
