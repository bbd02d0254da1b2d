#pragma once
#include <filesystem>
#include <optional>
#include <string_view>

namespace korvane::platform {

// The running executable's path; empty when the system cannot tell.
std::filesystem::path executable_path();

// Whether `file` is a regular file this user may run (on Windows, where every file may be run,
// a regular file).
bool is_executable(const std::filesystem::path& file);

// The first executable `name` in the folders of PATH (':' between folders, ';' on Windows, where
// a name without an extension is looked for with ".exe" too); an empty folder is the current one.
std::optional<std::filesystem::path> find_on_path(std::string_view name);

}  // namespace korvane::platform
