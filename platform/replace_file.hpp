#pragma once
// Replacing a file's whole content so that a crash or a full disk leaves either the old or the
// new text under its name, never a part.
#include <filesystem>
#include <string_view>

namespace korvane::platform {

// Writes `text` to a new file beside `file`, flushes it to the disk and renames it over `file`
// (on POSIX systems mode 0644; on Windows with the folder's inherited access). Throws std::runtime_error naming the file and
// the cause; the temporary file is removed then and `file` keeps its old content.
void replace_file(const std::filesystem::path& file, std::string_view text);

}  // namespace korvane::platform
