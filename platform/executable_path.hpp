#pragma once
#include <filesystem>

namespace korvane::platform {

// The running executable's path; empty when the system cannot tell.
std::filesystem::path executable_path();

}  // namespace korvane::platform
