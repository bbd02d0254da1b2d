// korvane_tesk: a command-line codec for TESK captures and JSON requests.
//
//   korvane_tesk decode [--hex TEXT | FILE]  bytes or a pcapng capture → one JSON line per message or packet
//   korvane_tesk encode                      JSON requests, one per line → {"priority", "frame"} or {"error"}
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

#include "common/json_text.hpp"
#include "common/logging.hpp"
#include "rtls/rtls_subsystem.hpp"
#include "tesk/lorimrequest.hpp"
#include "tesk/pcapng.hpp"
#include "tesk/teskparser.hpp"
#include "tools/korvane_tesk/capture_lines.hpp"

namespace {

using tesk::Bytes;
using tesk::ordered_json;

constexpr std::string_view kUsage =
    "Usage: korvane_tesk decode [--hex TEXT | FILE]\n"
    "       korvane_tesk encode\n"
    "       korvane_tesk --help\n"
    "\n"
    "decode   Reads raw bytes from standard input (or FILE, or the hexadecimal TEXT given with --hex,\n"
    "         for example \"FE:00:00:39:00:39\"; separators ':', '-', ',' and blanks are optional),\n"
    "         cuts TESK frames of the RTLS and UTIL subsystems out of them as the serial node\n"
    "         does, and prints one JSON message per line. Noise is skipped; warnings go to\n"
    "         standard error. Bytes of an incomplete frame at the end of the input are reported\n"
    "         on standard error.\n"
    "         A pcapng capture (korvane's \"Save capture\") is recognised by its first bytes and\n"
    "         printed one packet per line: {\"packet\", \"time\", \"time_us\", \"interface\",\n"
    "         \"direction\" (received, sent), \"status\" (frame, bad_checksum, truncated, noise),\n"
    "         \"bytes\", \"message\", \"nwp\"}, NWP frames decoded down to their feature's record.\n"
    "encode   Reads JSON requests {\"type\", \"subsystem\", \"command\", \"payload\"}, one per line,\n"
    "         and prints for each {\"priority\": N, \"frame\": \"FE:...\"} or\n"
    "         {\"error\": {\"module\": ..., \"message\": ...}}. Blank lines are skipped.\n";

constexpr const char* kModule = "tesk.teskparser";

int usage_error(std::string_view why) {
  std::cerr << "korvane_tesk: " << why << "\n\n" << kUsage;
  return 2;
}

// Hex digits in pairs; ':', '-', ',', blanks and an optional "0x" per group are separators.
std::optional<Bytes> parse_hex_arg(std::string_view text) {
  Bytes out;
  int pending = -1;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == ':' || c == '-' || c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (pending >= 0) return std::nullopt;  // a group of one digit
      continue;
    }
    if (c == '0' && pending < 0 && i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
      ++i;
      continue;
    }
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return std::nullopt;
    if (pending < 0) {
      pending = d;
    } else {
      out.push_back(static_cast<uint8_t>(pending * 16 + d));
      pending = -1;
    }
  }
  if (pending >= 0) return std::nullopt;
  return out;
}

const tesk::SubsystemDefinition* definition_of(uint8_t subsystem) {
  if (subsystem == rtls::kRtlsSubsystem) return &rtls::rtlsDefinition();
  if (subsystem == rtls::kUtilSubsystem) return &rtls::utilDefinition();
  return nullptr;
}

// Cuts every complete message out of `pending[from..]`, prints it, and returns the consumed count.
size_t decode_some(const tesk::TESKParser& parser, const Bytes& pending, std::string& out) {
  size_t at = 0;
  while (at < pending.size()) {
    auto cut = parser.cut(std::span<const uint8_t>(pending).subspan(at));
    at += cut.consumed;
    if (!cut.message) break;
    tesk::TESKMessage& m = *cut.message;
    if (const auto* def = definition_of(m.subsystem)) m.payload = def->parse(m);
    m.append_json(out);
    out += '\n';
  }
  return at;
}

int run_capture(const tesk::TESKParser& parser, const Bytes& file) {
  const auto capture = tesk::pcapng::read(file);
  std::string out;
  for (size_t i = 0; i < capture.packets.size(); ++i) {
    out = korvane_tesk::capture_line(parser, capture, i);
    out += '\n';
    std::fwrite(out.data(), 1, out.size(), stdout);
  }
  std::fflush(stdout);
  return 0;
}

// The whole of a stream, for a capture given on standard input.
Bytes read_all(std::FILE* in, Bytes start) {
  static char buffer[1 << 16];
  for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, in)) > 0;) start.insert(start.end(), buffer, buffer + got);
  return start;
}

int run_decode(std::optional<Bytes> input) {
  const tesk::TESKParser parser(rtls::nodeSubsystemMap());
  if (input && tesk::pcapng::looks_like_pcapng(*input)) return run_capture(parser, *input);
  Bytes pending;
  std::string out;
  auto flush = [&] {
    if (!out.empty()) {
      std::fwrite(out.data(), 1, out.size(), stdout);
      out.clear();
    }
  };
  if (input) {
    pending = std::move(*input);
    pending.erase(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(decode_some(parser, pending, out)));
    flush();
  } else {
    static char buffer[1 << 16];
    bool first = true;
    while (true) {
      size_t got = std::fread(buffer, 1, sizeof buffer, stdin);
      if (got == 0) break;
      pending.insert(pending.end(), buffer, buffer + got);
      if (first && pending.size() < 4) continue;
      if (std::exchange(first, false) && tesk::pcapng::looks_like_pcapng(pending))
        return run_capture(parser, read_all(stdin, std::move(pending)));
      size_t used = decode_some(parser, pending, out);
      pending.erase(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(used));
      flush();
    }
  }
  std::fflush(stdout);
  if (!pending.empty())
    korvane::log::root()->warn("{} byte(s) of an incomplete frame left at the end of the input: {}", pending.size(),
                               tesk::nice_bytes(pending));
  return 0;
}

ordered_json error_object(const std::string& module, const std::string& message) {
  return ordered_json{{"error", ordered_json{{"module", module}, {"message", message}}}};
}

ordered_json encode_line(std::string_view line) {
  try {
    auto made = tesk::TESKMessage::from_json(line);
    if (auto* e = std::get_if<tesk::TESKError>(&made)) return ordered_json{{"error", e->as_json()}};
    auto& message = std::get<tesk::TESKMessage>(made);
    const auto* def = definition_of(message.subsystem);
    if (!def)
      return error_object(kModule, "No definitions for subsystem " + std::string(message.subsystem_name) +
                                       "; only RTLS and UTIL requests can be encoded");
    auto built = def->build_from_json(message);
    if (auto* e = std::get_if<tesk::TESKError>(&built)) return ordered_json{{"error", e->as_json()}};
    auto& q = std::get<tesk::QMessage>(built);
    Bytes frame = tesk::TESKParser::build(static_cast<uint8_t>(q.item.type), q.item.subsystem, q.item.command,
                                          q.item.data);
    return ordered_json{{"priority", q.priority}, {"frame", tesk::nice_bytes(frame)}};
  } catch (const tesk::BuildError& e) {
    return error_object(kModule, std::string("Could not build the request: ") + e.what());
  } catch (const std::exception& e) {
    return error_object(kModule, std::string("Could not encode the request: ") + e.what());
  }
}

int run_encode() {
  std::string line;
  std::string out;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    out.clear();
    korvane::append_json_text(out, encode_line(line));
    out += '\n';
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
#if defined(_WIN32)
  // Captures come in as raw bytes, and the JSON lines end in a bare LF as on the other systems.
  ::_setmode(::_fileno(stdin), _O_BINARY);
  ::_setmode(::_fileno(stdout), _O_BINARY);
#endif
  korvane::log::add_stderr_sink(spdlog::level::warn);
  if (argc < 2) return usage_error("no command given");
  std::string_view command = argv[1];
  if (command == "--help" || command == "-h" || command == "help") {
    std::cout << kUsage;
    return 0;
  }
  std::optional<Bytes> input;  // from --hex or FILE; standard input when absent
  for (int i = 2; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (command == "decode" && (arg == "--hex" || arg.starts_with("--hex="))) {
      std::string_view text;
      if (arg == "--hex") {
        if (i + 1 >= argc) return usage_error("--hex needs a value");
        text = argv[++i];
      } else {
        text = arg.substr(6);
      }
      input = parse_hex_arg(text);
      if (!input) return usage_error("--hex: not hexadecimal byte text: " + std::string(text));
      continue;
    }
    if (command == "decode" && !arg.starts_with("-") && !input) {
      std::FILE* f = std::fopen(argv[i], "rb");
      if (!f) return usage_error("cannot read " + std::string(arg));
      input = read_all(f, {});
      std::fclose(f);
      continue;
    }
    return usage_error("unknown argument: " + std::string(arg));
  }
  try {
    if (command == "decode") return run_decode(std::move(input));
    if (command == "encode") return run_encode();
  } catch (const std::exception& e) {
    std::cerr << "korvane_tesk: " << e.what() << "\n";
    return 1;
  }
  return usage_error("unknown command: " + std::string(command));
}
