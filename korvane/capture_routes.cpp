#include "korvane/capture_routes.hpp"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "common/log_files.hpp"
#include "common/logging.hpp"
#include "korvane/korvane_restapi.hpp"
#include "platform/local_time.hpp"
#include "rtls/rtls_subsystem.hpp"
#include "startup/korvane_config.hpp"
#include "tesk/capture.hpp"
#include "tesk/serial_ports.hpp"

namespace korvane {
namespace fs = std::filesystem;
namespace {

constexpr const char* kPcapngType = "application/x-pcapng";

std::string application() { return tesk::capture_application("korvane " + std::string(APP_VERSION)); }

web::HttpResponse answer(const ordered_json& value, int status = 200) {
  web::HttpResponse response = web::HttpResponse::json(value, status);
  response.body += '\n';
  return response;
}

std::string stamp() {
  const std::time_t now = std::time(nullptr);
  const std::tm local = korvane::platform::local_time(now);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d_%H%M%S", &local);
  return text;
}

// A port as part of a file name: /dev/pts/3 gives pts_3.
std::string file_part(std::string port) {
  if (port.starts_with("/dev/")) port.erase(0, 5);
  for (char& c : port)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') c = '_';
  return port;
}

std::optional<std::string> query_value(const std::string& query, std::string_view key) {
  size_t at = 0;
  while (at <= query.size()) {
    const size_t end = std::min(query.find('&', at), query.size());
    const std::string_view part(query.data() + at, end - at);
    const size_t eq = part.find('=');
    if (part.substr(0, eq) == key) return eq == std::string_view::npos ? std::string() : web::percent_decode(part.substr(eq + 1));
    at = end + 1;
  }
  return std::nullopt;
}

ordered_json time_or_null(const std::optional<uint64_t>& us) {
  return us ? ordered_json(*us) : ordered_json(nullptr);
}

ordered_json status_json(const tesk::CaptureRecording::Status& s) {
  ordered_json out = ordered_json::object();
  out["file"] = s.file.string();
  out["running"] = s.running;
  out["ended"] = s.ended.empty() ? ordered_json(nullptr) : ordered_json(s.ended);
  out["max_bytes"] = s.max_bytes;
  out["bytes"] = s.bytes;
  out["packets"] = s.packets;
  out["gaps"] = s.gaps;
  out["ports"] = s.ports;
  return out;
}

// Deletes the oldest recordings until `keep` are left (by name, which begins with the time).
void prune_captures(const fs::path& folder, size_t keep) {
  std::error_code ec;
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(folder, ec))
    if (e.path().extension() == ".pcapng") files.push_back(e.path());
  if (files.size() <= keep) return;
  std::sort(files.begin(), files.end());
  for (size_t i = 0; i + keep < files.size(); ++i) fs::remove(files[i], ec);
}

class Captures {
 public:
  explicit Captures(std::shared_ptr<const Devices> devices) : devices_(std::move(devices)) {}
  ~Captures() {
    std::lock_guard lock(mutex_);
    recording_.reset();
  }

  // "TESK board on PORT, identifier X, probe serial Y", from what korvane knows of the port.
  std::string describe(const std::string& port) const {
    std::optional<std::string> identifier, serial;
    for (const auto& b : open_boards())
      if (b.port == port && !b.identifier.empty()) identifier = b.identifier;
    if (devices_) {
      for (const auto& e : devices_->report().entries()) {
        if (e.port != port) continue;
        if (!identifier && e.identifier) identifier = e.identifier;
        if (e.serial_number) serial = e.serial_number;
      }
    }
    if (!serial) {
      for (const auto& p : tesk::list_ports())
        if (p.device == port && !p.serial_number.empty()) serial = p.serial_number;
    }
    std::string text = "TESK board on " + port;
    if (identifier) text += ", identifier " + *identifier;
    if (serial) text += ", probe serial " + *serial;
    return text;
  }

  web::HttpResponse list(const web::HttpRequest&) const {
    ordered_json boards = ordered_json::array();
    for (const auto& r : tesk::FlightRecorders::instance().all()) {
      const auto info = r->info();
      ordered_json b = ordered_json::object();
      b["port"] = info.port;
      b["open"] = info.open;
      b["description"] = describe(info.port);
      b["bytes"] = info.bytes;
      b["first_us"] = time_or_null(info.first_us);
      b["last_us"] = time_or_null(info.last_us);
      boards.push_back(std::move(b));
    }
    ordered_json out = ordered_json::object();
    out["recording"] = tesk::FlightRecorders::instance().enabled();
    out["capacity"] = tesk::FlightRecorder::kDefaultCapacity;
    out["boards"] = std::move(boards);
    std::lock_guard lock(mutex_);
    out["file_recording"] = recording_ ? status_json(recording_->status()) : ordered_json(nullptr);
    return answer(out);
  }

  web::HttpResponse download(const web::HttpRequest& request) const {
    const auto port = query_value(request.query, "port");
    std::vector<tesk::CaptureBoard> boards;
    if (port && !port->empty()) {
      auto recorder = tesk::FlightRecorders::instance().find(*port);
      if (!recorder)
        throw web::HttpError(404, "No flight recorder for " + *port + ": the port was not opened since korvane started");
      boards.push_back({recorder, describe(*port)});
    } else {
      for (const auto& r : tesk::FlightRecorders::instance().all()) boards.push_back({r, describe(r->port())});
    }
    const tesk::Bytes file = tesk::write_capture(boards, rtls::nodeSubsystemMap(), application());
    web::HttpResponse response;
    response.content_type = kPcapngType;
    response.body.assign(file.begin(), file.end());
    const std::string name = "korvane_" + stamp() + "_" + (port && !port->empty() ? file_part(*port) : std::string("all")) + ".pcapng";
    response.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + name + "\"");
    response.headers.emplace_back("Cache-Control", "no-store");
    return response;
  }

  web::HttpResponse start(const web::HttpRequest& request) {
    tesk::CaptureRecording::Options options;
    options.max_bytes = CAPTURE_DEFAULT_MAX_BYTES;
    if (!request.body.empty()) {
      const ordered_json body = request.json();
      if (!body.is_object()) throw web::HttpError(400, "The body must be an object: {\"ports\": [...], \"max_bytes\": N}");
      if (auto it = body.find("ports"); it != body.end() && !it->is_null()) {
        if (!it->is_array()) throw web::HttpError(400, "ports must be a list of port names");
        for (const auto& p : *it) {
          if (!p.is_string() || p.get_ref<const std::string&>().empty()) throw web::HttpError(400, "ports must be a list of port names");
          options.ports.push_back(p.get<std::string>());
        }
      }
      if (auto it = body.find("max_bytes"); it != body.end() && !it->is_null()) {
        if (!it->is_number_unsigned() || it->get<uint64_t>() < CAPTURE_MIN_MAX_BYTES || it->get<uint64_t>() > CAPTURE_LARGEST_MAX_BYTES)
          throw web::HttpError(400, "max_bytes must be a whole number from " + std::to_string(CAPTURE_MIN_MAX_BYTES) + " to " +
                                        std::to_string(CAPTURE_LARGEST_MAX_BYTES));
        options.max_bytes = it->get<uint64_t>();
      }
    }
    std::lock_guard lock(mutex_);
    if (recording_ && recording_->status().running)
      throw web::HttpError(409, "A recording is running already: " + recording_->status().file.string());
    const fs::path folder = capture_folder();
    create_private_folder(folder);
    prune_captures(folder, CAPTURE_FILES_KEPT - 1);
    std::string name = "korvane_" + stamp();
    if (options.ports.size() == 1) name += "_" + file_part(options.ports.front());
    options.file = folder / (name + ".pcapng");
    for (int n = 2; fs::exists(options.file); ++n) options.file = folder / (name + "_" + std::to_string(n) + ".pcapng");
    options.describe = [this](const std::string& port) { return describe(port); };
    options.application = application();
    recording_.reset();
    try {
      recording_ = std::make_unique<tesk::CaptureRecording>(std::move(options), rtls::nodeSubsystemMap());
    } catch (const std::system_error& e) {
      throw web::HttpError(500, e.what());
    }
    log::root()->info("Capture recording to {}", recording_->status().file.string());
    ordered_json out = status_json(recording_->status());
    out["success"] = true;
    return answer(out);
  }

  web::HttpResponse status(const web::HttpRequest&) const {
    std::lock_guard lock(mutex_);
    if (!recording_) throw web::HttpError(404, "No recording since korvane started");
    return answer(status_json(recording_->status()));
  }

  web::HttpResponse stop(const web::HttpRequest&) {
    std::lock_guard lock(mutex_);
    if (!recording_) throw web::HttpError(404, "No recording since korvane started");
    recording_->stop();
    ordered_json out = status_json(recording_->status());
    out["success"] = true;
    return answer(out);
  }

 private:
  std::shared_ptr<const Devices> devices_;
  mutable std::mutex mutex_;
  std::unique_ptr<tesk::CaptureRecording> recording_;
};

}  // namespace

fs::path capture_folder() { return writable_folder() / "logs" / "captures"; }

void add_capture_routes(web::Router& app, std::shared_ptr<const Devices> devices) {
  auto captures = std::make_shared<Captures>(std::move(devices));
  app.add("/korvane/api/captures", "GET", [captures](const web::HttpRequest& r) { return captures->list(r); });
  app.add("/korvane/api/capture", "GET", [captures](const web::HttpRequest& r) { return captures->download(r); });
  app.add("/korvane/api/capture/recording", "POST", [captures](const web::HttpRequest& r) { return captures->start(r); },
          64 * 1024);
  app.add("/korvane/api/capture/recording", "GET", [captures](const web::HttpRequest& r) { return captures->status(r); });
  app.add("/korvane/api/capture/recording", "DELETE", [captures](const web::HttpRequest& r) { return captures->stop(r); });
}

}  // namespace korvane
