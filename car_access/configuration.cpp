#include "car_access/configuration.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "car_access/base.hpp"
#include "car_access/resource.hpp"
#include "platform/replace_file.hpp"

namespace car_access {
namespace fs = std::filesystem;

korvane::web::HttpResponse HandoverConfiguration::post(const korvane::web::HttpRequest& request) {
  const ordered_json body = body_object(request);
  const auto list = body.find("deviceList");
  if (list == body.end()) throw BadRequest("The body has no \"deviceList\"");
  const fs::path folder = Base::current_dir();
  fs::create_directories(folder);
  korvane::platform::replace_file(folder / Base::LAST_CONFIGURATION, list->dump(4, ' ', true));
  return answer(body);
}

korvane::web::HttpResponse HandoverConfiguration::get(const korvane::web::HttpRequest&) {
  const fs::path file = Base::current_dir() / Base::LAST_CONFIGURATION;
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::error_code ec;
    if (fs::exists(file, ec)) throw std::runtime_error("cannot read " + file.string());
    return answer(ordered_json{{"deviceList", ordered_json::array()}});
  }
  std::ostringstream text;
  text << in.rdbuf();
  ordered_json value = ordered_json::parse(text.str(), nullptr, false);
  if (value.is_discarded()) throw std::runtime_error(file.string() + " does not hold JSON");
  return answer(ordered_json{{"deviceList", std::move(value)}});
}

}  // namespace car_access
