#include "platform/restrict_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/fs.h"
#include "support/temp_dir.h"

namespace pelkar {
namespace {

mode_t linkModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(RestrictDir, LeavesOwnerOnlyRightsOnTheWholeTree) {
  testing::TempDir tmp;
  std::string root = tmp.file("daten");
  std::filesystem::create_directories(root + "/a/b");
  writeFileAtomic(root + "/top", "x", 0644);
  writeFileAtomic(root + "/a/b/deep", "x", 0755);
  writeFileAtomic(tmp.file("outside"), "x", 0644);
  symlink(tmp.file("outside").c_str(), (root + "/link").c_str());
  for (const char* d : {"", "/a", "/a/b"}) chmod((root + d).c_str(), 0755);

  restrictDir(root);

  for (const char* d : {"", "/a", "/a/b"}) EXPECT_EQ(linkModeOf(root + d), 0700u) << d;
  EXPECT_EQ(linkModeOf(root + "/top"), 0600u);
  EXPECT_EQ(linkModeOf(root + "/a/b/deep"), 0600u);
  EXPECT_EQ(linkModeOf(tmp.file("outside")), 0644u) << "links are not followed";
}

TEST(RestrictDir, ReportsWhatItCannotDo) {
  testing::TempDir tmp;
  writeFileAtomic(tmp.file("file"), "x");
  for (const std::string& path : {tmp.file("missing"), tmp.file("file")}) {
    try {
      restrictDir(path);
      ADD_FAILURE() << path;
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find("Zugriffsrechte"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace pelkar
