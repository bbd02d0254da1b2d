// haldenreset for simulated boards: finds the probe by serial number among the entries of
// KORVANE_PORTS_FILE and sends the board's control socket a reset or a power change.
//   haldenreset -s SERIAL [-d DELAY] [-a assert|deassert]
// -d is the reset's length in milliseconds: the board is down at once and released after it; like a
// probe holding the reset line, the tool returns once the board has been released.
// assert holds the board in reset (powered off); deassert releases it.
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#if defined(_WIN32)
// Windows 10 and later offer Unix-domain stream sockets through Winsock.
#include <winsock2.h>
#include <afunix.h>
#else
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <nlohmann/json.hpp>

namespace {

constexpr const char* kUsage = "usage: haldenreset -s SERIAL [-d DELAY_MS] [-a assert|deassert]\n";

#if defined(_WIN32)
using Socket = SOCKET;
constexpr Socket kNoSocket = INVALID_SOCKET;
void close_socket(Socket s) { ::closesocket(s); }
int socket_error() { return ::WSAGetLastError(); }
std::string error_text(int code) { return std::system_category().message(code) + " (Winsock error " + std::to_string(code) + ")"; }
Socket open_unix_socket() {
  WSADATA data;
  if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return kNoSocket;
  return ::socket(AF_UNIX, SOCK_STREAM, 0);
}
int wait_readable(Socket s, int ms) {
  WSAPOLLFD p{s, POLLRDNORM, 0};
  return ::WSAPoll(&p, 1, ms);
}
constexpr int kSendFlags = 0;
#else
using Socket = int;
constexpr Socket kNoSocket = -1;
void close_socket(Socket s) { ::close(s); }
int socket_error() { return errno; }
std::string error_text(int code) { return std::strerror(code); }
Socket open_unix_socket() { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); }
int wait_readable(Socket s, int ms) {
  pollfd p{s, POLLIN, 0};
  return ::poll(&p, 1, ms);
}
constexpr int kSendFlags = MSG_NOSIGNAL;
#endif

int fail(const std::string& text, int code = 1) {
  std::cerr << "haldenreset: " << text << "\n";
  return code;
}

// The control socket of the board with that serial number, or the reason there is none.
std::optional<std::string> control_socket(const std::string& serial, std::string& why) {
  const char* file = std::getenv("KORVANE_PORTS_FILE");
  if (!file || !*file) {
    why = "no probe with serial number " + serial + " (KORVANE_PORTS_FILE is not set)";
    return std::nullopt;
  }
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  const auto doc = nlohmann::json::parse(text.str(), nullptr, false);
  if (!in || doc.is_discarded() || !doc.is_array()) {
    why = std::string("no probe with serial number ") + serial + " (ports file " + file + " is missing or malformed)";
    return std::nullopt;
  }
  for (const auto& e : doc) {
    if (!e.is_object()) continue;
    auto sn = e.find("serial_number");
    auto control = e.find("control");
    if (sn != e.end() && sn->is_string() && *sn == serial && control != e.end() && control->is_string())
      return control->get<std::string>();
  }
  why = "no probe with serial number " + serial;
  return std::nullopt;
}

// One command, one answer line; the simulator answers at once, so a short deadline suffices.
std::optional<std::string> ask(const std::string& socket_path, const std::string& command, std::string& why) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof addr.sun_path) {
    why = "control socket path too long: " + socket_path;
    return std::nullopt;
  }
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  const Socket fd = open_unix_socket();
  if (fd == kNoSocket || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    why = "cannot reach the board at " + socket_path + ": " + error_text(socket_error());
    if (fd != kNoSocket) close_socket(fd);
    return std::nullopt;
  }
  const std::string line = command + "\n";
  if (::send(fd, line.data(), static_cast<int>(line.size()), kSendFlags) != static_cast<int>(line.size())) {
    why = "cannot send to the board: " + error_text(socket_error());
    close_socket(fd);
    return std::nullopt;
  }
  std::string answer;
  while (answer.find('\n') == std::string::npos && wait_readable(fd, 3000) > 0) {
    char buf[512];
    const int n = static_cast<int>(::recv(fd, buf, sizeof buf, 0));
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  close_socket(fd);
  if (answer.find('\n') == std::string::npos) {
    why = "the board did not answer";
    return std::nullopt;
  }
  return answer.substr(0, answer.find('\n'));
}

}  // namespace

int main(int argc, char** argv) {
  std::string serial, delay, action;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if ((a == "-s" || a == "-d" || a == "-a") && i + 1 < argc) {
      (a == "-s" ? serial : a == "-d" ? delay : action) = argv[++i];
    } else if (a == "-h" || a == "--help") {
      std::cout << kUsage;
      return 0;
    } else {
      return fail("unexpected argument " + a + "\n" + kUsage, 2);
    }
  }
  if (serial.empty()) return fail(std::string("-s SERIAL is required\n") + kUsage, 2);
  if (!action.empty() && action != "assert" && action != "deassert")
    return fail("-a takes assert or deassert\n" + std::string(kUsage), 2);
  if (!delay.empty() && (delay.find_first_not_of("0123456789") != std::string::npos || delay.size() > 6))
    return fail("-d takes a delay in milliseconds (at most 999999)\n" + std::string(kUsage), 2);

  std::string why;
  auto socket = control_socket(serial, why);
  if (!socket) return fail(why);
  std::string command = action == "assert" ? "power off" : action == "deassert" ? "power on" : "reset";
  if (action.empty() && !delay.empty()) command += " " + delay;
  auto answer = ask(*socket, command, why);
  if (!answer) return fail(why);
  if (answer->rfind("ok", 0) != 0) return fail("board " + serial + ": " + *answer);
  if (action.empty() && !delay.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(delay)));
  return 0;
}
