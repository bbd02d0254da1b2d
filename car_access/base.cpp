#include "car_access/base.hpp"

#include <ctime>
#include <stdexcept>

#include "common/log_files.hpp"
#include "startup/korvane_config.hpp"

namespace car_access {
namespace fs = std::filesystem;

// Beside the program in a staged tree; in the user's state folder when the program is installed.
fs::path Base::current_dir() { return korvane::writable_folder() / "car_access"; }

fs::path Base::get_logging_file_path() {
  const fs::path folder = fs::absolute(fs::current_path() / "restapi_log");
  korvane::create_private_folder(folder);
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[40];
  std::strftime(text, sizeof text, "%m_%d_%Y_%H_%M_%S_restapi.log", &local);
  // Each initialisation starts a file, and each file rolls over into backups: the folder keeps as
  // many of them across starts as a program's log folder does.
  const fs::path file = folder / text;
  korvane::bound_log_files(folder, {"##_##_####_##_##_##", "_restapi.log"}, korvane::LOG_FILES_KEPT, file);
  return file;
}

ordered_json body_object(const korvane::web::HttpRequest& request) {
  ordered_json body = ordered_json::parse(request.body, nullptr, false);
  if (body.is_discarded()) throw std::invalid_argument("the request body is not JSON");
  if (!body.is_object()) throw std::invalid_argument("the request body is not a JSON object");
  return body;
}

std::string required_text(const ordered_json& body, const char* key) {
  const auto it = body.find(key);
  if (it == body.end()) throw std::invalid_argument(std::string("the body has no \"") + key + "\"");
  if (!it->is_string()) throw std::invalid_argument(std::string("\"") + key + "\" is not text");
  return it->get<std::string>();
}

int64_t required_integer(const ordered_json& body, const char* key) {
  const auto it = body.find(key);
  if (it == body.end()) throw std::invalid_argument(std::string("the body has no \"") + key + "\"");
  if (!it->is_number_integer()) throw std::invalid_argument(std::string("\"") + key + "\" is not a whole number");
  return it->get<int64_t>();
}

korvane::web::HttpResponse answer(const ordered_json& value) {
  auto response = korvane::web::HttpResponse::json(value);
  response.body += '\n';
  return response;
}

korvane::web::HttpResponse failure(const std::string& message) {
  return answer(ordered_json{{"success", false}, {"message", message}});
}

}  // namespace car_access
