#pragma once
// What the last discovery found on each candidate port: identified, not openable (with the
// system's reason and, where there is one, the fix), the reset tool failing, or no answer in the
// identify window. Kept by the discovery resource and served at GET /korvane/api/port-report.
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "common/json_text.hpp"

namespace korvane {

enum class PortOutcome { identified, cannot_open, reset_failed, no_answer };
std::string_view port_outcome_name(PortOutcome outcome);

// How the reset step went for a port. A board that korvane holds open (the car-access boards) is
// never reset by a discovery: it is listed from its open state.
enum class ResetStep { done, failed, skipped_remote, skipped_no_serial, skipped_open };
std::string_view reset_step_name(ResetStep step);

struct PortReportEntry {
  std::string port;
  std::optional<std::string> serial_number;
  bool remote = false;
  PortOutcome outcome = PortOutcome::no_answer;
  std::string message;             // one line for people
  std::optional<std::string> fix;  // what to do about it, when that is known
  ResetStep reset = ResetStep::done;
  std::string reset_message;       // the tool's failure, or why it was skipped
  std::optional<std::string> identifier;

  ordered_json to_json() const;
};

// Why a port could not be opened, in words, with the fix on Linux where one is known: EACCES
// names the dialout group and a udev rule, EBUSY names the processes that hold the port when
// they can be found.
struct OpenFailureAdvice {
  std::string reason;
  std::optional<std::string> fix;
  bool specific = false;  // false: the reason is only the system's text for the code
};
OpenFailureAdvice advise_open_failure(const std::string& port, std::error_code code);
// The processes (other than this one) that have `device` open, as "name (pid N)"; empty when none
// can be seen (other users' processes are hidden without privileges; the portable build has no way).
std::vector<std::string> port_holders(const std::string& device);

class PortReport {
 public:
  void store(std::vector<PortReportEntry> entries);
  // {"discovered_at": local time text or null, "ports": [...]}
  ordered_json to_json() const;
  std::vector<PortReportEntry> entries() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> discovered_at_;
  std::vector<PortReportEntry> entries_;
};

}  // namespace korvane
