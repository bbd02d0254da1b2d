#include "car_access/resource.hpp"

#include <cstdio>

#include "ble_device/exceptions.hpp"
#include "common/logging.hpp"

namespace car_access {

ordered_json body_json(const HttpRequest& request) {
  try {
    return request.json();
  } catch (const korvane::web::HttpError& e) {
    throw BadRequest(e.what());
  }
}

ordered_json body_object(const HttpRequest& request) {
  ordered_json body = body_json(request);
  if (!body.is_object()) throw BadRequest("The request body is not a JSON object");
  return body;
}

std::optional<ordered_json> value_of(const ordered_json& body, const char* key) {
  const auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::nullopt;
  return *it;
}

std::optional<std::string> text_of(const ordered_json& body, const char* key) {
  const auto value = value_of(body, key);
  if (!value) return std::nullopt;
  if (!value->is_string()) throw BadRequest(std::string("\"") + key + "\" is not text");
  return value->get<std::string>();
}

std::string required_text(const ordered_json& body, const char* key) {
  if (!body.contains(key)) throw BadRequest(std::string("The body has no \"") + key + "\"");
  auto text = text_of(body, key);
  if (!text) throw BadRequest(std::string("\"") + key + "\" is not text");
  return *text;
}

int64_t integer_in(const ordered_json& value, const char* key, int64_t min, int64_t max) {
  // Whole numbers beyond 64 bits arrive as floating point and are refused with the others.
  if (!value.is_number_integer() || (value.is_number_unsigned() && value.get<uint64_t>() > INT64_MAX))
    throw BadRequest(std::string("\"") + key + "\" is not a whole number");
  const int64_t n = value.get<int64_t>();
  if (n < min || n > max)
    throw BadRequest(std::string("\"") + key + "\" is " + std::to_string(n) + ", outside " + std::to_string(min) +
                     " to " + std::to_string(max));
  return n;
}

int64_t required_integer(const ordered_json& body, const char* key, int64_t min, int64_t max) {
  const auto it = body.find(key);
  if (it == body.end()) throw BadRequest(std::string("The body has no \"") + key + "\"");
  return integer_in(*it, key, min, max);
}

HttpResponse answer(const ordered_json& value) {
  auto response = HttpResponse::json(value);
  response.body += '\n';
  return response;
}

HttpResponse failure(const std::string& message) { return answer(ordered_json{{"success", false}, {"message", message}}); }

void print_line(const std::string& line) {
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

HttpResponse answer_failure(std::exception_ptr failure_ptr, const HttpRequest& request) {
  auto with_status = [](int status, const std::string& message) {
    HttpResponse response = answer(ordered_json{{"success", false}, {"message", message}});
    response.status = status;
    return response;
  };
  try {
    std::rethrow_exception(failure_ptr);
  } catch (const korvane::web::HttpError& e) {
    return with_status(e.status(), e.what());
  } catch (const std::invalid_argument& e) {
    return with_status(400, e.what());
  } catch (const ble_device::BleDeviceFeatureMissingException& e) {
    return failure(e.what());
  } catch (const ble_device::BleDeviceGoneException& e) {
    return failure(e.what());
  } catch (const ble_device::BleDeviceClosedException& e) {
    return failure(e.what());
  } catch (const ble_device::BleDeviceException& e) {
    korvane::log::root()->error("{} {} failed: {}", request.method, request.path, e.what());
    return with_status(500, e.what());
  } catch (const std::exception& e) {
    korvane::log::root()->error("{} {} failed: {}", request.method, request.path, e.what());
  } catch (...) {
    korvane::log::root()->error("{} {} failed", request.method, request.path);
  }
  return with_status(500, "Internal Server Error");
}

void add_resource(korvane::web::Router& app, const std::string& path, const std::string& method, Resource resource,
                  std::uint64_t max_body) {
  app.add(
      path, method,
      [resource = std::move(resource)](const HttpRequest& request) {
        try {
          return resource(request);
        } catch (...) {
          return answer_failure(std::current_exception(), request);
        }
      },
      max_body);
}

void add_waiting_resource(korvane::web::Router& app, const std::string& path, const std::string& method,
                          WaitingResource resource, std::uint64_t max_body) {
  app.add_async(
      path, method,
      [resource = std::move(resource)](const HttpRequest& request, korvane::web::Responder responder) {
        RequestLoop::instance().spawn(request, std::move(responder), resource);
      },
      max_body);
}

}  // namespace car_access
