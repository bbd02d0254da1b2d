#pragma once
// The Telnet side of an "rfc2217://HOST:PORT" port (RFC 854/855 option negotiation, RFC 856
// BINARY, RFC 858 SGA, RFC 2217 COM-PORT-OPTION), as ser2net's telnet(rfc2217) accepter speaks
// it. A pure state machine with no I/O: the port feeds it what it reads and sends what it asks
// for, so it can be tested byte by byte without a socket.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tesk/bytes.hpp"
#include "tesk/enum_table.hpp"

namespace tesk {

enum class TelnetCommand : uint8_t {
  se = 240,
  nop = 241,
  dm = 242,
  brk = 243,
  ip = 244,
  ao = 245,
  ayt = 246,
  ec = 247,
  el = 248,
  ga = 249,
  sb = 250,
  will = 251,
  wont = 252,
  do_ = 253,
  dont = 254,
  iac = 255,
};

enum class TelnetOption : uint8_t { binary = 0, echo = 1, sga = 3, com_port_option = 44 };

// COM-PORT-OPTION commands as the client sends them; the server answers with the same code + 100.
enum class ComPortCommand : uint8_t {
  signature = 0,
  set_baudrate = 1,
  set_datasize = 2,
  set_parity = 3,
  set_stopsize = 4,
  set_control = 5,
  notify_linestate = 6,
  notify_modemstate = 7,
  flowcontrol_suspend = 8,
  flowcontrol_resume = 9,
  set_linestate_mask = 10,
  set_modemstate_mask = 11,
  purge_data = 12,
};
inline constexpr uint8_t kComPortServerOffset = 100;

// The values this port sends: 8N1 without flow control. The modem lines are left to the server
// (opening a serial device raises DTR and RTS on the server's machine), since a server need not
// answer setting them: ser2net leaves them unanswered on a pseudo-terminal.
inline constexpr uint8_t kComPortDataSize8 = 8;
inline constexpr uint8_t kComPortParityNone = 1;
inline constexpr uint8_t kComPortStopSize1 = 1;
inline constexpr uint8_t kComPortControlNoFlow = 1;

const EnumTable& telnet_command_table();
const EnumTable& telnet_option_table();
const EnumTable& com_port_command_table();

class Rfc2217Codec {
 public:
  // One line setting sent in a COM-PORT-OPTION subnegotiation and the server's answer to it.
  struct Setting {
    ComPortCommand command;
    Bytes value;                   // as sent, before escaping
    std::optional<Bytes> answer;   // the server's value, once it answered
  };
  // What the stream held besides data; malformed sequences are counted, never thrown.
  struct Counts {
    uint64_t commands = 0;         // IAC sequences other than a doubled IAC
    uint64_t subnegotiations = 0;  // complete IAC SB ... IAC SE
    uint64_t malformed = 0;        // IAC + non-command, unterminated or oversized subnegotiations
  };
  // Longest subnegotiation kept; a longer one is taken as a lost IAC SE (see decode).
  static constexpr size_t kMaxSubnegotiation = 256;

  // Queues the opening offers (WILL/DO BINARY, WILL/DO SGA, WILL COM-PORT-OPTION). The line
  // settings for `baud` 8N1 follow once the server agrees to COM-PORT-OPTION.
  explicit Rfc2217Codec(uint32_t baud);

  // Removes Telnet commands and subnegotiations from `bytes` in place, undoubles IAC and returns
  // how many data bytes are left at its front. A sequence cut by the end of `bytes` continues in
  // the next call. Answers to the server are appended to `output()`.
  size_t decode(std::span<uint8_t> bytes);
  // Appends `data` to `out` with every IAC doubled.
  static void encode(std::span<const uint8_t> data, Bytes& out);

  // Bytes to send to the server, in order; `output_sent(n)` drops the first n once written.
  std::span<const uint8_t> output() const { return output_; }
  void output_sent(size_t n);

  // Every offer answered, and the line settings either all answered or COM-PORT-OPTION refused.
  bool negotiated() const;
  bool com_port_accepted() const { return us_[option(TelnetOption::com_port_option)] == Side::yes; }
  bool com_port_refused() const { return com_port_refused_; }
  bool binary_both_ways() const;
  const std::vector<Setting>& settings() const { return settings_; }
  // The baud rate the server answered to SET-BAUDRATE, if it did.
  std::optional<uint32_t> answered_baud() const;
  // The server's FLOWCONTROL-SUSPEND / -RESUME, and its last NOTIFY-LINESTATE / -MODEMSTATE.
  bool suspended() const { return suspended_; }
  std::optional<uint8_t> line_state() const { return line_state_; }
  std::optional<uint8_t> modem_state() const { return modem_state_; }
  const Counts& counts() const { return counts_; }
  // One line for the log: options and line settings as negotiated so far.
  std::string summary() const;

 private:
  enum class Rx : uint8_t { data, iac, will, wont, do_, dont, sb, sb_iac };
  // RFC 1143's states without the queue bits: this side never withdraws an offer.
  enum class Side : uint8_t { no, want_yes, yes };

  static constexpr size_t option(TelnetOption o) { return static_cast<uint8_t>(o); }
  static bool wanted(TelnetOption o, bool ours);

  void command(uint8_t byte, uint8_t* out, size_t& written);
  void on_will(uint8_t opt);
  void on_wont(uint8_t opt);
  void on_do(uint8_t opt);
  void on_dont(uint8_t opt);
  void on_subnegotiation();
  void send(TelnetCommand verb, uint8_t opt);
  void send_settings();

  uint32_t baud_;
  Rx rx_ = Rx::data;
  Bytes sb_;
  bool sb_overflow_ = false;
  std::array<Side, 256> us_{};   // options this side performs (WILL/WONT, asked by DO/DONT)
  std::array<Side, 256> him_{};  // options the server performs (DO/DONT, answered by WILL/WONT)
  bool com_port_refused_ = false;
  bool settings_sent_ = false;
  std::vector<Setting> settings_;
  bool suspended_ = false;
  std::optional<uint8_t> line_state_;
  std::optional<uint8_t> modem_state_;
  Counts counts_;
  Bytes output_;
};

}  // namespace tesk
