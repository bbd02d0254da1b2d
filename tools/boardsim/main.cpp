// korvane_boardsim: simulated boards on pseudo-terminals sharing one virtual radio.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <pthread.h>

#include "common/logging.hpp"
#include "tools/boardsim/board_config.hpp"
#include "tools/boardsim/control_server.hpp"
#include "tools/boardsim/ports_file.hpp"
#include "tools/boardsim/radio.hpp"
#include "tools/boardsim/replay.hpp"
#include "tools/boardsim/sim_board.hpp"

namespace {

constexpr const char* kUsage =
    "usage: korvane_boardsim (--boards PRESET[,PRESET...] | --scenario FILE | --replay FILE.pcapng [--board PORT])\n"
    "                        [--ports-file PATH] [--verbose]\n"
    "  presets: key, car, candidate, monitor, coordinator, passive\n"
    "  --replay plays a board of a korvane capture: its frames with their recorded timing, each\n"
    "  captured host request answered as it was; --board names the board when the capture holds several.\n"
    "  Prints \"board NAME: PTY\" per board and \"ports file: PATH\", then runs until interrupted.\n";

// The replayed board: identity and probe serial from the capture's description of it.
boardsim::BoardConfig replay_config(const boardsim::CapturedBoard& captured) {
  boardsim::BoardConfig c;
  c.name = "replay";
  c.identifier = captured.identifier.value_or("66:55:44:33:22:11");
  c.id_address = c.identifier;
  c.serial_number = captured.serial_number.value_or("REPLAY00001");
  return c;
}

int usage_error(const std::string& what) {
  std::cerr << "korvane_boardsim: " << what << "\n" << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string presets, scenario, ports_file, replay_file, replay_port;
  bool verbose = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    if (a == "--boards") {
      if (!value(presets)) return usage_error("--boards needs a list of presets");
    } else if (a == "--scenario") {
      if (!value(scenario)) return usage_error("--scenario needs a file");
    } else if (a == "--replay") {
      if (!value(replay_file)) return usage_error("--replay needs a capture file");
    } else if (a == "--board") {
      if (!value(replay_port)) return usage_error("--board needs a port name");
    } else if (a == "--ports-file") {
      if (!value(ports_file)) return usage_error("--ports-file needs a path");
    } else if (a == "--verbose") {
      verbose = true;
    } else if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return 0;
    } else {
      return usage_error("unknown argument " + a);
    }
  }
  if (int(!presets.empty()) + int(!scenario.empty()) + int(!replay_file.empty()) != 1)
    return usage_error("give either --boards or --scenario, or --replay");
  if (!replay_port.empty() && replay_file.empty()) return usage_error("--board goes with --replay");
  korvane::log::add_stderr_sink(verbose ? spdlog::level::debug : spdlog::level::warn);

  std::vector<boardsim::BoardConfig> configs;
  std::optional<boardsim::CapturedBoard> captured;
  try {
    if (!replay_file.empty()) {
      std::ifstream in(replay_file, std::ios::binary);
      if (!in) throw boardsim::ConfigError("cannot read " + replay_file);
      const tesk::Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      captured = boardsim::captured_board(tesk::pcapng::read(bytes), replay_port);
      configs.push_back(replay_config(*captured));
    } else {
      configs = presets.empty() ? boardsim::boards_from_scenario(scenario) : boardsim::boards_from_presets(presets);
    }
  } catch (const boardsim::ConfigError& e) {
    std::cerr << "korvane_boardsim: " << e.what() << "\n";
    return 2;
  } catch (const tesk::pcapng::FormatError& e) {
    std::cerr << "korvane_boardsim: " << replay_file << ": " << e.what() << "\n";
    return 2;
  }

  // Only the main thread takes the stop signals; every thread started later inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  const std::filesystem::path ports_path = ports_file.empty() ? boardsim::default_ports_file() : std::filesystem::path(ports_file);
  boardsim::VirtualRadio radio;
  std::vector<std::unique_ptr<boardsim::SimBoard>> boards;
  boardsim::ControlServer control;
  std::vector<boardsim::PortsEntry> entries;
  // A board plugged in again has a new pseudo-terminal; boards run on their own threads.
  std::mutex entries_mutex;
  try {
    boardsim::prepare_folder(ports_path);
    for (auto& c : configs) {
      auto board = std::make_unique<boardsim::SimBoard>(c, radio);
      board->open();
      if (captured) board->set_replay(std::make_unique<boardsim::Replay>(*board, std::move(captured->packets)));
      const auto socket = ports_path.parent_path() / (ports_path.stem().string() + "." + c.name + ".sock");
      control.add(*board, socket);
      entries.push_back({board->pty_path(), c.serial_number, socket.string(), c.name});
      boards.push_back(std::move(board));
    }
    boardsim::write_ports_file(ports_path, entries);
    for (size_t i = 0; i < boards.size(); ++i)
      boards[i]->set_on_plugged([&entries, &entries_mutex, &ports_path, i](const std::string& pty) {
        std::lock_guard lock(entries_mutex);
        entries[i].device = pty;
        try {
          boardsim::write_ports_file(ports_path, entries);
        } catch (const std::exception& e) {
          korvane::log::root()->error("cannot rewrite the ports file: {}", e.what());
        }
      });
  } catch (const std::exception& e) {
    std::cerr << "korvane_boardsim: " << e.what() << "\n";
    return 1;
  }
  for (auto& b : boards) b->start();
  control.start();

  for (const auto& b : boards) std::printf("board %s: %s\n", b->name().c_str(), b->pty_path().c_str());
  std::printf("ports file: %s\n", ports_path.c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop_signals, &sig);

  control.close();
  for (auto& b : boards) b->stop();
  for (auto& b : boards) b->join();
  boards.clear();
  std::error_code ignored;
  std::filesystem::remove(ports_path, ignored);
  return 0;
}
