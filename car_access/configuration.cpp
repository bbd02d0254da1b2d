#include "car_access/configuration.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "car_access/base.hpp"
#include "car_access/resource.hpp"

namespace car_access {
namespace fs = std::filesystem;
namespace {

void write_all(int fd, const std::string& text, const fs::path& file) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("cannot write " + file.string() + ": " + std::strerror(errno));
    done += static_cast<size_t>(n);
  }
}

// The whole text lands under `file` or nothing changes: a temporary file beside it is written,
// flushed to disk and renamed over it.
void replace_file(const fs::path& file, const std::string& text) {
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

}  // namespace

korvane::web::HttpResponse HandoverConfiguration::post(const korvane::web::HttpRequest& request) {
  const ordered_json body = body_object(request);
  const auto list = body.find("deviceList");
  if (list == body.end()) throw BadRequest("The body has no \"deviceList\"");
  const fs::path folder = Base::current_dir();
  fs::create_directories(folder);
  replace_file(folder / Base::LAST_CONFIGURATION, list->dump(4, ' ', true));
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
