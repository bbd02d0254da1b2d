/*
 * Opens one board through a manager of its own and turns the messages it sends into parsed events
 * that callers can wait for. Opening runs in a fixed order: the node is identified, the common
 * feature is created, the address is read through it, and the other features follow. Meanwhile
 * each burst passes through the router, which numbers a message, lets the owning feature parse it
 * and stores the result before one notify wakes the waiters. One mutex guards the node, addresses,
 * feature slots and wait-any slot; another guards starting and stopping. Closing cuts the routing
 * first, then stops the manager, then detaches the log file.
 */
#include "ble_device/ble_device.hpp"

#include <fmt/format.h>

#include <iostream>

#include "ble_device/ble_device_cs.hpp"
#include "ble_device/ble_device_cm.hpp"
#include "ble_device/ble_device_handover.hpp"
#include "ble_device/wire/event_types.hpp"
#include "ble_device/wire/key_rule.hpp"
#include "common/key_material.hpp"
#include "common/logging.hpp"
#include "common/log_files.hpp"

namespace ble_device {

namespace {

using namespace std::chrono_literals;

// How long opening waits for the board's identify answer: the port opening and the node's identify
// window together. The wait ends as soon as the node is identified.
constexpr std::chrono::milliseconds kIdentifyDeadline = 2s + rtls::RTLSManager::kIdentifyWait;

// Ties a feature slot to the capability key that the identified node must report before
// create_features fills that slot.
struct FeatureEntry {
  Feature feature;
  const char* capability;  // nullptr: always created
};

// The capability table, in the order objects are created.
constexpr FeatureEntry kCapabilityTable[] = {
    {Feature::common, nullptr},
    {Feature::central, "RTLS_CAP_CENTRAL"},
    {Feature::peripheral, "RTLS_CAP_PERIPHERAL"},
    {Feature::handover, "RTLS_CAP_HANDOVER"},
    {Feature::connection, "RTLS_CAP_CONNECTION"},
    {Feature::pairing, "RTLS_CAP_PAIRING"},
    {Feature::cs, "RTLS_CAP_CS"},
    {Feature::l2cap, "RTLS_CAP_L2CAPCOC"},
    {Feature::cm, "CM"},
    {Feature::gatt, "RTLS_CAP_GATT"},
    {Feature::ca_server, "RTLS_CAP_CA_SERVER"},
    {Feature::rreq, "RTLS_CAP_RREQ"},
};

// The receiver's routing order: the first existing feature that owns the event type takes it.
// Connection comes before common, so once a connection object exists it takes event 32.
constexpr Feature kRoutingOrder[] = {Feature::central,   Feature::peripheral, Feature::connection, Feature::handover,
                                     Feature::pairing,   Feature::cs,         Feature::l2cap,      Feature::common,
                                     Feature::cm,        Feature::gatt,       Feature::ca_server,  Feature::rreq};

using Factory = std::unique_ptr<BleDeviceBasic> (*)(std::shared_ptr<spdlog::logger>, BleDevice*, bool, size_t);

// Gives the constructors of all feature classes one plain function pointer type, so
// create_features can build a feature without knowing its class. Each class must therefore accept
// the same four arguments: logger, device, sync flag and event list size.
template <typename T>
std::unique_ptr<BleDeviceBasic> make_feature(std::shared_ptr<spdlog::logger> l, BleDevice* d, bool s, size_t m) {
  return std::make_unique<T>(std::move(l), d, s, m);
}

// Feature objects that exist in this build; the others are skipped whatever the board offers.
Factory factory_of(Feature f) {
  switch (f) {
    // initialize calls this result without a null test, so the common case has to stay. A null for
    // another feature only makes create_features skip its row.
    case Feature::common: return &make_feature<BleDeviceCommon>;
    case Feature::central: return &make_feature<BleDeviceCentral>;
    case Feature::peripheral: return &make_feature<BleDevicePeripheral>;
    case Feature::connection: return &make_feature<BleDeviceConnection>;
    case Feature::l2cap: return &make_feature<BleDeviceL2CAP>;
    case Feature::gatt: return &make_feature<BleDeviceGATT>;
    case Feature::handover: return &make_feature<BleDeviceHandover>;
    case Feature::cm: return &make_feature<BleDeviceCm>;
    case Feature::pairing: return &make_feature<BleDevicePairing>;
    case Feature::ca_server: return &make_feature<BleDeviceCaServer>;
    case Feature::rreq: return &make_feature<BleDeviceRREQ>;
    case Feature::cs: return &make_feature<BleDeviceCs>;
    default: return nullptr;
  }
}

// Returns null both for a row without a capability and for a feature with no row. require then
// prints "none" in its message.
const char* capability_of(Feature f) {
  for (const auto& row : kCapabilityTable)
    if (row.feature == f) return row.capability;
  return nullptr;
}

// ALL ends in the default branch and becomes trace. NONE would too, but the constructor returns
// before asking for its level.
spdlog::level::level_enum sink_level(BleDeviceLoggingLevel level) {
  switch (level) {
    case BleDeviceLoggingLevel::INFO: return spdlog::level::info;
    case BleDeviceLoggingLevel::DEBUG: return spdlog::level::debug;
    default: return spdlog::level::trace;
  }
}

// A record as the log lines show it: single-quoted keys and texts, True/False/None.
void append_repr(std::string& out, const ordered_json& v) {
  // Recurses through objects and arrays while appending to one string. For example, {"a": true,
  // "b": [null, 1]} becomes {'a': True, 'b': [None, 1]}.
  switch (v.type()) {
    case ordered_json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        // The key converts to a temporary JSON string here, so it gets the same quotes and escapes
        // as a text value.
        append_repr(out, it.key());
        out += ": ";
        append_repr(out, it.value());
      }
      out += '}';
      return;
    }
    case ordered_json::value_t::array: {
      out += '[';
      for (size_t i = 0; i < v.size(); ++i) {
        if (i) out += ", ";
        append_repr(out, v[i]);
      }
      out += ']';
      return;
    }
    case ordered_json::value_t::string: {
      out += '\'';
      for (char c : v.get_ref<const std::string&>()) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
      }
      out += '\'';
      return;
    }
    case ordered_json::value_t::boolean: out += v.get<bool>() ? "True" : "False"; return;
    case ordered_json::value_t::null: out += "None"; return;
    default: out += v.dump(); return;
  }
}

// Longer text is returned whole, never cut. "ID Address" has 10 characters, so a width of 22 adds
// 12 spaces.
std::string pad(std::string s, size_t width) {
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

// The parentheses matter: with braces the two values would be read as a list of characters, giving
// a two-character string instead of 70 dashes.
const std::string kRule(70, '-');

// The cast brings fractional seconds to the clock's own tick type, so 0.25 becomes 250 ms. The
// steady clock keeps a wait's length unaffected when the wall clock is changed.
std::chrono::steady_clock::time_point deadline_after(double seconds) {
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

std::string_view feature_name(Feature f) {
  static constexpr std::string_view names[] = {"common", "central", "peripheral", "handover", "connection", "pairing",
                                               "cs",     "l2cap",   "cm",         "gatt",     "ca_server",  "rreq"};
  // The enum value is the index and there is no range check, so the names must stay in the order
  // of Feature: gatt has value 9 and is the tenth name.
  return names[static_cast<size_t>(f)];
}

// any_event_windows_ is not listed here: its default initialiser reads max_event_list_size_, which
// works because that member is declared earlier in the class. Moving it above that member would
// give it an unset bound.
BleDevice::BleDevice(std::string device_comport, std::filesystem::path logging_file, BleDeviceLoggingLevel logging_level,
                     std::optional<int> websocket_port, size_t max_log_file_size, bool sync_command,
                     size_t max_event_list_size, double default_timeout)
    : device_comport_(std::move(device_comport)),
      logging_file_(std::move(logging_file)),
      logging_level_(logging_level),
      websocket_port_(websocket_port),
      sync_command_(sync_command),
      max_event_list_size_(max_event_list_size),
      default_timeout_(default_timeout),
      all_event_list_(max_event_list_size),
      unknown_event_list_(max_event_list_size) {
  // Every layer below masks the keys of a paired link by the pairing feature's rule.
  wire::install_key_rule();
  // With NONE both logger_ and log_file_sink_ stay null, which is why later uses test them first.
  // The key rule is installed before this return, so it applies without a device log too.
  if (logging_level_ == BleDeviceLoggingLevel::NONE) return;
  // The file hangs on the process-wide sinks but takes only this board's records: those of the
  // board's own threads and those logged through the device's logger.
  logger_ = korvane::log::board_logger(device_comport_, std::min(sink_level(logging_level_), spdlog::level::debug));
  // Boards opened together share one file and so one sink; each board's filter keeps its level.
  // The sink is written out as the program log is, every 100 ms and at once for warnings.
  // Rolled files are compressed off the board threads.
  auto file = korvane::shared_rotating_file_sink(logging_file_, max_log_file_size * 1024 * 1024, 100,
                                                 korvane::RolledFiles::compressed);
  file->set_formatter(korvane::make_device_log_formatter());
  // The shared sink itself drops nothing. A tighter level here would also cut the lines of the
  // other boards that write to the same file.
  file->set_level(spdlog::level::trace);
  log_file_sink_ = korvane::log::board_sink(file, device_comport_);
  // The level is applied in two stages. For INFO the logger is requested at debug, the lower of
  // info and debug, and this filter makes the cut at info; for ALL both stages are at trace.
  log_file_sink_->set_level(sink_level(logging_level_));
  korvane::log::add_sink(log_file_sink_);
}

// Closing here keeps a burst from being routed into a destroyed device. After an explicit done the
// manager and sink are already null, so this second call finds nothing to stop.
BleDevice::~BleDevice() { done(); }

void BleDevice::add_user_log(const std::string& msg, bool print_to_terminal) const {
  // The message is logged at exactly the level the file was set to, so it passes the filter. At
  // ALL and NONE nothing is logged, while the console copy depends only on the flag.
  if (logger_ && logging_level_ == BleDeviceLoggingLevel::INFO) logger_->info("{}", msg);
  else if (logger_ && logging_level_ == BleDeviceLoggingLevel::DEBUG) logger_->debug("{}", msg);
  if (print_to_terminal) std::cout << msg << std::endl;
}

// Only the two exception types below turn into false; others reach the caller. After a failure, a
// manager that set_device has started keeps running until done or the destructor stops it.
bool BleDevice::initialize() {
  add_user_log("\nExample Input Parameters\n" + kRule + "\n" + pad("Device comport", 40) + ": " + device_comport_ +
               "\n" + pad("Example Log Dir", 40) + ": " + logging_file_.parent_path().string() + "\n" +
               pad("Example Log File Name", 40) + ": " + logging_file_.filename().string() + "\n" + kRule + "\n");
  ordered_json setting{{"com_port", device_comport_}, {"baud_rate", device_comport_baud_rate}, {"name", "BLE Device"}};
  try {
    add_user_log("Device info : " + korvane::json_text(setting));
    auto node = set_device(setting);
    std::string caps;
    auto map = node->capabilities();
    for (auto it = map.begin(); it != map.end(); ++it) {
      // Capability values that are not booleans are skipped before get<bool>, which would throw on
      // them.
      if (!it->is_boolean() || !it->get<bool>()) continue;
      if (!caps.empty()) caps += ", ";
      caps += "'" + it.key() + "'";
    }
    add_user_log("Capability: [" + caps + "]");
    {
      std::lock_guard lock(state_mutex_);
      // The common object must exist before read_address, which sends its request and waits
      // through it. It goes into slot 0 because Feature::common is the first enum value and
      // common() reads that slot.
      features_[0] = factory_of(Feature::common)(logger_, this, sync_command_, max_event_list_size_);
    }
    read_address();
    create_features();
    return true;
  } catch (const BleDeviceNodesNotIdentifiedException&) {
    std::cout << "The given device is not identified as RTLS type" << std::endl;
  } catch (const BleDeviceException& e) {
    std::cout << "Error: " << e.what() << std::endl;
  }
  return false;
}

void BleDevice::read_address() {
  auto* c = common();
  c->get_address();
  auto record = c->wait_for_event(static_cast<int64_t>(wire::CommonEventType::NWP_COMMON_DEVICE_ADDRESS), default_timeout_);
  // Without a usable answer the three address fields stay absent, and initialize still goes on to
  // create the features and return true.
  if (!record || !record->is_object() || !record->contains("address_mode")) return;
  int64_t mode = (*record)["address_mode"].get<int64_t>();
  auto mode_name = wire::addressModeTable().name_of(mode);
  // A mode the table cannot name is kept as its decimal digits, so the address mode text is never
  // empty for that reason.
  std::string mode_text = mode_name ? std::string(*mode_name) : std::to_string(mode);
  std::string id = (*record)["id_address"].get<std::string>();
  std::string rp = (*record)["rp_address"].get<std::string>();
  {
    std::lock_guard lock(state_mutex_);
    addr_mode_ = mode_text;
    id_addr_ = id;
    // The RP address is stored only for modes above ADDRMODE_RANDOM, so rp_addr() stays absent for
    // the others even though the log line below shows the received text.
    if (mode > static_cast<int64_t>(wire::AddressMode::ADDRMODE_RANDOM)) rp_addr_ = rp;
  }
  add_user_log("\n" + pad("Device Address Mode", 22) + ": " + mode_text + "\n" + pad("ID Address", 22) + ": " + id +
               "\n" + pad("RP Address", 22) + ": " + rp + "\n" + kRule + "\n");
}

void BleDevice::create_features() {
  auto node = device_node();
  for (const auto& row : kCapabilityTable) {
    // The common row has no capability and is skipped here, since initialize has already created
    // that object.
    if (!row.capability || !node->has_capability(row.capability)) continue;
    auto factory = factory_of(row.feature);
    if (!factory) continue;
    // The object is built before the lock is taken, so the routing thread, which needs
    // state_mutex_ for each event, waits only for the pointer move. Until the slot is filled, its
    // events go to a later owner in the routing order or to the unknown list.
    auto object = factory(logger_, this, sync_command_, max_event_list_size_);
    std::lock_guard lock(state_mutex_);
    features_[static_cast<size_t>(row.feature)] = std::move(object);
  }
}

std::shared_ptr<rtls::RTLSNode> BleDevice::set_device(const ordered_json& device_setting) {
  std::shared_ptr<rtls::RTLSNode> agent;
  std::vector<std::shared_ptr<rtls::RTLSNode>> pending;
  try {
    auto node = std::make_shared<rtls::RTLSNode>(device_setting.at("com_port").get<std::string>(),
                                                 device_setting.at("baud_rate").get<int>(),
                                                 device_setting.at("name").get<std::string>());
    add_user_log("Setting nodes : " + korvane::json_text(device_setting));
    {
      // The lock covers creating and starting the manager but not the wait for identification, so
      // port_failure and similar calls can answer during that wait.
      std::lock_guard lock(lifecycle_mutex_);
      manager_ = std::make_unique<rtls::RTLSManager>(std::vector{node}, websocket_port_);
      {
        std::lock_guard receiving(receiver_->mutex);
        // The device is set before the subscriber is added and the manager started; otherwise the
        // first bursts would find a null pointer and be dropped. The callback holds the shared
        // Receiver rather than the device, so it can still check that pointer after done.
        receiver_->device = this;
      }
      // Routed on the thread that fans the board's messages out: a burst reaches the features
      // without waking a thread of its own.
      subscriber_ = rtls::ManagerSubscriber::inline_batches([receiver = receiver_](const std::vector<rtls::NodeMessagePtr>& burst) {
        std::lock_guard receiving(receiver->mutex);
        if (receiver->device) receiver->device->route_burst(burst);
      });
      manager_->add_subscriber(subscriber_);
      manager_->set_auto_params(true);
      add_user_log("Message receiver started");
      manager_->start();
      add_user_log("RTLS manager started");
    }
    auto [classified, not_identified] = manager_->wait_identified(kIdentifyDeadline);
    agent = classified.agent;
    pending = not_identified;
  } catch (const std::system_error&) {
    // Turning the system error into a BleDeviceException lets initialize report it and return
    // false.
    throw BleDeviceException("RTLS manager fail to start");
  }
  std::cout << "Agent node: " << (agent ? agent->identifier().value_or("None") : "None")
            << ", nodes not identified: " << pending.size() << std::endl;
  if (!pending.empty())
    throw BleDeviceNodesNotIdentifiedException(
        fmt::format("{} nodes not identified at all, comport: {}", pending.size(), device_comport_), pending);
  {
    std::lock_guard lock(state_mutex_);
    // Stored only once no node is pending, so a failed first identification leaves device_node()
    // null.
    device_node_ = agent;
  }
  add_user_log("Done setting node");
  return agent;
}

void BleDevice::route_burst(const std::vector<rtls::NodeMessagePtr>& burst) {
  korvane::log::BoardScope scope(device_comport_);
  // The try block sits inside the loop, so a message that throws is logged and the rest of the
  // burst is still routed.
  for (const auto& item : burst) {
    try {
      route(*item);
    } catch (const std::exception& e) {
      // Nothing a board sends may end the routing.
      korvane::log::root()->error("Device {}: could not handle a message: {}", device_comport_, e.what());
    }
  }
  // A burst of five events stores five entries and causes one wake-up. Notifying after the loop
  // lets a woken waiter find the whole burst in the lists.
  signal_.notify();
}

void BleDevice::route(const rtls::NodeMessage& message) {
  const rtls::QMessage* q = message.prioritised();
  // A message without a prioritised item is dropped here, with no log line and no sequence number.
  if (!q) return;
  const tesk::TESKMessage& msg = q->item;
  // Logging comes before parsing, so a message whose parser throws still leaves its line.
  log_incoming(message, msg);
  {
    std::lock_guard lock(state_mutex_);
    // The filter works on the command name before the message is typed, so responses and other
    // non-events can be queued too. The queue gets the undecorated message map, not the record a
    // feature parses from it.
    if (custom_message_filter_ && custom_message_filter_->contains(std::string(msg.command_name))) {
      custom_message_queue_.push(ordered_json{{"name", "BLE Device"},
                                              {"identifier", message.identifier ? ordered_json(*message.identifier) : ordered_json(nullptr)},
                                              {"msg", msg.to_map()}});
    }
  }
  // Numbers follow arrival order because routing runs under the receiver mutex. If event_mark()
  // returned 7 before a command, the next message gets 8 and a wait with after = 7 can take it.
  // Messages that are not events use up numbers too.
  const uint64_t seq = ++event_seq_;
  auto type = nwp_event_type(msg);
  if (!type) {
    // Not an NWP event (an assert, error or debug event, a response): kept as an unknown event.
    unknown_event_list_.add_event(-1, msg.to_map(), seq);
    // Returning here keeps these messages out of all_event_list_, the armed waits and the wait-any
    // slot, so they end none of those waits.
    return;
  }
  BleDeviceBasic* owner = nullptr;
  {
    // The lock covers only the search for the owner. parse_event runs after it is released,
    // because a parser that called device_node() or common() would otherwise lock the same mutex
    // twice and hang.
    std::lock_guard lock(state_mutex_);
    for (Feature f : kRoutingOrder) {
      auto& object = features_[static_cast<size_t>(f)];
      if (object && object->owns_event(*type)) {
        owner = object.get();
        break;
      }
    }
  }
  ordered_json record;
  if (owner) {
    record = owner->parse_event(msg, seq);
  } else {
    // An event nobody owns gets a plain text form and goes into the unknown list as well as the
    // general list below, so wait_for_event can still find it.
    record = nwp_data_text(msg);
    unknown_event_list_.add_event(*type, record, seq);
  }
  all_event_list_.add_event(*type, record, seq);
  any_event_windows_.offer(*type, record, seq);
  if (is_wait_any_event_) {
    {
      std::lock_guard lock(state_mutex_);
      wait_any_type_ = *type;
      wait_any_record_ = record;
    }
    // The flag is lowered only after the slot is written, because the waiter reads the slot once
    // it sees the flag down. Later events in the burst then find it down and leave the first one
    // in place.
    is_wait_any_event_ = false;
  }
}

void BleDevice::log_incoming(const rtls::NodeMessage& message, const tesk::TESKMessage& msg) {
  if (!logger_ || logging_level_ == BleDeviceLoggingLevel::ALL) return;  // the line would reach no file
  ordered_json shown = ordered_json::object();
  shown["type"] = msg.type == tesk::TESKTypes::SyncRsp ? "Response" : "Event";
  // A message without a command name is shown by its command number.
  shown["command"] = msg.command_name.empty() ? ordered_json(msg.command) : ordered_json(msg.command_name);
  // The payload is copied into the line's own object, so masking it below leaves the message that
  // the features parse unchanged.
  shown["payload"] = msg.payload ? *msg.payload : ordered_json(nullptr);
  std::string_view name;
  if (auto type = nwp_event_type(msg)) name = wire::event_type_name(*type);
  // Bond keys and out-of-band values never reach a log line, whatever form the payload took
  // (an event's data, or the raw payload of a frame no definition decoded).
  if (auto keep = korvane::key_payload_prefix(msg.subsystem, msg.command, msg.data))
    korvane::mask_key_payload(shown["payload"], *keep);
  std::string line = "NODE : " + message.identifier.value_or("None") + " " + std::string(name) + " --> ";
  append_repr(line, shown);
  add_user_log(line);
}

std::optional<ordered_json> BleDevice::wait_for_event(int64_t event_type, double timeout, std::optional<uint64_t> after) {
  std::optional<ordered_json> record;
  bool got = signal_.wait_until(deadline_after(timeout), [&] {
    // The check itself removes the event from the list, so the result is kept in the outer
    // variable and returned from there. Looking it up again after the wait would take a different
    // event or none.
    record = all_event_list_.get_event_from_list(event_type, after);
    return record.has_value();
  });
  if (!got) {
    if (logger_) logger_->info("Timeout reached after {} sec while waiting for event type {}", timeout, event_type);
    return std::nullopt;
  }
  return record;
}

// The device has one slot for this wait, so callers waiting at the same time share it;
// arm_wait_for_any_event gives each caller its own queue.
std::pair<std::optional<int64_t>, std::optional<ordered_json>> BleDevice::wait_for_any_event(double timeout) {
  {
    std::lock_guard lock(state_mutex_);
    wait_any_type_.reset();
    wait_any_record_.reset();
  }
  // Raised only after the slot is emptied. In the opposite order, an event stored between the two
  // steps would be erased and the caller would get an empty pair.
  is_wait_any_event_ = true;
  bool got = signal_.wait_until(deadline_after(timeout), [&] { return !is_wait_any_event_.load(); });
  if (!got) {
    if (logger_) logger_->info("Timeout reached after {} sec while waiting for any event", timeout);
    return {std::nullopt, std::nullopt};
  }
  std::lock_guard lock(state_mutex_);
  return {wait_any_type_, wait_any_record_};
}

// This manager has no subscriber, so what the board sends here is not routed to the features, and
// device_node_ is left as it was. The returned node is shared, so it outlives the local manager;
// it is null when no agent was found.
std::shared_ptr<rtls::RTLSNode> BleDevice::identify() {
  auto node = std::make_shared<rtls::RTLSNode>(device_comport_, device_comport_baud_rate, "BLE Device");
  rtls::RTLSManager manager({node});
  manager.set_auto_params(true);
  manager.start();
  auto [classified, pending] = manager.wait_identified(kIdentifyDeadline);
  manager.stop();
  manager.join();
  return classified.agent;
}

double BleDevice::get_rtt() const {
  auto node = device_node();
  // 0.0 also stands for a device that has no identified node yet.
  return node ? node->rtt() : 0.0;
}

void BleDevice::interrupt_waits() {
  // Set before the notify so that a woken wait already sees it. Nothing in the class clears it
  // again, so it holds for the rest of the object's life.
  waits_interrupted_ = true;
  signal_.notify();
}

// Must not be called from code that runs while a burst is routed: that thread already holds the
// receiver mutex and would wait for itself. The locks are taken in the same order as in
// set_device, lifecycle first and receiver second.
void BleDevice::done() {
  std::lock_guard lock(lifecycle_mutex_);
  {
    // Waits for a burst being routed; none reaches the device after this.
    std::lock_guard receiving(receiver_->mutex);
    receiver_->device = nullptr;
  }
  if (manager_) {
    manager_->stop();
    // The threads are joined while lifecycle_mutex_ is held, so a manager thread that called
    // port_failure or serving_websocket_port at this point would block the join.
    manager_->join();
    if (subscriber_) manager_->remove_subscriber(subscriber_);
    subscriber_.reset();
    manager_.reset();
  }
  if (log_file_sink_) {
    // Flushed before it is detached, so the last lines reach the file. Clearing the pointer
    // afterwards makes a repeated call skip this block.
    log_file_sink_->flush();
    korvane::log::remove_sink(log_file_sink_);
    log_file_sink_.reset();
  }
}

std::optional<int> BleDevice::serving_websocket_port() const {
  std::lock_guard lock(const_cast<std::mutex&>(lifecycle_mutex_));
  // Absent before set_device has created the manager and again after done has released it.
  return manager_ ? manager_->ws_port() : std::nullopt;
}

std::shared_ptr<rtls::RTLSNode> BleDevice::device_node() const {
  std::lock_guard lock(state_mutex_);
  // The caller gets its own shared pointer, so the node stays alive after the lock is released.
  return device_node_;
}
std::optional<std::string> BleDevice::port_failure() const {
  std::lock_guard lock(const_cast<std::mutex&>(lifecycle_mutex_));
  // The manager's nodes are asked rather than device_node_, so a port that fails before
  // identification is reported too. After done there is no manager and the answer is absent.
  if (!manager_) return std::nullopt;
  for (const auto& n : manager_->nodes())
    if (auto text = rtls::RTLSManager::failure_text(*n)) return text;
  return std::nullopt;
}
std::error_code BleDevice::port_failure_code() const {
  std::lock_guard lock(const_cast<std::mutex&>(lifecycle_mutex_));
  if (!manager_) return {};
  for (const auto& n : manager_->nodes())
    if (n->port_failed()) return n->exception_code();
  return {};
}
std::optional<std::string> BleDevice::addr_mode() const {
  std::lock_guard lock(state_mutex_);
  // Returned as a copy made under the lock, because read_address may be writing the fields on
  // another thread.
  return addr_mode_;
}
std::optional<std::string> BleDevice::id_addr() const {
  std::lock_guard lock(state_mutex_);
  return id_addr_;
}
std::optional<std::string> BleDevice::rp_addr() const {
  std::lock_guard lock(state_mutex_);
  return rp_addr_;
}
BleDeviceCommon* BleDevice::common() const {
  std::lock_guard lock(state_mutex_);
  // The cast holds because slot 0 is filled only by the factory of the common feature. The result
  // is null until initialize gets that far.
  return static_cast<BleDeviceCommon*>(features_[0].get());
}
BleDeviceBasic* BleDevice::feature(Feature f) const {
  std::lock_guard lock(state_mutex_);
  // The device keeps ownership, so the pointer must not be deleted or used after the device is
  // gone.
  return features_[static_cast<size_t>(f)].get();
}
std::string BleDevice::board_name() const {
  auto node = device_node();
  auto id = node ? node->identifier() : std::nullopt;
  return id ? device_comport_ + " (" + *id + ")" : device_comport_;
}
BleDeviceBasic& BleDevice::require(Feature f) const {
  // A board that went away answers every use with why, before a command could be queued for it.
  if (auto node = device_node())
    if (auto gone = rtls::RTLSManager::failure_text(*node)) throw BleDeviceGoneException(*gone);
  // The lookup comes after the failure check, so a failed port is reported as gone even when the
  // feature is missing as well. A feature also counts as missing before create_features has run.
  if (auto* object = feature(f)) return *object;
  const char* capability = capability_of(f);
  // board_name locks state_mutex_ itself, so it must be called with that lock free. For gatt the
  // message then ends in "has no gatt feature (capability RTLS_CAP_GATT not set)".
  const std::string board = board_name();
  const std::string name(feature_name(f));
  throw BleDeviceFeatureMissingException(
      fmt::format("Board {} has no {} feature (capability {} not set)", board, name, capability ? capability : "none"),
      board, name);
}
// Takes effect with the next message routed and leaves those already queued in place. Both an
// absent filter and an empty set queue nothing.
void BleDevice::set_custom_message_filter(std::optional<std::set<std::string>> filter) {
  std::lock_guard lock(state_mutex_);
  custom_message_filter_ = std::move(filter);
}

}  // namespace ble_device
