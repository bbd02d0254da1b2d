// What a manager does when one of its boards goes away: its stream clients learn which board and
// why, and a manager left without any board closes its streams.
#include <algorithm>

#include "common/logging.hpp"
#include "rtls/rtls_manager.hpp"

namespace rtls {

namespace {
// Close code for "the server met a condition that prevents it from going on".
constexpr int kBoardGoneClose = 1011;

std::string stream_error(const std::string& text) {
  ordered_json out = ordered_json::object();
  out["error"] = text;
  return korvane::json_text(out);
}
}  // namespace

std::optional<std::string> RTLSManager::failure_text(const RTLSNode& node) {
  if (!node.port_failed()) return std::nullopt;
  const std::string cause = node.exception().value_or("port failure");
  if (!node.port_opened()) return "Board " + node.port() + " cannot be opened: " + cause;
  if (auto id = node.identifier()) return "Board " + node.port() + " (" + *id + ") is gone: " + cause;
  return "Board " + node.port() + " is gone: " + cause;
}

bool RTLSManager::all_nodes_failed() const {
  return !nodes_.empty() && std::all_of(nodes_.begin(), nodes_.end(), [](const auto& n) { return n->port_failed(); });
}

void RTLSManager::tell_gone(const Connection& c, const std::string& text, bool close) const {
  if (c.send_text) c.send_text(stream_error(text));
  if (close && c.close) c.close(kBoardGoneClose, "board gone");
}

void RTLSManager::node_failed(RTLSNode* node) {
  const auto text = failure_text(*node);
  if (!text) return;
  korvane::log::get("rtlsmanager")->error("{}", *text);
  std::vector<std::shared_ptr<Connection>> snapshot;
  {
    std::lock_guard lock(subscribers_mutex_);
    snapshot = connections_;
  }
  const bool close = all_nodes_failed();
  for (const auto& c : snapshot) tell_gone(*c, *text, close);
}

void RTLSManager::on_socket_started(const Connection& c) {
  if (!all_nodes_failed()) return;
  for (size_t i = 0; i < nodes_.size(); ++i)
    if (auto gone = failure_text(*nodes_[i])) tell_gone(c, *gone, i + 1 == nodes_.size());
}

}  // namespace rtls
