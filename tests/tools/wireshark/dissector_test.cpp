// The generated Wireshark dissector against korvane_tesk, frame by frame: a capture holding a
// frame of every layout the codec knows (every RTLS and UTIL definition, every NWP command and
// event of every feature) and short, malformed, bad-checksum, cut-short and noise packets is read
// by the staged korvane_tesk and by Debian's tshark with the staged dissector; every field tshark
// shows must carry the value korvane_tesk prints, under the same name.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "ble_device/wire/nwp_catalog.hpp"
#include "common/json_text.hpp"
#include "rtls/rtls_subsystem.hpp"
#include "tesk/capture.hpp"
#include "tesk/pcapng.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace pcapng = tesk::pcapng;
namespace wire = ble_device::wire;
using tesk::Bytes;
using tesk::FieldKind;
using tesk::Layout;
using tesk::ordered_json;

const std::string kTool = KORVANE_DIST_DIR "/korvane_tesk";
const std::string kDissector = KORVANE_DIST_DIR "/wireshark/korvane_tesk.lua";

struct ProgramRun {
  int status = -1;
  std::string out, err;
};

ProgramRun run(std::vector<std::string> args) {
  int out[2], err[2];
  if (::pipe(out) || ::pipe(err)) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  for (int fd : {out[0], out[1], err[0], err[1]}) posix_spawn_file_actions_addclose(&fa, fd);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  const int rc = posix_spawnp(&pid, args[0].c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  ProgramRun r;
  auto drain = [](int fd, std::string& into) {
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      into.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
  };
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    r.err = std::string("cannot start ") + args[0] + ": " + std::strerror(rc);
    return r;
  }
  std::thread errors([&] { drain(err[0], r.err); });
  drain(out[0], r.out);
  errors.join();
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// ---- A value for every field of a layout, so that each layout encodes and decodes whole -------

ordered_json sample_record(const Layout& layout, unsigned seed);

ordered_json sample_value(const tesk::Field& f, unsigned seed) {
  switch (f.kind) {
    case FieldKind::UInt: return (seed * 37 + 5) % (f.width == 1 ? 256u : 60000u);
    case FieldKind::SInt: return -static_cast<int>(seed % 100) - 1;
    case FieldKind::Enum: {
      // Mostly a member (by name), now and then a number the table does not know.
      const auto& members = f.table->members();
      if (seed % 5 == 4) {
        for (int64_t v = 250;; --v)
          if (!f.table->name_of(v)) return v;
      }
      return std::string(members[seed % members.size()].name);
    }
    case FieldKind::Flags: {
      ordered_json flags = ordered_json::object();
      size_t i = 0;
      for (const auto& m : f.table->members()) flags[std::string(m.name)] = (i++ + seed) % 3 == 0;
      return flags;
    }
    case FieldKind::FixedBytes: {
      ordered_json a = ordered_json::array();
      for (size_t i = 0; i < f.count; ++i) a.push_back((seed + i * 7) % 256);
      return a;
    }
    case FieldKind::FixedUInts: {
      ordered_json a = ordered_json::array();
      for (size_t i = 0; i < f.count; ++i) a.push_back((seed + i * 1001) % (f.width == 2 ? 65536u : 4000000000u));
      return a;
    }
    case FieldKind::CountedBytes:
    case FieldKind::RestBytes: return ordered_json::array({seed % 256, 2, 254});
    case FieldKind::CountedHex:
    case FieldKind::RestHex: return "0A:1B:FE";
    case FieldKind::Address: return "66:55:44:33:22:" + fmt::format("{:02X}", seed % 256);
    case FieldKind::CString: return "text " + std::to_string(seed);
    case FieldKind::Record: return sample_record(*f.sub, seed + 1);
    case FieldKind::FixedRecords: {
      ordered_json a = ordered_json::array();
      for (size_t i = 0; i < f.count; ++i) a.push_back(sample_record(*f.sub, seed + unsigned(i)));
      return a;
    }
    case FieldKind::CountedRecords:
    case FieldKind::RestRecords:
      return ordered_json::array({sample_record(*f.sub, seed), sample_record(*f.sub, seed + 1)});
  }
  return nullptr;
}

ordered_json sample_record(const Layout& layout, unsigned seed) {
  ordered_json r = ordered_json::object();
  const auto& fields = layout.fields();
  for (size_t i = 0; i < fields.size(); ++i) r[fields[i].name] = sample_value(fields[i], seed + unsigned(i));
  // A counted field's count is the number of elements it was given.
  for (const auto& f : fields) {
    if (f.count_field.empty()) continue;
    const auto& v = r[f.name];
    r[f.count_field] = f.kind == FieldKind::CountedHex ? (v.get<std::string>().size() + 1) / 3 : v.size();
  }
  return r;
}

Bytes sample_payload(const Layout& layout, unsigned seed, std::optional<uint16_t> event = std::nullopt) {
  ordered_json values = sample_record(layout, seed);
  if (event) values[layout.fields().front().name] = *event;
  return layout.encode(values);
}

// ---- The capture ----------------------------------------------------------------------------

struct Item {
  std::string what;
  pcapng::Direction direction;
  Bytes bytes;
};

Bytes frame(tesk::TESKTypes type, uint8_t subsystem, uint8_t command, const Bytes& data) {
  return tesk::TESKParser::build(static_cast<uint8_t>(type), subsystem, command, data);
}

Bytes nwp_request(uint8_t app, uint8_t cmd, const Bytes& data) {
  Bytes p{app, cmd, static_cast<uint8_t>(data.size()), static_cast<uint8_t>(data.size() >> 8)};
  p.insert(p.end(), data.begin(), data.end());
  return p;
}

std::vector<Item> every_layout() {
  std::vector<Item> items;
  unsigned seed = 1;
  for (const auto* def : {&rtls::rtlsDefinition(), &rtls::utilDefinition()})
    for (const auto& r : def->responses()) {
      const auto dir = r.originator == tesk::LorimOriginator::Ap ? pcapng::Direction::outbound : pcapng::Direction::inbound;
      const Bytes data = r.layout ? sample_payload(*r.layout, seed++) : Bytes{};
      items.push_back({std::string(def->name()) + " " + r.name, dir, frame(r.type, def->type(), r.command, data)});
    }
  const uint8_t nwp = static_cast<uint8_t>(rtls::Command::NWP);
  for (const auto& f : wire::nwp_catalog()) {
    for (const auto& m : f.command_messages) {
      const Layout* layout = m.sized ? &m.sized(2) : m.layout;
      const Bytes data = layout ? sample_payload(*layout, seed++) : Bytes{};
      items.push_back({std::string(f.name) + " " + std::string(m.name), pcapng::Direction::outbound,
                       frame(tesk::TESKTypes::AsyncReq, rtls::kRtlsSubsystem, nwp, nwp_request(static_cast<uint8_t>(f.app), uint8_t(m.code), data))});
    }
    for (const auto& m : f.event_messages) {
      const Layout* layout = m.sized ? &m.sized(3) : m.layout;
      Bytes payload = layout ? sample_payload(*layout, seed++, m.code) : Bytes{uint8_t(m.code), uint8_t(m.code >> 8), 0x42};
      items.push_back({std::string(f.name) + " " + std::string(m.name), pcapng::Direction::inbound,
                       frame(tesk::TESKTypes::AsyncReq, rtls::kRtlsSubsystem, nwp, payload)});
    }
  }
  return items;
}

std::vector<Item> faults() {
  const uint8_t nwp = static_cast<uint8_t>(rtls::Command::NWP);
  std::vector<Item> items;
  items.push_back({"identify answer of 5 bytes", pcapng::Direction::inbound,
                   frame(tesk::TESKTypes::SyncRsp, rtls::kRtlsSubsystem, 0, Bytes{1, 2, 3, 4, 5})});
  items.push_back({"debug text that is not UTF-8", pcapng::Direction::inbound,
                   frame(tesk::TESKTypes::AsyncReq, rtls::kRtlsSubsystem, 130, Bytes{1, 0, 0, 0, 0xFF, 0xFE, 0})});
  items.push_back({"a signature without definition", pcapng::Direction::inbound,
                   frame(tesk::TESKTypes::SyncRsp, rtls::kRtlsSubsystem, nwp, Bytes{0xAB, 0xCD})});
  items.push_back({"an NWP event shorter than its layout", pcapng::Direction::inbound,
                   frame(tesk::TESKTypes::AsyncReq, rtls::kRtlsSubsystem, nwp, Bytes{18, 0, 1})});
  items.push_back({"an NWP request of an unknown feature", pcapng::Direction::outbound,
                   frame(tesk::TESKTypes::AsyncReq, rtls::kRtlsSubsystem, nwp, nwp_request(200, 1, Bytes{9}))});
  items.push_back({"an NWP event nobody knows", pcapng::Direction::inbound,
                   frame(tesk::TESKTypes::AsyncReq, rtls::kRtlsSubsystem, nwp, Bytes{0xEE, 0xEE, 1})});
  Bytes bad = frame(tesk::TESKTypes::SyncRsp, rtls::kRtlsSubsystem, 54, Bytes(8, 1));
  bad.back() ^= 0x5A;
  items.push_back({"bad checksum", pcapng::Direction::inbound, bad});
  items.push_back({"cut short", pcapng::Direction::inbound, Bytes{0xFE, 0x03, 0x00, 0x59, 0x90, 0x01}});
  items.push_back({"a start byte cut short", pcapng::Direction::inbound, Bytes{0xFE, 0x03}});
  items.push_back({"noise", pcapng::Direction::inbound, Bytes{0x12, 0x34, 0x56}});
  items.push_back({"a lone start byte of noise", pcapng::Direction::inbound, Bytes{0xFE}});
  return items;
}

const tesk::TESKParser& parser() {
  static const tesk::TESKParser p(rtls::nodeSubsystemMap());
  return p;
}

Bytes capture_of(const std::vector<Item>& items) {
  Bytes file;
  pcapng::Writer w(file);
  w.section_header("dissector test");
  w.interface({"/dev/ttyTEST0", "TESK board on /dev/ttyTEST0"});
  uint64_t t = 1797602531000000;
  for (const auto& i : items) {
    // The lone start byte is noise only by its flags; the rest say what they are by their bytes.
    const auto kind = i.what == "a lone start byte of noise" ? tesk::PacketKind::noise : tesk::classify_packet(parser(), i.bytes);
    w.packet(0, t += 1000, pcapng::flags_of(kind, i.direction), i.bytes);
  }
  return file;
}

// ---- tshark's PDML ---------------------------------------------------------------------------

struct Node {
  std::string name, show, showname;
  std::vector<std::unique_ptr<Node>> children;
  const Node* child(const std::string& n) const {
    for (const auto& c : children)
      if (c->name == n) return c.get();
    return nullptr;
  }
  void all(const std::string& n, std::vector<const Node*>& out) const {
    for (const auto& c : children) {
      if (c->name == n) out.push_back(c.get());
      c->all(n, out);
    }
  }
  const Node* find(const std::string& n) const {
    std::vector<const Node*> found;
    all(n, found);
    return found.empty() ? nullptr : found.front();
  }
};

std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    const size_t end = s.find(';', i);
    const std::string_view e = s.substr(i + 1, end - i - 1);
    if (e == "quot") out += '"';
    else if (e == "amp") out += '&';
    else if (e == "lt") out += '<';
    else if (e == "gt") out += '>';
    else if (e == "apos") out += '\'';
    else if (e.starts_with("#x")) out += static_cast<char>(std::stoi(std::string(e.substr(2)), nullptr, 16));
    else if (e.starts_with("#")) out += static_cast<char>(std::stoi(std::string(e.substr(1))));
    i = end;
  }
  return out;
}

std::string attribute(std::string_view tag, std::string_view name) {
  const std::string key = " " + std::string(name) + "=\"";
  const size_t at = tag.find(key);
  if (at == std::string_view::npos) return {};
  const size_t begin = at + key.size();
  return unescape(tag.substr(begin, tag.find('"', begin) - begin));
}

// One tree per <packet>: its <proto> and <field> elements, nested as they are.
std::vector<std::unique_ptr<Node>> read_pdml(const std::string& xml) {
  std::vector<std::unique_ptr<Node>> packets;
  std::vector<Node*> stack;
  for (size_t at = xml.find('<'); at != std::string::npos; at = xml.find('<', at + 1)) {
    const size_t end = xml.find('>', at);
    const std::string_view tag(xml.data() + at, end - at + 1);
    if (tag.starts_with("<packet")) {
      packets.push_back(std::make_unique<Node>());
      stack = {packets.back().get()};
    } else if (tag.starts_with("</packet")) {
      stack.clear();
    } else if ((tag.starts_with("<field") || tag.starts_with("<proto")) && !stack.empty()) {
      auto node = std::make_unique<Node>();
      node->name = attribute(tag, "name");
      node->show = attribute(tag, "show");
      node->showname = attribute(tag, "showname");
      Node* raw = node.get();
      stack.back()->children.push_back(std::move(node));
      if (!tag.ends_with("/>")) stack.push_back(raw);
    } else if ((tag.starts_with("</field") || tag.starts_with("</proto")) && stack.size() > 1) {
      stack.pop_back();
    }
    at = end;
  }
  return packets;
}

// ---- The comparison --------------------------------------------------------------------------

std::string abbrev_part(const std::string& name) {
  std::string out;
  for (char c : name) out += std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' ? c : '_';
  return out;
}

bool hidden(const std::string& name) { return !name.empty() && name[0] == '_'; }

std::string hex_of(const ordered_json& bytes) {
  std::string out;
  for (const auto& b : bytes) out += fmt::format("{}{:02x}", out.empty() ? "" : ":", b.get<int>());
  return out;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The value part of "name: value" (Wireshark's label of a field).
std::string shown_value(const Node& n) {
  const size_t colon = n.showname.find(": ");
  return colon == std::string::npos ? n.showname : n.showname.substr(colon + 2);
}

void compare_record(const ordered_json& record, const Node& parent, const std::string& prefix, const std::string& where);

void compare_value(const ordered_json& v, const Node& n, const std::string& abbrev, const std::string& where) {
  if (v.is_object()) {
    // A nested record and a flag set alike: one child per member, named after it.
    compare_record(v, n, abbrev, where);
    return;
  }
  if (v.is_array()) {
    if (!v.empty() && v.front().is_object()) {
      std::vector<const Node*> entries;
      for (const auto& c : n.children)
        if (c->name == abbrev + "_entry") entries.push_back(c.get());
      ASSERT_EQ(entries.size(), v.size()) << where << ": records";
      for (size_t i = 0; i < v.size(); ++i) compare_record(v[i], *entries[i], abbrev + "_entry", where + "[" + std::to_string(i) + "]");
      return;
    }
    std::vector<const Node*> values;
    for (const auto& c : n.children)
      if (c->name == abbrev + ".value") values.push_back(c.get());
    if (!values.empty()) {
      // Integers wider than a byte: one child each.
      ASSERT_EQ(values.size(), v.size()) << where;
      for (size_t i = 0; i < v.size(); ++i) EXPECT_EQ(values[i]->show, korvane::json_text(v[i])) << where << "[" << i << "]";
      return;
    }
    if (v.empty()) {
      EXPECT_TRUE(n.show.empty() || lower(n.show) == "<missing>") << where << ": " << n.show;
      return;
    }
    EXPECT_EQ(lower(n.show), hex_of(v)) << where;
    return;
  }
  if (v.is_boolean()) {
    EXPECT_TRUE(n.show == (v.get<bool>() ? "1" : "0") || lower(n.show) == (v.get<bool>() ? "true" : "false")) << where << ": " << n.show;
    return;
  }
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    // Texts are shown as they are; an enumeration member by its name before its number.
    EXPECT_TRUE(n.show == s || shown_value(n) == s + " (" + n.show + ")") << where << ": show " << n.show << ", " << n.showname;
    return;
  }
  if (v.is_number()) {
    EXPECT_EQ(n.show, korvane::json_text(v)) << where << " (" << n.showname << ")";
    return;
  }
  ADD_FAILURE() << where << ": a value of no kind";
}

void compare_record(const ordered_json& record, const Node& parent, const std::string& prefix, const std::string& where) {
  size_t next = 0;
  for (auto it = record.begin(); it != record.end(); ++it) {
    if (hidden(it.key())) continue;
    const std::string abbrev = prefix + "." + abbrev_part(it.key());
    const Node* n = nullptr;
    for (; next < parent.children.size() && !n; ++next)
      if (parent.children[next]->name == abbrev) n = parent.children[next].get();
    ASSERT_NE(n, nullptr) << where << ": tshark shows no " << abbrev << " (in its order)";
    compare_value(it.value(), *n, abbrev, where + "." + it.key());
  }
}

std::vector<ordered_json> tool_lines(const std::string& out) {
  std::vector<ordered_json> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(ordered_json::parse(line));
  return lines;
}

class Dissector : public ::testing::Test {
 protected:
  void SetUp() override {
    const ProgramRun version = run({"tshark", "--version"});
    if (version.status != 0)
      GTEST_SKIP() << "tshark cannot run here (" << (version.err.empty() ? "exit status " + std::to_string(version.status) : version.err)
                   << "); scripts/install-deps installs it";
    ASSERT_TRUE(fs::exists(kDissector)) << kDissector << " was not generated";
    char pattern[] = "/tmp/korvane-dissector-XXXXXX";
    folder_ = ::mkdtemp(pattern);
  }
  void TearDown() override {
    std::error_code ec;
    if (!folder_.empty()) fs::remove_all(folder_, ec);
  }

  // Both readings of the capture, packet by packet.
  void compare(const std::vector<Item>& items) {
    const fs::path file = folder_ / "capture.pcapng";
    const Bytes bytes = capture_of(items);
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    const ProgramRun tool = run({kTool, "decode", file.string()});
    ASSERT_EQ(tool.status, 0) << tool.err;
    const auto lines = tool_lines(tool.out);
    ASSERT_EQ(lines.size(), items.size());
    // A home of its own, so that no personal preference or plug-in of this machine's user counts.
    const ProgramRun shark = run({"env", "HOME=" + folder_.string(), "XDG_CONFIG_HOME=" + (folder_ / "config").string(), "tshark",
                           "-n", "-r", file.string(), "-X", "lua_script:" + kDissector, "-T", "pdml"});
    ASSERT_EQ(shark.status, 0) << shark.err;
    EXPECT_EQ(shark.err.find("Lua: Error"), std::string::npos) << shark.err;
    const auto packets = read_pdml(shark.out);
    ASSERT_EQ(packets.size(), items.size()) << shark.err;
    for (size_t i = 0; i < items.size(); ++i) {
      SCOPED_TRACE(items[i].what + ": " + tesk::nice_bytes(items[i].bytes));
      const auto& line = lines[i];
      const Node* proto = packets[i]->find("tesk");
      ASSERT_NE(proto, nullptr) << "tshark did not hand the packet to the dissector";
      const Node* status = proto->find("tesk.status");
      ASSERT_NE(status, nullptr);
      EXPECT_EQ(status->show, line["status"].get<std::string>());
      if (line["status"] != "frame") continue;
      const auto& m = line["message"];
      ASSERT_NE(proto->find("tesk.type_name"), nullptr);
      EXPECT_EQ(proto->find("tesk.type_name")->show, m["type"].get<std::string>());
      EXPECT_EQ(proto->find("tesk.subsystem_name")->show, m["subsystem"].is_string() ? m["subsystem"].get<std::string>() : korvane::json_text(m["subsystem"]));
      EXPECT_EQ(proto->find("tesk.command_name")->show, m["command"].is_string() ? m["command"].get<std::string>() : korvane::json_text(m["command"]));
      const Node* payload = proto->find("tesk.payload");
      ASSERT_NE(payload, nullptr);
      const auto& record = m["payload"];
      const Node* definition = proto->find("tesk.message");
      if (record.contains("raw_payload")) {
        ASSERT_NE(payload->find("tesk.raw_payload"), nullptr);
        EXPECT_EQ(payload->find("tesk.raw_payload")->show, record["raw_payload"].get<std::string>());
      } else if (record.empty() && payload->find("tesk.malformed")) {
        // The codec gives a payload that does not fit its layout as {}; the dissector says why.
      } else {
        ASSERT_NE(definition, nullptr);
        const std::string prefix = "tesk." + lower(m["subsystem"].get<std::string>()) + "." + definition->show;
        compare_record(record, *payload, prefix, "payload");
      }
      if (!line.contains("nwp")) {
        EXPECT_EQ(proto->find("tesk.nwp"), nullptr);
        continue;
      }
      const auto& nwp = line["nwp"];
      const Node* layer = proto->find("tesk.nwp");
      ASSERT_NE(layer, nullptr);
      if (nwp["feature"].is_null()) EXPECT_EQ(layer->child("tesk.nwp.feature"), nullptr);
      else EXPECT_EQ(layer->child("tesk.nwp.feature")->show, nwp["feature"].get<std::string>());
      const bool request = nwp.contains("command");
      const auto& name = request ? nwp["command"] : nwp["event"];
      const Node* named = layer->child(request ? "tesk.nwp.command" : "tesk.nwp.event");
      ASSERT_NE(named, nullptr);
      EXPECT_EQ(named->show, name.is_string() ? name.get<std::string>() : korvane::json_text(name));
      if (nwp.contains("record")) {
        compare_record(nwp["record"], *layer, "tesk.nwp." + nwp["feature"].get<std::string>() + "." + name.get<std::string>(), "nwp");
      } else if (nwp.contains("malformed")) {
        ASSERT_NE(layer->find("tesk.malformed"), nullptr);
        EXPECT_EQ(layer->find("tesk.malformed")->show, nwp["malformed"].get<std::string>());
      }
    }
  }

  fs::path folder_;
};

TEST_F(Dissector, EveryLayoutIsShownAsKorvaneTeskDecodesIt) { compare(every_layout()); }

TEST_F(Dissector, ShortMalformedAndDamagedPacketsAreMarkedNotFailed) {
  compare(faults());
  const fs::path file = folder_ / "capture.pcapng";
  // Expert information names each fault.
  const ProgramRun shark = run({"env", "HOME=" + folder_.string(), "tshark", "-n", "-r", file.string(), "-X", "lua_script:" + kDissector,
                         "-T", "fields", "-e", "_ws.expert.message", "-e", "tesk.malformed"});
  ASSERT_EQ(shark.status, 0) << shark.err;
  for (const char* expected : {"Payload does not fit its layout", "field 'revNum' needs 2 byte(s), 1 left",
                               "Frame check sequence does not match", "Frame cut short",
                               "Bytes skipped where a start of frame was expected", "is not valid UTF-8"})
    EXPECT_NE(shark.out.find(expected), std::string::npos) << expected << " in\n" << shark.out;
}

}  // namespace
