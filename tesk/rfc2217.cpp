#include "tesk/rfc2217.hpp"

#include <algorithm>
#include <cstring>

namespace tesk {
namespace {

constexpr uint8_t kIac = static_cast<uint8_t>(TelnetCommand::iac);
// Answers to the server's requests stop being queued past this much unsent output, so a server
// that floods requests without reading cannot grow it without bound.
constexpr size_t kMaxOutput = 64 * 1024;

uint8_t u8(TelnetCommand c) { return static_cast<uint8_t>(c); }
uint8_t u8(TelnetOption o) { return static_cast<uint8_t>(o); }
uint8_t u8(ComPortCommand c) { return static_cast<uint8_t>(c); }

std::string option_name(uint8_t opt) {
  const auto name = telnet_option_table().name_of(opt);
  return name ? std::string(*name) : "option " + std::to_string(opt);
}

}  // namespace

const EnumTable& telnet_command_table() {
  static const EnumTable table("TelnetCommand", {{"SE", 240}, {"NOP", 241}, {"DM", 242}, {"BRK", 243}, {"IP", 244},
                                                 {"AO", 245}, {"AYT", 246}, {"EC", 247}, {"EL", 248}, {"GA", 249},
                                                 {"SB", 250}, {"WILL", 251}, {"WONT", 252}, {"DO", 253},
                                                 {"DONT", 254}, {"IAC", 255}});
  return table;
}

const EnumTable& telnet_option_table() {
  static const EnumTable table("TelnetOption", {{"BINARY", 0}, {"ECHO", 1}, {"SGA", 3}, {"COM-PORT-OPTION", 44}});
  return table;
}

const EnumTable& com_port_command_table() {
  static const EnumTable table("ComPortCommand",
                               {{"SIGNATURE", 0}, {"SET-BAUDRATE", 1}, {"SET-DATASIZE", 2}, {"SET-PARITY", 3},
                                {"SET-STOPSIZE", 4}, {"SET-CONTROL", 5}, {"NOTIFY-LINESTATE", 6},
                                {"NOTIFY-MODEMSTATE", 7}, {"FLOWCONTROL-SUSPEND", 8}, {"FLOWCONTROL-RESUME", 9},
                                {"SET-LINESTATE-MASK", 10}, {"SET-MODEMSTATE-MASK", 11}, {"PURGE-DATA", 12}});
  return table;
}

Rfc2217Codec::Rfc2217Codec(uint32_t baud) : baud_(baud) {
  const Bytes baud_value{static_cast<uint8_t>(baud >> 24), static_cast<uint8_t>(baud >> 16),
                         static_cast<uint8_t>(baud >> 8), static_cast<uint8_t>(baud)};
  settings_ = {
      {ComPortCommand::set_baudrate, baud_value, std::nullopt},
      {ComPortCommand::set_datasize, {kComPortDataSize8}, std::nullopt},
      {ComPortCommand::set_parity, {kComPortParityNone}, std::nullopt},
      {ComPortCommand::set_stopsize, {kComPortStopSize1}, std::nullopt},
      {ComPortCommand::set_control, {kComPortControlNoFlow}, std::nullopt},
  };
  for (TelnetOption o : {TelnetOption::binary, TelnetOption::sga, TelnetOption::com_port_option}) {
    us_[option(o)] = Side::want_yes;
    send(TelnetCommand::will, u8(o));
  }
  for (TelnetOption o : {TelnetOption::binary, TelnetOption::sga}) {
    him_[option(o)] = Side::want_yes;
    send(TelnetCommand::do_, u8(o));
  }
}

bool Rfc2217Codec::wanted(TelnetOption o, bool ours) {
  switch (o) {
    case TelnetOption::binary:
    case TelnetOption::sga: return true;
    case TelnetOption::com_port_option: return ours;  // the client side of RFC 2217
    default: return false;                            // ECHO and the rest: the line is binary data
  }
}

size_t Rfc2217Codec::decode(std::span<uint8_t> bytes) {
  uint8_t* const p = bytes.data();
  const size_t n = bytes.size();
  size_t w = 0;  // never ahead of r, so data moves down in place
  size_t r = 0;
  while (r < n) {
    if (rx_ == Rx::data) {
      // Data runs up to the next IAC are moved as a block.
      const void* hit = std::memchr(p + r, kIac, n - r);
      const size_t end = hit ? static_cast<size_t>(static_cast<const uint8_t*>(hit) - p) : n;
      if (w != r) std::memmove(p + w, p + r, end - r);
      w += end - r;
      r = end;
      if (!hit) break;
      rx_ = Rx::iac;
      ++r;
      continue;
    }
    const uint8_t b = p[r++];
    switch (rx_) {
      case Rx::data: break;
      case Rx::iac: command(b, p, w); break;
      case Rx::will: rx_ = Rx::data, on_will(b); break;
      case Rx::wont: rx_ = Rx::data, on_wont(b); break;
      case Rx::do_: rx_ = Rx::data, on_do(b); break;
      case Rx::dont: rx_ = Rx::data, on_dont(b); break;
      case Rx::sb:
      case Rx::sb_iac:
        if (rx_ == Rx::sb && b == kIac) {
          rx_ = Rx::sb_iac;
          break;
        }
        if (rx_ == Rx::sb_iac && b == u8(TelnetCommand::se)) {
          rx_ = Rx::data;
          on_subnegotiation();
          break;
        }
        if (rx_ == Rx::sb_iac && b != kIac) {
          // IAC + a command inside a subnegotiation: its IAC SE was lost. The subnegotiation is
          // dropped and the command taken as it stands.
          ++counts_.malformed;
          rx_ = Rx::iac;
          command(b, p, w);
          break;
        }
        if (sb_.size() < kMaxSubnegotiation) {
          sb_.push_back(b);
          rx_ = Rx::sb;
          break;
        }
        // No subnegotiation of this protocol comes near the limit: the IAC SE was lost, and
        // what follows is data again rather than swallowed until some later IAC SE.
        ++counts_.malformed;
        rx_ = Rx::data;
        p[w++] = b;
        break;
    }
  }
  return w;
}

void Rfc2217Codec::command(uint8_t b, uint8_t* out, size_t& written) {
  rx_ = Rx::data;
  if (b == kIac) {
    out[written++] = kIac;
    return;
  }
  if (b < u8(TelnetCommand::se)) {
    // IAC before a byte that is no command: the IAC is the fault, the byte is kept as data.
    ++counts_.malformed;
    out[written++] = b;
    return;
  }
  ++counts_.commands;
  switch (static_cast<TelnetCommand>(b)) {
    case TelnetCommand::will: rx_ = Rx::will; break;
    case TelnetCommand::wont: rx_ = Rx::wont; break;
    case TelnetCommand::do_: rx_ = Rx::do_; break;
    case TelnetCommand::dont: rx_ = Rx::dont; break;
    case TelnetCommand::sb:
      rx_ = Rx::sb;
      sb_.clear();
      break;
    default: break;  // NOP, DM, BRK, GA, a stray SE…: nothing for a binary line to do
  }
}

void Rfc2217Codec::on_will(uint8_t opt) {
  Side& s = him_[opt];
  if (s == Side::want_yes) {
    s = Side::yes;
  } else if (s == Side::no) {
    if (wanted(static_cast<TelnetOption>(opt), false)) {
      s = Side::yes;
      send(TelnetCommand::do_, opt);
    } else {
      send(TelnetCommand::dont, opt);
    }
  }
}

void Rfc2217Codec::on_wont(uint8_t opt) {
  Side& s = him_[opt];
  if (s == Side::yes) send(TelnetCommand::dont, opt);
  s = Side::no;
}

void Rfc2217Codec::on_do(uint8_t opt) {
  Side& s = us_[opt];
  if (s == Side::yes) return;
  if (s == Side::no) {
    if (!wanted(static_cast<TelnetOption>(opt), true)) {
      send(TelnetCommand::wont, opt);
      return;
    }
    send(TelnetCommand::will, opt);
  }
  s = Side::yes;
  if (opt == u8(TelnetOption::com_port_option)) {
    com_port_refused_ = false;
    send_settings();
  }
}

void Rfc2217Codec::on_dont(uint8_t opt) {
  Side& s = us_[opt];
  if (s == Side::yes) send(TelnetCommand::wont, opt);
  if (s != Side::no && opt == u8(TelnetOption::com_port_option)) com_port_refused_ = true;
  s = Side::no;
}

void Rfc2217Codec::on_subnegotiation() {
  ++counts_.subnegotiations;
  if (sb_.size() < 2 || sb_[0] != u8(TelnetOption::com_port_option)) return;
  if (sb_[1] < kComPortServerOffset) return;  // a client's command coming back: not ours to answer
  const auto command = static_cast<ComPortCommand>(sb_[1] - kComPortServerOffset);
  const std::span<const uint8_t> value = std::span<const uint8_t>(sb_).subspan(2);
  switch (command) {
    case ComPortCommand::flowcontrol_suspend: suspended_ = true; return;
    case ComPortCommand::flowcontrol_resume: suspended_ = false; return;
    case ComPortCommand::notify_linestate:
      if (!value.empty()) line_state_ = value[0];
      return;
    case ComPortCommand::notify_modemstate:
      if (!value.empty()) modem_state_ = value[0];
      return;
    default: break;
  }
  // Answers come in the order of the requests, so each goes to the first open one of its kind.
  for (auto& s : settings_) {
    if (s.command == command && !s.answer) {
      s.answer = Bytes(value.begin(), value.end());
      return;
    }
  }
}

void Rfc2217Codec::send(TelnetCommand verb, uint8_t opt) {
  if (output_.size() >= kMaxOutput) return;
  output_.insert(output_.end(), {kIac, u8(verb), opt});
}

void Rfc2217Codec::send_settings() {
  if (settings_sent_) return;
  settings_sent_ = true;
  for (const auto& s : settings_) {
    output_.insert(output_.end(), {kIac, u8(TelnetCommand::sb), u8(TelnetOption::com_port_option), u8(s.command)});
    encode(s.value, output_);
    output_.insert(output_.end(), {kIac, u8(TelnetCommand::se)});
  }
}

void Rfc2217Codec::encode(std::span<const uint8_t> data, Bytes& out) {
  const uint8_t* at = data.data();
  const uint8_t* const end = at + data.size();
  while (at < end) {
    const void* hit = std::memchr(at, kIac, static_cast<size_t>(end - at));
    const uint8_t* stop = hit ? static_cast<const uint8_t*>(hit) + 1 : end;
    out.insert(out.end(), at, stop);
    if (hit) out.push_back(kIac);
    at = stop;
  }
}

void Rfc2217Codec::output_sent(size_t n) {
  output_.erase(output_.begin(), output_.begin() + static_cast<std::ptrdiff_t>(std::min(n, output_.size())));
}

bool Rfc2217Codec::binary_both_ways() const {
  return us_[option(TelnetOption::binary)] == Side::yes && him_[option(TelnetOption::binary)] == Side::yes;
}

bool Rfc2217Codec::negotiated() const {
  for (TelnetOption o : {TelnetOption::binary, TelnetOption::sga, TelnetOption::com_port_option})
    if (us_[option(o)] == Side::want_yes || him_[option(o)] == Side::want_yes) return false;
  if (com_port_refused_) return true;
  return com_port_accepted() && std::all_of(settings_.begin(), settings_.end(), [](const Setting& s) { return s.answer; });
}

std::optional<uint32_t> Rfc2217Codec::answered_baud() const {
  const auto& answer = settings_.front().answer;
  if (!answer || answer->size() != 4) return std::nullopt;
  const Bytes& a = *answer;
  return uint32_t{a[0]} << 24 | uint32_t{a[1]} << 16 | uint32_t{a[2]} << 8 | uint32_t{a[3]};
}

std::string Rfc2217Codec::summary() const {
  std::string out;
  for (TelnetOption o : {TelnetOption::binary, TelnetOption::sga}) {
    const bool ours = us_[option(o)] == Side::yes;
    const bool his = him_[option(o)] == Side::yes;
    out += option_name(u8(o)) + (ours && his ? " both ways" : ours ? " to the server only" : his ? " from the server only" : " off");
    out += "; ";
  }
  const std::string com = option_name(u8(TelnetOption::com_port_option));
  if (com_port_refused_) return out + com + " refused: the line keeps the server's settings";
  if (!com_port_accepted()) return out + com + " not answered";
  out += com + " accepted; line " + std::to_string(baud_) + " 8N1, no flow control; ";
  const auto baud = answered_baud();
  out += baud ? "the server set " + std::to_string(*baud) + " baud" : std::string("baud rate not answered");
  return out;
}

}  // namespace tesk
