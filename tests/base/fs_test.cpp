#include "base/fs.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "base/error.h"
#include "support/temp_dir.h"

namespace pelkar {
namespace {

mode_t modeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(Fs, WriteFileAtomicReplacesWholeFile) {
  testing::TempDir dir;
  const std::string path = dir.file("daten.bin");
  writeFileAtomic(path, "erste Fassung, etwas länger");
  writeFileAtomic(path, std::string("zweite\0", 7));
  EXPECT_EQ(readFile(path), std::string("zweite\0", 7));
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_FALSE(realFS().exists(path + ".tmp"));

  // A stale temporary file from an interrupted write must not lend its mode.
  {
    auto stale = realFS().create(path + ".tmp", 0644);
    stale->append("Rest");
  }
  ::chmod((path + ".tmp").c_str(), 0644);
  writeFileAtomic(path, "dritte");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(readFile(path), "dritte");
}

// Fails one chosen step of a write, as a full disk or a crash would.
class FailingFS : public FileSystem {
 public:
  enum Step { kAppend, kSync, kRename, kNone };
  explicit FailingFS(Step fail) : fail_(fail) {}

  std::string readFile(const std::string& p) override { return realFS().readFile(p); }
  bool exists(const std::string& p) override { return realFS().exists(p); }
  std::unique_ptr<WritableFile> create(const std::string& p, mode_t mode) override {
    struct File : WritableFile {
      std::unique_ptr<WritableFile> real;
      Step fail;
      void append(std::string_view d) override {
        real->append(d.substr(0, d.size() / 2));
        if (fail == kAppend) throw Error("Schreiben: kein Platz");
        real->append(d.substr(d.size() / 2));
      }
      void sync() override {
        if (fail == kSync) throw Error("Speichern fehlgeschlagen");
        real->sync();
      }
      void close() override { real->close(); }
    };
    auto f = std::make_unique<File>();
    f->real = realFS().create(p, mode);
    f->fail = fail_;
    return f;
  }
  void rename(const std::string& from, const std::string& to) override {
    if (fail_ == kRename) throw Error("Umbenennen fehlgeschlagen");
    realFS().rename(from, to);
  }
  void remove(const std::string& p) override { realFS().remove(p); }
  void createDirs(const std::string& p, mode_t mode) override { realFS().createDirs(p, mode); }
  void syncDir(const std::string& d) override { realFS().syncDir(d); }

 private:
  Step fail_;
};

TEST(Fs, FailedWriteKeepsPreviousFile) {
  testing::TempDir dir;
  const std::string path = dir.file("store.db");
  for (auto step : {FailingFS::kAppend, FailingFS::kSync, FailingFS::kRename}) {
    SCOPED_TRACE(step);
    writeFileAtomic(path, "gut");
    FailingFS fs(step);
    EXPECT_THROW(writeFileAtomic(fs, path, "neu und länger"), Error);
    EXPECT_EQ(readFile(path), "gut");
  }
}

TEST(Fs, ErrorsCarryPathAndCode) {
  testing::TempDir dir;
  const std::string missing = dir.file("fehlt/datei");
  try {
    readFile(missing);
    ADD_FAILURE() << "read";
  } catch (const Error& e) {
    EXPECT_TRUE(e.notFound());
    EXPECT_NE(std::string(e.what()).find(missing), std::string::npos) << e.what();
  }
  try {
    realFS().create(missing, 0600);
    ADD_FAILURE() << "created";
  } catch (const Error& e) {
    EXPECT_TRUE(e.notFound());
  }
  writeFileAtomic(dir.file("datei"), "x");
  try {
    realFS().createDirs(dir.file("datei/unter"), 0700);
    ADD_FAILURE() << "created below a file";
  } catch (const Error& e) {
    EXPECT_FALSE(e.notFound());
    EXPECT_EQ(e.code(), std::errc::not_a_directory);
  }
  EXPECT_NO_THROW(realFS().remove(dir.file("gibt es nicht")));
}

TEST(Fs, CreateDirsNested) {
  testing::TempDir dir;
  const std::string deep = dir.file("a/b/c");
  realFS().createDirs(deep, 0700);
  realFS().createDirs(deep, 0700);  // existing folders are fine
  EXPECT_EQ(modeOf(deep), 0700u);
  EXPECT_EQ(modeOf(dir.file("a")), 0700u);
  realFS().syncDir(deep);
}

TEST(Fs, WipeFile) {
  testing::TempDir dir;
  const std::string file = dir.file("geheim");
  writeFileAtomic(file, std::string(200000, 's'));
  wipeFile(file);
  EXPECT_FALSE(realFS().exists(file));

  realFS().createDirs(dir.file("ordner"), 0700);
  wipeFile(dir.file("ordner"));
  EXPECT_TRUE(realFS().exists(dir.file("ordner")));
  wipeFile(dir.file("fehlt"));  // nothing to do, nothing thrown
}

TEST(Fs, PathHelpers) {
  struct Case {
    const char* path;
    const char* base;
    const char* dir;
    const char* clean;
  } cases[] = {
      {"", ".", ".", "."},
      {"datei", "datei", ".", "datei"},
      {"/", "/", "/", "/"},
      {"/a", "a", "/", "/a"},
      {"/a/b.txt", "b.txt", "/a", "/a/b.txt"},
      {"a/b/", "b", "a/b", "a/b"},
      {"a//b", "b", "a", "a/b"},
      {"./a/../b/./c", "c", "b", "b/c"},
      {"/../a", "a", "/", "/a"},
      {"../../a", "a", "../..", "../../a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(baseName(c.path), c.base);
    EXPECT_EQ(dirName(c.path), c.dir);
    EXPECT_EQ(cleanPath(c.path), c.clean);
  }
  EXPECT_EQ(joinPath("/var/lib", "pelkar"), "/var/lib/pelkar");
  EXPECT_EQ(joinPath("a/", "/b"), "a/b");
  EXPECT_EQ(joinPath("", "b"), "b");
  EXPECT_EQ(joinPath("a", ""), "a");
  EXPECT_EQ(joinPath("", ""), "");
  EXPECT_EQ(joinPath("a/b", "../c"), "a/c");
}

}  // namespace
}  // namespace pelkar
