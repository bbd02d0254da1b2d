#include "web/http_types.hpp"

#include <atomic>

namespace korvane::web {

std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
  for (auto& [k, v] : headers)
    if (k == name) return std::string_view(v);
  return std::nullopt;
}

ordered_json HttpRequest::json() const {
  // Measured first: the tree, its copies and what is written from it stay near the body's size.
  if (json_nesting_depth(body) > kMaxBodyDepth)
    throw HttpError(400, "The request body nests deeper than " + std::to_string(kMaxBodyDepth) + " levels");
  try {
    return ordered_json::parse(body);
  } catch (const ordered_json::parse_error&) {
    throw HttpError(400, "The request body is not JSON");
  }
}

HttpResponse HttpResponse::json(const ordered_json& value, int status) {
  HttpResponse r;
  r.status = status;
  r.body = json_text(value);
  return r;
}

HttpResponse HttpResponse::failure(int status, std::string_view message) {
  ordered_json body;
  body["success"] = false;
  body["message"] = message;
  return json(body, status);
}

struct Responder::Shared {
  explicit Shared(std::shared_ptr<Sink> sink) : sink(std::move(sink)) {}
  ~Shared() {
    if (!sent.test_and_set()) sink->send(HttpResponse::failure(500, "Internal Server Error: the request was not answered"));
  }
  std::shared_ptr<Sink> sink;
  std::atomic_flag sent;
};

Responder::Responder(std::shared_ptr<Sink> sink) : shared_(std::make_shared<Shared>(std::move(sink))) {}

void Responder::send(HttpResponse response) const {
  if (!shared_->sent.test_and_set()) shared_->sink->send(std::move(response));
}

bool Responder::open() const { return shared_->sink->open(); }

void Responder::on_gone(std::function<void()> fn) const { shared_->sink->on_gone(std::move(fn)); }

std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex(text[i + 1]);
      int lo = hex(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace korvane::web
