#include "korvane/port_report.hpp"

#include <ctime>
#include <filesystem>

#include "platform/local_time.hpp"
#include "platform/open_errors.hpp"
#include "platform/process.hpp"
#include "tesk/port_address.hpp"

namespace korvane {
namespace fs = std::filesystem;

std::string_view port_outcome_name(PortOutcome outcome) {
  switch (outcome) {
    case PortOutcome::identified: return "identified";
    case PortOutcome::cannot_open: return "cannot_open";
    case PortOutcome::reset_failed: return "reset_failed";
    case PortOutcome::no_answer: return "no_answer";
  }
  return "unknown";
}

std::string_view reset_step_name(ResetStep step) {
  switch (step) {
    case ResetStep::done: return "done";
    case ResetStep::failed: return "failed";
    case ResetStep::skipped_remote: return "skipped_remote";
    case ResetStep::skipped_no_serial: return "skipped_no_serial";
    case ResetStep::skipped_open: return "skipped_open";
  }
  return "unknown";
}

ordered_json PortReportEntry::to_json() const {
  ordered_json out = ordered_json::object();
  out["port"] = port;
  out["serial_number"] = serial_number ? ordered_json(*serial_number) : ordered_json(nullptr);
  out["remote"] = remote;
  out["outcome"] = std::string(port_outcome_name(outcome));
  out["message"] = message;
  out["fix"] = fix ? ordered_json(*fix) : ordered_json(nullptr);
  out["reset"] = std::string(reset_step_name(reset));
  out["reset_message"] = reset_message;
  out["identifier"] = identifier ? ordered_json(*identifier) : ordered_json(nullptr);
  return out;
}

std::vector<std::string> port_holders(const std::string& device) { return platform::processes_holding(device); }

OpenFailureAdvice advise_open_failure(const std::string& port, std::error_code code) {
  OpenFailureAdvice a;
  a.reason = code ? code.message() : "the port could not be opened";
  switch (platform::classify_open_error(code)) {
    case platform::OpenError::permission:
      a.specific = true;
      a.reason = "Permission denied: this user may not open " + port;
      a.fix = "Add your user to the dialout group (sudo usermod -aG dialout $USER, then log out and in again), "
              "or add a udev rule that gives the port to your user, for example "
              "SUBSYSTEM==\"tty\", ATTRS{serial}==\"<probe serial>\", MODE=\"0660\", GROUP=\"plugdev\" "
              "in /etc/udev/rules.d/60-halden.rules, then unplug and replug the probe.";
      break;
    case platform::OpenError::busy: {
      a.specific = true;
      const auto holders = port_holders(port);
      a.reason = "The port is busy";
      if (!holders.empty()) {
        std::string list;
        for (const auto& h : holders) list += (list.empty() ? "" : ", ") + h;
        a.reason += ": held by " + list;
        a.fix = "Close the program that holds the port (" + list + ") and find boards again.";
      } else {
        a.fix = "Another program holds the port (a terminal program, a second korvane, ModemManager); close it and find boards again.";
      }
      break;
    }
    case platform::OpenError::missing:
      a.specific = true;
      a.reason = "The port is not there (" + code.message() + "): the probe was unplugged or the ports file is out of date";
      break;
    case platform::OpenError::unreachable:
      a.specific = true;
      a.reason = "The remote port cannot be reached (" + code.message() + ")";
      a.fix = "Check that ser2net runs on that machine and exports the port at that address.";
      break;
    case platform::OpenError::protocol:
      // The port's own text says what the server left unanswered, so it stays the reason.
      if (port.starts_with(tesk::kRfc2217Scheme))
        a.fix = "Export the port through ser2net's RFC 2217 accepter (accepter: telnet(rfc2217),tcp,PORT), "
                "or list a raw TCP export as socket://HOST:PORT.";
      break;
    case platform::OpenError::other: break;
  }
  return a;
}

void PortReport::store(std::vector<PortReportEntry> entries) {
  const std::time_t now = std::time(nullptr);
  const std::tm local = platform::local_time(now);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  std::lock_guard lock(mutex_);
  entries_ = std::move(entries);
  discovered_at_ = text;
}

std::vector<PortReportEntry> PortReport::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

ordered_json PortReport::to_json() const {
  std::lock_guard lock(mutex_);
  ordered_json ports = ordered_json::array();
  for (const auto& e : entries_) ports.push_back(e.to_json());
  ordered_json out = ordered_json::object();
  out["discovered_at"] = discovered_at_ ? ordered_json(*discovered_at_) : ordered_json(nullptr);
  out["ports"] = std::move(ports);
  return out;
}

}  // namespace korvane
