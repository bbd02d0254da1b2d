#pragma once
// Build-time configuration shared by both programs, and where the running program lives.
#include <filesystem>
#include <string_view>

namespace korvane {

inline constexpr std::string_view APP_VERSION = "0.1.19";
inline constexpr std::string_view SERVER_IP = "127.0.0.1";
inline constexpr int SERVER_PORT = 7777;
inline constexpr bool INC_CAR_ACCESS = true;

// The folder that holds the running executable; its `logs` folder and the proxy program live there.
std::filesystem::path program_folder();

// Where the program writes its logs and state: the program folder when it may write there (a
// staged or unpacked tree), otherwise the user's state folder, $XDG_STATE_HOME/korvane or
// ~/.local/state/korvane (an installed package under /opt).
std::filesystem::path writable_folder();

}  // namespace korvane
