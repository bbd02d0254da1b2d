#include "rtls/rtls_node.hpp"

#include <algorithm>
#include <iostream>

#include "common/key_material.hpp"
#include "common/logging.hpp"
#include "rtls/rtls_manager.hpp"

namespace rtls {

namespace {
const std::shared_ptr<spdlog::logger>& node_log() {
  static const auto log = korvane::log::get("rtlsnode");
  return log;
}

}  // namespace

std::optional<TESKMessage> SendReceipt::pend(bool block, std::chrono::duration<double> timeout) const {
  return node ? node->recv(block, timeout) : std::nullopt;
}

RTLSNode::RTLSNode(std::string port, int speed, std::optional<std::string> name)
    : port_(std::move(port)),
      speed_(speed),
      name_(std::move(name)),
      in_queue_(std::make_shared<korvane::PriorityQueue<TESKMessage>>()),
      out_queue_(std::make_shared<korvane::PriorityQueue<TESKMessage>>()),
      rtls_([this](QMessage q) { return send(std::move(q)); }),
      util_([this](QMessage q) { return send(std::move(q)); }) {
  serial_ = std::make_unique<tesk::SerialNode>(port_, speed_, in_queue_, out_queue_, nodeSubsystemMap(),
                                               name_.value_or(port_));
  serial_->set_on_failure([this] { on_port_failure(); });
  in_queue_->set_on_push([this] {
    if (inline_dispatch_ && !stop_.is_set()) dispatch_waiting();
  });
}

RTLSNode::~RTLSNode() {
  stop();
  join();
}

void RTLSNode::start() {
  if (thread_.joinable()) return;
  running_ = true;
  thread_ = std::thread([this] {
    korvane::log::BoardScope scope(port());
    run();
  });
}

void RTLSNode::stop() {
  stop_.set();
  serial_->stop();
}

void RTLSNode::wait_stopped() { serial_->join(); }

void RTLSNode::join() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  serial_->join();
}

void RTLSNode::run() {
  try {
    serial_->start();
    const auto opened_by = std::chrono::steady_clock::now() + kPortWait;
    if (!serial_->wait_started(kPortWait)) {
      // The port's whole wait is kept even when the open failed at once: callers count the
      // node as unidentified only after it. A stop cuts it short.
      stop_.wait_for(opened_by - std::chrono::steady_clock::now());
      {
        std::lock_guard lock(identity_mutex_);
        exception_ = serial_->exception();
      }
      stop();
      running_ = false;
      return;
    }
    identify_window();
    dispatch_loop();
  } catch (const std::exception& e) {
    node_log()->error("Node {} ended by an error: {}", port_, e.what());
  }
  stop();
  running_ = false;
}

void RTLSNode::on_port_failure() {
  std::error_code code;
  if (auto failure = serial_->exception_ptr()) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::system_error& e) {
      code = e.code();
    } catch (...) {
    }
  }
  const bool was_open = serial_->started();
  {
    std::lock_guard lock(identity_mutex_);
    exception_ = serial_->exception();
    exception_code_ = code;
    port_failed_ = true;
  }
  if (was_open)
    node_log()->error("Board on {} ({}) is gone: {}", port_, identifier().value_or("not identified"),
                      exception().value_or("port failure"));
  if (manager_) manager_->node_failed(this);
  // A board that went away mid-stream ends its node at once; a failed open keeps the port's wait.
  if (was_open) stop_.set();
}

void RTLSNode::identify_window() {
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + kIdentifyWindow;
  rtls_.identify();
  while (std::chrono::steady_clock::now() < deadline) {
    auto item = in_queue_->pop_for(kIdentifyWindow);
    if (!item) continue;
    parse(item->item);
    if (item->item.command_name != "RTLS_CMD_IDENTIFY") continue;  // dropped: nobody sees it
    const auto& p = item->item.payload;
    if (!p || !p->contains("identifier") || !p->contains("capabilities")) {
      node_log()->error("Identify response from {} could not be decoded", port_);
      continue;
    }
    std::string id = (*p)["identifier"].get<std::string>();
    {
      std::lock_guard lock(identity_mutex_);
      identifier_ = id;
      capabilities_ = (*p)["capabilities"];
      dev_id_ = (*p)["devId"];
      rev_num_ = (*p)["revNum"].get<uint16_t>();
      rtt_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    }
    if (manager_) manager_->identify_node(this, id);
    identify_event_.set();
    return;
  }
}

void RTLSNode::dispatch_loop() {
  // Once identified, whoever finds frames waiting dispatches them: the serial link's I/O loop
  // right after it has queued them (see the queue's push hook), or this thread on a round that finds some.
  // Under load that saves a thread wake-up per burst; the order stays that of the queue.
  inline_dispatch_ = true;
  while (!stop_.is_set()) {
    dispatch_waiting();
    stop_.wait_for(kRound);
  }
}

void RTLSNode::dispatch_waiting() {
  constexpr size_t kBatch = 64;
  std::lock_guard lock(dispatch_mutex_);
  auto& batch = dispatch_batch_;  // kept from burst to burst: a burst allocates no vector
  batch.clear();
  while (in_queue_->drain(batch, kBatch) > 0) {
    // The payload records are decoded only for the consumers that take records; the board
    // streams render their texts from the bytes.
    deliver(batch);
    if (manager_) manager_->messages_from_node(this, std::move(batch));
    batch.clear();
  }
}

void RTLSNode::deliver(std::vector<QMessage>& items) {
  // One look at the subscribers per burst: a transient one leaves the walk as well as the node
  // after its first message.
  auto& snapshot = deliver_snapshot_;
  {
    std::lock_guard lock(subscribers_mutex_);
    snapshot = subscribers_;
  }
  const bool debug = node_log()->should_log(spdlog::level::debug);
  for (auto& item : items) {
    if (!snapshot.empty() && !item.item.payload) parse(item.item);
    if (debug) {
      if (item.item.logged_text.empty()) item.item.logged_text = item.item.text();
      node_log()->debug("Have {} subscribers for {}", snapshot.size(), item.item.logged_text);
    }
    // Not carried to the subscribers' copies.
    std::string().swap(item.item.logged_text);
    for (auto it = snapshot.begin(); it != snapshot.end();) {
      (*it)->deliver(item);
      if (!(*it)->transient()) {
        ++it;
        continue;
      }
      remove_subscriber(*it);
      it = snapshot.erase(it);
    }
  }
  snapshot.clear();
}

TESKMessage& RTLSNode::parse(TESKMessage& message) const {
  if (message.subsystem == kRtlsSubsystem) message.payload = rtlsDefinition().parse(message);
  else if (message.subsystem == kUtilSubsystem) message.payload = utilDefinition().parse(message);
  else message.payload = ordered_json::object();
  return message;
}

void RTLSNode::append_payload_json(const TESKMessage& message, std::string& out) const {
  if (message.payload) korvane::append_json_text(out, *message.payload);
  else if (message.subsystem == kRtlsSubsystem) rtlsDefinition().render_payload(message, out);
  else if (message.subsystem == kUtilSubsystem) utilDefinition().render_payload(message, out);
  else out += "{}";
}

std::string RTLSNode::role() const {
  std::lock_guard lock(identity_mutex_);
  auto flag = [&](const char* n) {
    auto it = capabilities_.find(n);
    return it != capabilities_.end() && it->is_boolean() && it->get<bool>();
  };
  if (flag("RTLS_COORDINATOR")) return "COORDINATOR  ";
  if (flag("RTLS_PASSIVE")) return "PASSIVE  ";
  if (flag("RTLS_RESPONDER")) return "RESPONDER  ";
  if (flag("RTLS_CONNECTION_MONITOR")) return "CONNECTION_MONITOR  ";
  return name_.value_or("None");
}

SendReceipt RTLSNode::send(QMessage request) {
  const TESKMessage& m = request.item;
  auto id = identifier();
  bool silent = m.subsystem == kRtlsSubsystem && m.command == static_cast<uint8_t>(Command::RTLS_CMD_IDENTIFY) && !id;
  if (!silent && node_log()->should_log(spdlog::level::info)) {
    korvane::log::BoardScope scope(port_);  // the caller's thread; the line is this board's
    ordered_json line = ordered_json::object();
    line["type"] = "Command";
    line["command"] = m.command_name.empty() ? ordered_json(m.command) : ordered_json(m.command_name);
    ordered_json payload = m.payload ? *m.payload : ordered_json(nullptr);
    if (auto shown = korvane::key_payload_prefix(m.subsystem, m.command, m.data)) korvane::mask_key_payload(payload, *shown);
    line["payload"] = std::move(payload);
    node_log()->info("{}: {} <-- {}", role(), id.value_or("None"), korvane::json_text(line));
  }
  SendReceipt receipt{this, m.header()};
  out_queue_->push(request.priority, std::move(request.item));
  return receipt;
}

std::optional<TESKMessage> RTLSNode::recv(bool block, std::optional<std::chrono::duration<double>> timeout) {
  node_log()->debug("Waiting for data");
  auto s = NodeSubscriber::plain(true);
  add_subscriber(s);
  auto wait = timeout.value_or(std::chrono::hours(24 * 365));
  auto item = s->pend(block, wait);
  if (!item) {
    remove_subscriber(s);
    return std::nullopt;
  }
  return std::move(item->item);
}

void RTLSNode::add_subscriber(const std::shared_ptr<NodeSubscriber>& s) {
  std::lock_guard lock(subscribers_mutex_);
  subscribers_.push_back(s);
}

void RTLSNode::remove_subscriber(const std::shared_ptr<NodeSubscriber>& s) {
  std::lock_guard lock(subscribers_mutex_);
  auto it = std::find(subscribers_.begin(), subscribers_.end(), s);
  if (it != subscribers_.end()) subscribers_.erase(it);
}

size_t RTLSNode::subscriber_count() const {
  std::lock_guard lock(subscribers_mutex_);
  return subscribers_.size();
}

std::optional<std::string> RTLSNode::identifier() const {
  std::lock_guard lock(identity_mutex_);
  return identifier_;
}
void RTLSNode::copy_identifier(std::optional<std::string>& out) const {
  std::lock_guard lock(identity_mutex_);
  if (!identifier_) out.reset();
  else if (out) out->assign(*identifier_);
  else out = identifier_;
}
ordered_json RTLSNode::capabilities() const {
  std::lock_guard lock(identity_mutex_);
  return capabilities_;
}
bool RTLSNode::has_capability(std::string_view name) const {
  std::lock_guard lock(identity_mutex_);
  auto it = capabilities_.find(std::string(name));
  return it != capabilities_.end() && it->is_boolean() && it->get<bool>();
}
ordered_json RTLSNode::devId() const {
  std::lock_guard lock(identity_mutex_);
  return dev_id_;
}
uint16_t RTLSNode::revNum() const {
  std::lock_guard lock(identity_mutex_);
  return rev_num_;
}
double RTLSNode::rtt() const {
  std::lock_guard lock(identity_mutex_);
  return rtt_;
}
std::optional<std::string> RTLSNode::exception() const {
  std::lock_guard lock(identity_mutex_);
  return exception_;
}
std::error_code RTLSNode::exception_code() const {
  std::lock_guard lock(identity_mutex_);
  return exception_code_;
}
bool RTLSNode::port_failed() const {
  std::lock_guard lock(identity_mutex_);
  return port_failed_;
}

}  // namespace rtls
