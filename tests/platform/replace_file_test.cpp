// Replacing a file's whole content: the new text lands whole, nothing else is left in the folder,
// and a file that cannot be written keeps its old text and names the cause.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/replace_file.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
using korvane::platform::replace_file;

namespace {

std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

size_t entries(const fs::path& folder) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++n;
  return n;
}

}  // namespace

TEST(ReplaceFile, TheNewTextLandsWholeAndNoTemporaryFileStays) {
  korvane::test::TempDir dir;
  const fs::path file = dir.path / "last_configuration.json";
  const std::string texts[] = {"[\n    1\n]", "", std::string(3 * 1024 * 1024, 'x') + std::string("\r\n\0end", 6), "[]"};
  for (const auto& text : texts) {
    replace_file(file, text);
    EXPECT_EQ(read(file), text) << text.size() << " bytes";
    EXPECT_EQ(entries(dir.path), 1u) << "only the file itself";
  }
}

TEST(ReplaceFile, AFolderThatIsNotThereIsAClearErrorAndLeavesNothing) {
  korvane::test::TempDir dir;
  const fs::path file = dir.path / "missing" / "last_configuration.json";
  try {
    replace_file(file, "[]");
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("cannot create a file in " + file.parent_path().string()), std::string::npos) << e.what();
  }
  EXPECT_EQ(entries(dir.path), 0u);
}

TEST(ReplaceFile, AFolderInTheFilesPlaceKeepsItsContentAndNamesTheFile) {
  korvane::test::TempDir dir;
  const fs::path file = dir.path / "taken";
  fs::create_directory(file);
  std::ofstream(file / "inside") << "kept";
  try {
    replace_file(file, "[]");
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("cannot replace " + file.string()), std::string::npos) << e.what();
  }
  EXPECT_EQ(read(file / "inside"), "kept");
  EXPECT_EQ(entries(dir.path), 1u) << "the temporary file was removed";
}
