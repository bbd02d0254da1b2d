#include "rtls/rtls_manager.hpp"

#include <algorithm>

#include "common/logging.hpp"
#include "rtls/ws_server.hpp"
#include "web/ws_frames.hpp"

namespace rtls {

namespace {
std::shared_ptr<spdlog::logger> manager_log() {
  static auto log = korvane::log::get("rtlsmanager");
  return log;
}
const std::string kModule = "rtls.rtlsmanager";

std::string error_text(const ordered_json& error) {
  ordered_json out = ordered_json::object();
  out["error"] = error;
  return korvane::json_text(out);
}
}  // namespace

RTLSManager::RTLSManager(std::vector<std::shared_ptr<RTLSNode>> nodes, std::optional<int> ws_port)
    : nodes_(std::move(nodes)) {
  for (auto& n : nodes_) n->set_manager(this);
  out_queue_.set_on_push([this] { wake(); });
  if (ws_port) wss_ = std::make_unique<WSServer>(*this, *ws_port, nodes_.empty() ? std::string() : nodes_.front()->port());
}

RTLSManager::~RTLSManager() {
  stop();
  join();
}

void RTLSManager::start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] {
    korvane::log::BoardScope scope(nodes_.empty() ? std::string() : nodes_.front()->port());
    run();
  });
}

void RTLSManager::stop() {
  std::lock_guard lock(stop_mutex_);
  stop_.set();
  wake();
  for (auto& n : nodes_) {
    n->stop();
    n->join();
  }
  if (wss_) {
    wss_->stop();
    wss_->join();
  }
}

void RTLSManager::join() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void RTLSManager::wake() {
  {
    std::lock_guard lock(wake_mutex_);
    woken_ = true;
  }
  wake_cv_.notify_one();
}

void RTLSManager::run() {
  try {
    if (wss_) wss_->start();
    for (auto& n : nodes_) {
      if (!n->running()) n->start();
      else if (auto id = n->identifier()) identify_node(n.get(), *id);
    }
    while (!stop_.is_set()) {
      {
        std::unique_lock lock(wake_mutex_);
        wake_cv_.wait_for(lock, kRound, [&] { return woken_; });
        woken_ = false;
      }
      // One round: one text per connection, then one request; go round again at once while
      // either found work. Node messages do not wait for a round: they fan out as they arrive.
      bool more = true;
      while (more && !stop_.is_set()) {
        more = round_ws_input();
        more |= round_requests();
      }
    }
  } catch (const std::exception& e) {
    manager_log()->error("Manager ended by an error: {}", e.what());
  }
  stop();
}

void RTLSManager::forward_conn_params(const NodeMessage& m) {
  const QMessage* q = m.prioritised();
  if (!q || q->item.command_name != "RTLS_CMD_CONN_PARAMS" || !m.identifier) return;
  auto sender = find(*m.identifier);
  if (!sender || !sender->has_capability("RTLS_COORDINATOR") || !q->item.payload) return;
  for (auto& n : nodes_) {
    if (!n->has_capability("RTLS_PASSIVE") && !n->has_capability("RTLS_CONNECTION_MONITOR")) continue;
    try {
      n->rtls().set_ble_conn_info(Values::by_name(*q->item.payload));
    } catch (const std::exception& e) {
      manager_log()->error("Could not forward connection parameters to {}: {}", n->port(), e.what());
    }
  }
}

bool RTLSManager::round_ws_input() {
  std::vector<std::shared_ptr<Connection>> snapshot;
  {
    std::lock_guard lock(subscribers_mutex_);
    snapshot = connections_;
  }
  bool any = false;
  for (const auto& c : snapshot) {
    auto text = c->input->try_pop();
    if (!text) continue;
    any = true;
    c->input_bytes -= text->size();
    if (c->input_taken) c->input_taken();
    const Answer answer = [&c](std::string out) {
      if (c->send_text) c->send_text(std::move(out));
    };
    try {
      handle_ws_text(*text, answer);
    } catch (const std::exception& e) {
      // Nothing a client sends may end the manager's thread.
      manager_log()->error("Could not handle websocket message: {}", e.what());
      answer(error_text(TESKError{kModule, e.what()}.as_json()));
    }
  }
  return any;
}

void RTLSManager::handle_ws_text(const std::string& text, const Answer& answer) {
  if (korvane::json_nesting_depth(text) > tesk::TESKMessage::kMaxRequestDepth) {
    answer(error_text(TESKError{kModule, "The message nests too deep to be a request"}.as_json()));
    return;
  }
  auto parsed = ordered_json::parse(text, nullptr, false);
  if (parsed.is_discarded()) {
    answer(error_text("Invalid JSON"));
    return;
  }
  if (!parsed.is_object()) {
    answer(error_text(TESKError{kModule, "A websocket message must be a JSON object"}.as_json()));
    return;
  }
  auto control = parsed.find("control");
  if (control != parsed.end() && korvane::json_truthy(*control)) {
    handle_control(*control, answer);
    return;
  }
  NodeMessage record = msg_from_json(parsed);
  if (auto* err = std::get_if<TESKError>(&record.message)) {
    answer(error_text(err->as_json()));
    manager_log()->error("Could not parse websocket message");
    return;
  }
  if (manager_log()->should_log(spdlog::level::debug)) manager_log()->debug("{}", record.text());
  out_queue_.push(1, std::move(record));
}

NodeMessage RTLSManager::msg_from_json(const ordered_json& parsed) {
  auto fail = [](NodeMessage r, std::string message, const std::string& module = kModule) {
    r.message = TESKError{module, std::move(message)};
    return r;
  };
  for (const char* key : {"identifier", "message"}) {
    if (!parsed.contains(key))
      return fail(NodeMessage{}, std::string("The request lacks the key \"") + key + "\"");
  }
  const auto& inner = parsed["message"];
  if (!inner.is_object()) return fail(NodeMessage{}, "The request's \"message\" must be a JSON object");
  for (const char* key : {"type", "subsystem", "command", "payload"}) {
    if (!inner.contains(key))
      return fail(NodeMessage{}, std::string("The request's message lacks the key \"") + key + "\"");
  }
  NodeMessage record = NodeMessage::from_map(parsed);
  if (std::holds_alternative<TESKError>(record.message)) return record;
  auto node = record.identifier ? find(*record.identifier) : nullptr;
  if (!node) {
    std::string t = "Could not find node with identifier " + record.identifier.value_or("None");
    manager_log()->error(t);
    return fail(std::move(record), t);
  }
  if (auto gone = failure_text(*node)) return fail(std::move(record), *gone);
  auto& msg = std::get<TESKMessage>(record.message);
  const tesk::SubsystemDefinition* def = nullptr;
  std::string names;
  for (const auto* d : node->subsystems()) {
    if (!names.empty()) names += ",";
    names += d->name();
    if (d->type() == msg.subsystem) def = d;
  }
  if (!def) {
    std::string t = "Could not find subsystem " + std::string(msg.subsystem_name) + " in initialized list " + names;
    manager_log()->error(t);
    return fail(std::move(record), t);
  }
  try {
    auto built = def->build_from_json(msg);
    if (auto* err = std::get_if<TESKError>(&built)) record.message = *err;
    else record.message = std::get<QMessage>(std::move(built));
  } catch (const std::exception& e) {
    std::string t = std::string("Could not build the request: ") + e.what();
    manager_log()->error(t);
    return fail(std::move(record), t);
  }
  return record;
}

void RTLSManager::handle_control(const ordered_json& control, const Answer& answer) {
  if (!control.is_object() || !control.contains("req")) {
    answer(error_text(TESKError{kModule, "A control message needs a \"req\""}.as_json()));
    return;
  }
  const auto& req = control["req"];
  manager_log()->debug("Got control message: {}", req.is_string() ? req.get<std::string>() : korvane::json_text(req));
  if (req == "LIST_DEVICES") {
    ordered_json devices = ordered_json::array();
    for (const auto& n : nodes_) {
      if (n->port_failed()) continue;  // a board that went away is not listed
      ordered_json caps = ordered_json::array();
      auto map = n->capabilities();
      for (auto it = map.begin(); it != map.end(); ++it)
        if (it->is_boolean() && it->get<bool>()) caps.push_back(it.key());
      auto id = n->identifier();
      devices.push_back(ordered_json{{"name", n->name() ? ordered_json(*n->name()) : ordered_json(nullptr)},
                                     {"port", n->port()},
                                     {"identifier", id ? ordered_json(*id) : ordered_json(nullptr)},
                                     {"caps", caps}});
    }
    answer(korvane::json_text(ordered_json{{"control", {{"req", "LIST_DEVICES"}, {"devices", devices}}}}));
  } else if (req == "LIST_SUBSYSTEMS") {
    auto id = control.find("identifier");
    if (id == control.end() || id->is_null()) {
      answer(error_text("Missing identifier"));
      return;
    }
    auto node = id->is_string() ? find(id->get<std::string>()) : nullptr;
    if (!node) {
      answer(error_text("Could not find node with identifier"));
      return;
    }
    if (auto gone = failure_text(*node)) {
      answer(error_text(TESKError{kModule, *gone}.as_json()));
      return;
    }
    ordered_json subsystems = ordered_json::array();
    for (const auto* d : node->subsystems()) {
      ordered_json requests = ordered_json::array();
      for (const auto& r : d->responses())
        requests.push_back(ordered_json{{"originator", tesk::originator_name(r.originator)},
                                        {"cmd", r.command_name},
                                        {"type", tesk::type_name(r.type)}});
      subsystems.push_back(ordered_json{{"name", d->name()}, {"val", d->type()}, {"requests", requests}});
    }
    answer(korvane::json_text(ordered_json{{"control", {{"req", "LIST_SUBSYSTEMS"}, {"subsystems", subsystems}}}}));
  }
}

bool RTLSManager::round_requests() {
  auto item = out_queue_.try_pop();
  if (!item) return false;
  NodeMessage& record = item->item;
  QMessage* q = std::get_if<QMessage>(&record.message);
  std::shared_ptr<RTLSNode> target;
  for (auto& n : nodes_) {
    if (record.identifier && n->identifier() == record.identifier) {
      target = n;
      break;
    }
  }
  if (!target || !q) {
    manager_log()->error("Could not route a request for node {}: no such node", record.identifier.value_or("None"));
    return true;
  }
  if (auto gone = failure_text(*target)) {
    manager_log()->error("Could not route a request: {}", *gone);
    return true;
  }
  target->send(std::move(*q));
  return true;
}

void RTLSManager::identify_node(RTLSNode* node, const std::string& identifier) {
  std::lock_guard lock(map_mutex_);
  for (auto& n : nodes_)
    if (n.get() == node) map_[identifier] = n;
}

void RTLSManager::message_from_node(RTLSNode* node, QMessage item) {
  std::vector<QMessage> one;
  one.push_back(std::move(item));
  messages_from_node(node, std::move(one));
}

// Runs on the node's thread: a message reaches the subscribers without a hop through the manager
// thread, which under load would cost a thread wake-up per burst and board. The board stream's
// connections take the burst as text frames rendered once from the payload bytes; the records
// (with their decoded payloads) are made only when a subscriber or the forwarding of connection
// parameters takes them.
void RTLSManager::messages_from_node(RTLSNode* node, std::vector<QMessage>&& items) {
  if (items.empty()) return;
  std::lock_guard fan_out(fan_out_mutex_);  // several nodes deliver one batch at a time, in order
  auto& snapshot = fan_out_snapshot_;
  {
    std::lock_guard lock(subscribers_mutex_);
    snapshot = subscribers_;
  }
  bool frames_wanted = false;
  bool records_wanted = auto_params_;
  for (const auto& s : snapshot) {
    if (s->takes_frames() && !s->transient()) frames_wanted = true;
    else records_wanted = true;
  }
  node->copy_identifier(fan_out_identifier_);
  const auto& id = fan_out_identifier_;
  if (frames_wanted) {
    const std::string_view comport = wss_ ? std::string_view(wss_->node_comport()) : std::string_view();
    burst_frames_.clear();
    for (const auto& item : items) {
      burst_text_.clear();
      append_stream_text(burst_text_, id, item.item, comport,
                         [&](std::string& out) { node->append_payload_json(item.item, out); });
      korvane::web::append_frame(burst_frames_, korvane::web::WsOpcode::text, burst_text_);
    }
    for (const auto& s : snapshot)
      if (s->takes_frames() && !s->transient()) s->deliver_frames(burst_frames_);
    // A burst of reports once made this large leaves its buffers as they are for the next one;
    // an odd large message does not keep its memory.
    if (burst_frames_.capacity() > kBurstKeep) std::string().swap(burst_frames_);
    if (burst_text_.capacity() > kBurstKeep) std::string().swap(burst_text_);
  }
  if (!records_wanted) return snapshot.clear();
  std::vector<NodeMessagePtr> records;
  records.reserve(items.size());
  for (auto& item : items) {
    if (!item.item.payload) node->parse(item.item);
    records.push_back(std::make_shared<const NodeMessage>(NodeMessage{id, std::move(item)}));
  }
  if (auto_params_)
    for (const auto& r : records) forward_conn_params(*r);
  for (const auto& s : snapshot) {
    if (s->takes_frames() && !s->transient()) continue;
    if (s->transient()) {
      s->deliver(records.front());  // a transient subscriber takes one message and leaves
      remove_subscriber(s);
    } else {
      s->deliver_many(records);
    }
  }
  snapshot.clear();
}

std::shared_ptr<ManagerSubscriber> RTLSManager::create_subscriber() {
  auto s = ManagerSubscriber::plain();
  add_subscriber(s);
  return s;
}

void RTLSManager::add_subscriber(const std::shared_ptr<ManagerSubscriber>& s) {
  std::lock_guard lock(subscribers_mutex_);
  subscribers_.push_back(s);
}

void RTLSManager::remove_subscriber(const std::shared_ptr<ManagerSubscriber>& s) {
  std::lock_guard lock(subscribers_mutex_);
  auto it = std::find(subscribers_.begin(), subscribers_.end(), s);
  if (it != subscribers_.end()) subscribers_.erase(it);
}

size_t RTLSManager::subscriber_count() const {
  std::lock_guard lock(subscribers_mutex_);
  return subscribers_.size();
}

void RTLSManager::send(int priority, NodeMessage request) { out_queue_.push(priority, std::move(request)); }

std::shared_ptr<RTLSNode> RTLSManager::find(const std::string& identifier) const {
  std::lock_guard lock(map_mutex_);
  auto it = map_.find(identifier);
  return it == map_.end() ? nullptr : it->second;
}

void RTLSManager::on_socket_connect(const std::shared_ptr<Connection>& c) {
  std::lock_guard lock(subscribers_mutex_);
  subscribers_.push_back(c->subscriber);
  connections_.push_back(c);
  c->input->set_on_push([this] { wake(); });
}

void RTLSManager::on_socket_disconnect(const std::shared_ptr<Connection>& c) {
  std::lock_guard lock(subscribers_mutex_);
  std::erase(connections_, c);
  std::erase(subscribers_, c->subscriber);
}

std::optional<int> RTLSManager::ws_port() const {
  if (!wss_) return std::nullopt;
  return wss_->port();
}

RTLSManager::Classified RTLSManager::get_coordinator_passives() const {
  Classified c;
  for (const auto& n : nodes_) {
    if (!c.coordinator && n->has_capability("RTLS_COORDINATOR")) c.coordinator = n;
    if (n->has_capability("RTLS_PASSIVE")) c.passives.push_back(n);
    if (n->has_capability("RTLS_CONNECTION_MONITOR")) c.connection_monitors.push_back(n);
    if (n->has_capability("RTLS_RESPONDER")) c.responders.push_back(n);
    if (!c.agent) {
      auto caps = n->capabilities();
      for (auto it = caps.begin(); it != caps.end(); ++it)
        if (it.key().rfind("RTLS_CAP_", 0) == 0) {
          c.agent = n;
          break;
        }
    }
  }
  return c;
}

std::pair<RTLSManager::Classified, std::vector<std::shared_ptr<RTLSNode>>> RTLSManager::wait_identified(std::chrono::milliseconds wait) const {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::vector<std::shared_ptr<RTLSNode>> pending = nodes_;
  // Each node's event is waited on in turn with what is left of the deadline.
  for (auto it = pending.begin(); it != pending.end();) {
    auto left = deadline - std::chrono::steady_clock::now();
    if ((*it)->identifyEvent().wait_for(std::max(left, decltype(left)::zero()))) it = pending.erase(it);
    else ++it;
  }
  return {get_coordinator_passives(), pending};
}

}  // namespace rtls
