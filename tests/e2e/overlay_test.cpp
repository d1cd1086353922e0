// A handed-out copy of the built program: the block behind its last byte leaves the ordinary
// command words alone, and a damaged block makes it the plain program.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/executable.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"

namespace pelkar::testing {
namespace {

// A copy of the built program named "pelkar" in `folder`, with `tail` appended.
std::string handOut(const TempDir& dir, const std::string& folder, const std::string& tail) {
  std::filesystem::create_directory(dir.file(folder));
  const std::string path = dir.file(folder + "/pelkar");
  std::filesystem::copy_file(std::getenv("PELKAR_BIN"), path);
  std::ofstream(path, std::ios::binary | std::ios::app) << tail;
  ::chmod(path.c_str(), 0700);
  return path;
}

TEST(HandOut, CopiesWithABlockKeepTheCommandWords) {
  TempDir dir;
  const std::string plain = std::getenv("PELKAR_BIN");
  std::string block = overlay(R"({"mode":"hilfe","server":"http://10.8.0.1:8080"})");
  const std::string configured = handOut(dir, "gut", block);
  block.back() = '2';
  const std::string damaged = handOut(dir, "kaputt", block);

  EXPECT_EQ(readOverlayFrom(configured).at("mode"), "hilfe");
  const ToolResult version = runTool("'" + configured + "' version", false);
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "Pelkar 2.3.0 linux/amd64\n");

  EXPECT_TRUE(readOverlayFrom(damaged).empty());
  for (const char* words : {"version", "gibt-es-nicht", "help"}) {
    const ToolResult want = runTool("'" + plain + "' " + words + " 2>&1");
    const ToolResult got = runTool("'" + damaged + "' " + words + " 2>&1");
    EXPECT_EQ(got.status, want.status) << words;
    EXPECT_EQ(got.out, want.out) << words;
  }
}

}  // namespace
}  // namespace pelkar::testing
