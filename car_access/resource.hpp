#pragma once
// What every car-access resource shares: reading its body, answering, and the one mapping of
// failures to answers, for the resources that answer at once and for those that wait on boards.
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "car_access/request_loop.hpp"
#include "common/json_text.hpp"
#include "web/http_types.hpp"
#include "web/router.hpp"

namespace car_access {

using korvane::ordered_json;
using korvane::web::HttpRequest;
using korvane::web::HttpResponse;

// Something the request got wrong (a body that is not an object, a key of the wrong type, a value
// that does not fit): answered 400 with the reason.
class BadRequest : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The body as JSON, its nesting bounded (400 otherwise).
ordered_json body_json(const HttpRequest& request);
// The body as a JSON object (400 otherwise).
ordered_json body_object(const HttpRequest& request);
// The value under `key`, absent and null alike counting as absent.
std::optional<ordered_json> value_of(const ordered_json& body, const char* key);
// The text under `key`; absent or null counts as absent, another type is a BadRequest.
std::optional<std::string> text_of(const ordered_json& body, const char* key);
// The text under `key`; a missing key or another type is a BadRequest.
std::string required_text(const ordered_json& body, const char* key);
// The whole number under `key`, within [min, max]; missing, another type or outside is a BadRequest.
int64_t required_integer(const ordered_json& body, const char* key, int64_t min = INT64_MIN, int64_t max = INT64_MAX);
// The same for a value already taken out of the body.
int64_t integer_in(const ordered_json& value, const char* key, int64_t min, int64_t max);

// `value` as JSON with status 200 and a closing line feed, as every resource answers.
HttpResponse answer(const ordered_json& value);
// {"success": false, "message": message}, status 200.
HttpResponse failure(const std::string& message);
// One console line, written whole.
void print_line(const std::string& line);

// A failure of a car-access request as its answer: a BadRequest (or other invalid argument) 400
// with the reason; a board without the feature, gone or closed 200 with the board's words; another
// device failure, a timeout among them, 500 with its text; anything else the generic 500, its
// cause logged.
HttpResponse answer_failure(std::exception_ptr failure, const HttpRequest& request);

using Resource = std::function<HttpResponse(const HttpRequest&)>;
using WaitingResource = std::function<Task<HttpResponse>(const HttpRequest&, Waiting&)>;

// A resource that answers at once, on the HTTP worker.
void add_resource(korvane::web::Router& app, const std::string& path, const std::string& method, Resource resource,
                  std::uint64_t max_body = korvane::web::DEFAULT_BODY_LIMIT);
// A resource that waits on boards: it runs on the request loop and holds no worker meanwhile.
void add_waiting_resource(korvane::web::Router& app, const std::string& path, const std::string& method,
                          WaitingResource resource, std::uint64_t max_body = korvane::web::DEFAULT_BODY_LIMIT);

}  // namespace car_access
