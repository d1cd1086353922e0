#include "platform/executable.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "support/temp_dir.h"

namespace pelkar {
namespace {

// Set in a copy of this binary that this test starts: the copy deletes its own file, as an
// update in place does to a running server, and writes what it then finds to this file.
constexpr const char* kProbe = "PELKAR_TEST_EXE_PROBE";

TEST(Executable, PathAndNameSurviveTheFileBeingReplaced) {
  if (const char* out = std::getenv(kProbe)) {
    ::unlink(executablePath().c_str());
    std::ofstream(out) << executablePath() << '\n' << executableName() << '\n';
    return;
  }

  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  EXPECT_EQ(executablePath(), self);
  EXPECT_EQ(executableName(), baseName(self));

  testing::TempDir dir;
  const std::string copy = dir.file("pelkar-alt");
  std::filesystem::copy_file(self, copy);
  ::chmod(copy.c_str(), 0700);
  const std::string cmd = std::string(kProbe) + "='" + dir.file("out") + "' '" + copy +
                          "' --gtest_filter='Executable.*' >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  ASSERT_FALSE(std::filesystem::exists(copy)) << "the copy did not run as the probe";
  EXPECT_EQ(readFile(dir.file("out")), copy + "\npelkar-alt\n");
}

}  // namespace
}  // namespace pelkar
