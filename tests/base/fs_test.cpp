/*
 * Checks the file layer: whole-file writes, create-once, copying, wiping, opening by kind and path
 * handling. Writers put the contents in a temporary file and rename it, and take a FileSystem so
 * that FaultFS can replace the real one, fail a chosen step or simulate a crash. The result is
 * then read from the disk itself, by contents, mode and the names left in the folder. The crash
 * model has a test of its own, because the durability test relies on it.
 */
#include "base/fs.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/file_copy.h"
#include "base/file_stream.h"
#include "support/fault_fs.h"
#include "support/temp_dir.h"

namespace pelkar {
namespace {

// Gives 0 for a path that can't be examined. The mask drops the file type and keeps the
// permission, setuid, setgid and sticky bits.
mode_t modeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Sorted because directory_iterator has no fixed order. It lists every entry, so a temporary file
// left behind makes a comparison fail.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Fs, WriteFileAtomicReplacesWholeFile) {
  testing::TempDir dir;
  const std::string path = dir.file("daten.bin");
  // The pieces are joined in order. With a temporary name of its own the write must still leave
  // just the target behind.
  writeFileAtomic(realFS(), path, {"in ", "Teilen"},
                  WriteOptions{.mode = 0640, .temp = dir.file("eigener-name")});
  EXPECT_EQ(readFile(path), "in Teilen");
  EXPECT_EQ(modeOf(path), 0640u);
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"daten.bin"});
  // Without options the mode is 0600, even though the file being replaced had 0640: the old mode
  // is not inherited.
  writeFileAtomic(path, "erste Fassung, etwas länger");
  // Six letters and a zero byte make 7. The contents are shorter than before and hold a zero, so a
  // leftover tail or a cut at the zero would show.
  writeFileAtomic(path, std::string("zweite\0", 7));
  EXPECT_EQ(readFile(path), std::string("zweite\0", 7));
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_FALSE(realFS().exists(path + ".tmp"));

  // A stale temporary file from an interrupted write must not lend its mode.
  {
    // The umask can narrow the mode given here, so the chmod after the block sets 0644 for
    // certain. The block closes the handle first.
    auto stale = realFS().create(path + ".tmp", 0644);
    stale->append("Rest");
  }
  ::chmod((path + ".tmp").c_str(), 0644);
  writeFileAtomic(path, "dritte");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(readFile(path), "dritte");
}

// Both ways a file is written whole, failing at every step in turn and then crashing or
// not: the file is the old one or the new one, never anything in between, and once a call
// returned, the new one survives a crash.
TEST(Fs, AtomicWritesSurviveAFailureOrACrashAtEveryStep) {
  // One way of writing, run against a file with the contents in before, or against no file at all.
  // Each must end with the same new contents, so the checks below serve them all.
  struct Writer {
    const char* what;
    const char* before;  // nullptr: no file yet
    std::function<void(FileSystem&, const std::string&)> write;
  } writers[] = {
      {"writeFileAtomic", "gut",
       [](FileSystem& fs, const std::string& p) { writeFileAtomic(fs, p, "neu und länger"); }},
      {"writeFileAtomic, folder synced first", "gut",
       [](FileSystem& fs, const std::string& p) {
         writeFileAtomic(fs, p, {"neu ", "und länger"},
                         WriteOptions{.mode = 0600, .syncDirBeforeRename = true});
       }},
      {"writeFileAtomicWith, in pieces", "gut",
       [](FileSystem& fs, const std::string& p) {
         writeFileAtomicWith(fs, p, [](WritableFile& f) {
           f.append("neu ");
           f.append("und länger");
         });
       }},
      {"createFileOnce", nullptr,
       [](FileSystem& fs, const std::string& p) {
         EXPECT_TRUE(createFileOnce(fs, p, "neu und länger"));
       }},
  };
  for (const Writer& w : writers) {
    for (bool crash : {false, true}) {
      // The number of steps is not known here, so n grows until the write gets through without
      // reaching step n. With five steps, n = 1 to 5 would fail and n = 6 would run clean and end
      // the loop. Each round starts in a new folder.
      for (int n = 1;; ++n) {
        SCOPED_TRACE(std::string(w.what) + (crash ? ", crash before step " : ", failing step ") +
                     std::to_string(n));
        testing::TempDir dir;
        const std::string path = dir.file("datei");
        // Written without the FaultFS, so that the old file is in place before any step is
        // counted.
        if (w.before) writeFileAtomic(path, w.before);
        testing::FaultFS fs;
        fs.failAt(n);
        try {
          // The exception itself is not judged; what counts is the file found afterwards.
          w.write(fs, path);
        } catch (const Error&) {
        }
        // True when the write got as far as the failing step.
        const bool failed = fs.count() >= n;
        if (crash) fs.crash();

        // "(fehlt)" stands for a missing file, which is a valid old state when there was none
        // before.
        std::string now = realFS().exists(path) ? readFile(path) : "(fehlt)";
        EXPECT_TRUE(now == "neu und länger" || now == (w.before ? w.before : "(fehlt)")) << now;
        if (!failed) {
          EXPECT_EQ(now, "neu und länger");
        }
        // A failure without a crash cleans up after itself; so does a first write.
        if (!w.before || !crash) {
          for (const std::string& name : namesIn(dir.path())) EXPECT_EQ(name, "datei");
        }
        if (!failed) break;
      }
    }
  }
}

TEST(Fs, WriteFileAtomicWithKeepsTheOldFileWhenTheContentsFail) {
  testing::TempDir dir;
  const std::string path = dir.file("datei");
  writeFileAtomic(path, "gut");
  EXPECT_THROW(writeFileAtomicWith(realFS(), path,
                                   [](WritableFile& f) {
                                     // The failure comes after some data was written, so the
                                     // temporary file exists and has to be removed, while the
                                     // caller's exception still gets through.
                                     f.append("halb");
                                     throw Error("Quelle versiegt");
                                   }),
               Error);
  EXPECT_EQ(readFile(path), "gut");
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"datei"});
}

// What RegularFile makes of each kind of path, and that no open blocks: a FIFO without a
// writer would hang a blocking open for ever.
TEST(Fs, RegularFileJudgesTheOpenedFileBeforeReading) {
  testing::TempDir dir;
  writeFileAtomic(dir.file("datei"), "Inhalt");
  std::filesystem::create_directory(dir.file("ordner"));
  std::filesystem::create_symlink(dir.file("datei"), dir.file("verweis"));
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sockPath = dir.file("sock");
  // sun_path is a small fixed array. The strict comparison leaves room for the closing zero, which
  // the zeroed addr already holds.
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  std::copy(sockPath.begin(), sockPath.end(), addr.sun_path);
  // bind creates the socket's entry in the folder, and the entry stays when the socket is closed.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  using K = RegularFile::Kind;
  // Links are followed, so one to a regular file counts as regular. A path below a plain file
  // counts as missing, not as an error. what() names the type for other kinds and is empty for the
  // rest.
  const struct {
    std::string path;
    K kind;
    std::string_view what;
  } cases[] = {
      {dir.file("datei"), K::regular, ""},    {dir.file("verweis"), K::regular, ""},
      {dir.file("ordner"), K::directory, ""}, {dir.file("fehlt"), K::missing, ""},
      {dir.file("datei/x"), K::missing, ""},  {dir.file("fifo"), K::other, "FIFO"},
      {sockPath, K::other, "Socket"},         {"/dev/zero", K::other, "Gerät"},
  };
  for (const auto& c : cases) {
    const RegularFile f = RegularFile::open(c.path);
    EXPECT_EQ(f.kind(), c.kind) << c.path;
    EXPECT_EQ(f.what(), c.what) << c.path;
  }
  ::close(sock);

  // What is read is the file that was judged, even when the path changes hands meanwhile.
  RegularFile f = RegularFile::open(dir.file("datei"));
  EXPECT_EQ(f.size(), 6);
  // The rename puts a new file under the path, while f still holds the old one open.
  writeFileAtomic(dir.file("datei"), "ein anderer Inhalt");
  // Reads ask for at most 4 bytes, so the 6 bytes of "Inhalt" need more than one, and the loop
  // ends at the 0 that marks the end.
  char buf[64];
  std::string got;
  while (size_t n = f.read(buf, 4)) got.append(buf, n);
  EXPECT_EQ(got, "Inhalt");
  // Opening a missing path does not throw, since kind() reports it; reading from it does.
  RegularFile none = RegularFile::open(dir.file("fehlt"));
  EXPECT_THROW(none.read(buf, sizeof buf), Error);
}

TEST(Fs, CreateFileOnceNeverReplaces) {
  testing::TempDir dir;
  const std::string path = dir.file("schluessel");
  EXPECT_TRUE(createFileOnce(realFS(), path, "erster", 0600));
  // An existing file is an ordinary outcome, told by false and not by an exception, and neither
  // its contents nor the folder change.
  EXPECT_FALSE(createFileOnce(realFS(), path, "zweiter", 0600));
  EXPECT_EQ(readFile(path), "erster");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"schluessel"});

  writeFileAtomic(dir.file("von"), "a");
  // The same rule one level down: a taken target gives false and the source keeps its name.
  EXPECT_FALSE(realFS().renameNoReplace(dir.file("von"), path));
  EXPECT_EQ(readFile(dir.file("von")), "a") << "left in place";
  EXPECT_TRUE(realFS().renameNoReplace(dir.file("von"), dir.file("nach")));
  EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"nach", "schluessel"}));
}

// The crash model itself: a crash test is only worth as much as what the crash takes away.
TEST(FaultFS, ACrashKeepsOnlyWhatWasMadeDurable) {
  // Contents and names become durable separately: sync() on a file keeps its data, syncDir() keeps
  // the folder's entries. Each case leaves out or reorders one of them.
  struct Case {
    const char* what;
    std::function<void(FileSystem&, const std::string&)> steps;  // in a folder with "alt"
    std::vector<std::string> after;  // "name=content" of every file after the crash
  } cases[] = {
      {"synced file, folder not synced",
       [](FileSystem& fs, const std::string& d) {
         // The data was synced, but the name was not, so the file is gone altogether.
         auto f = fs.create(d + "/neu", 0600);
         f->append("x");
         f->sync();
       },
       {"alt=alt"}},
      {"folder synced, file not",
       [](FileSystem& fs, const std::string& d) {
         // The reverse: the name survives and the file behind it is empty.
         auto f = fs.create(d + "/neu", 0600);
         f->append("x");
         f->close();
         fs.syncDir(d);
       },
       {"alt=alt", "neu="}},
      {"data after the last sync",
       [](FileSystem& fs, const std::string& d) {
         auto f = fs.create(d + "/neu", 0600);
         // A sync covers what was written before it, so the later piece is lost although the
         // folder is synced afterwards.
         f->append("fest");
         f->sync();
         f->append(" und flüchtig");
         fs.syncDir(d);
       },
       {"alt=alt", "neu=fest"}},
      {"rename over an old file, folder not synced",
       [](FileSystem& fs, const std::string& d) {
         // The old name comes back with its old contents, and "neu" is missing too, as neither
         // change to the folder was synced.
         auto f = fs.create(d + "/neu", 0600);
         f->append("x");
         f->sync();
         fs.rename(d + "/neu", d + "/alt");
       },
       {"alt=alt"}},
      {"rename, folder synced",
       [](FileSystem& fs, const std::string& d) {
         auto f = fs.create(d + "/neu", 0600);
         f->append("x");
         f->sync();
         fs.rename(d + "/neu", d + "/alt");
         fs.syncDir(d);
       },
       {"alt=x"}},
      {"emptied in place, not synced",
       [](FileSystem& fs, const std::string& d) {
         // create empties an existing file. Syncing the folder doesn't make that change to the
         // contents durable, so the old text returns.
         fs.create(d + "/alt", 0600)->append("y");
         fs.syncDir(d);
       },
       {"alt=alt"}},
      {"removed, folder not synced",
       [](FileSystem& fs, const std::string& d) { fs.remove(d + "/alt"); },
       {"alt=alt"}},
      {"removed, folder synced",
       [](FileSystem& fs, const std::string& d) {
         fs.remove(d + "/alt");
         fs.syncDir(d);
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    // Written before the FaultFS exists and without it, so this file counts as durable from the
    // start.
    writeFileAtomic(dir.file("alt"), "alt");
    testing::FaultFS fs;
    // The handles live inside the steps and are closed when these return, before the crash.
    c.steps(fs, dir.path());
    fs.crash();
    std::vector<std::string> after;
    for (const std::string& name : namesIn(dir.path()))
      after.push_back(name + "=" + readFile(dir.file(name)));
    EXPECT_EQ(after, c.after);
  }
}

TEST(Fs, ErrorsCarryPathAndCode) {
  testing::TempDir dir;
  const std::string missing = dir.file("fehlt/datei");
  try {
    readFile(missing);
    // Reached only if nothing was thrown; without it a missing exception would pass unnoticed.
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
    // A file in the middle of the path is a different error from a missing folder, so notFound()
    // must stay false.
    realFS().createDirs(dir.file("datei/unter"), 0700);
    ADD_FAILURE() << "created below a file";
  } catch (const Error& e) {
    EXPECT_FALSE(e.notFound());
    EXPECT_EQ(e.code(), std::errc::not_a_directory);
  }
  // Removing what isn't there is no error, so cleanup code need not check first.
  EXPECT_NO_THROW(realFS().remove(dir.file("gibt es nicht")));
}

TEST(Fs, CreateDirsNested) {
  testing::TempDir dir;
  const std::string deep = dir.file("a/b/c");
  realFS().createDirs(deep, 0700);
  realFS().createDirs(deep, 0700);  // existing folders are fine
  // The mode applies to every folder created on the way, not just the last.
  EXPECT_EQ(modeOf(deep), 0700u);
  EXPECT_EQ(modeOf(dir.file("a")), 0700u);
  realFS().syncDir(deep);
}

TEST(Fs, CopyFileGivesExactlyTheModeAskedForWhateverTheUmask) {
  testing::TempDir dir;
  const std::string src = dir.file("src");
  writeFileAtomic(src, std::string(200000, 'x'), 0600);
  // Under this umask a file created with 0755 would end up as 0755 & ~077 = 0700, so the expected
  // 0755 needs the mode set explicitly. The umask belongs to the whole process and is put back
  // before the checks.
  const mode_t old = ::umask(077);
  // Nothing has created the folder "prog", so copyFile has to.
  copyFile(src, dir.file("prog/pelkar"), 0755, 0755);
  // A stale temporary file of a wider mode is narrowed, not kept.
  writeFileAtomic(dir.file("prog/data.tmp"), "alt", 0666);
  // Without a mode the copy gets 0600.
  copyFile(src, dir.file("prog/data"));
  ::umask(old);
  EXPECT_EQ(modeOf(dir.file("prog/pelkar")), 0755u);
  EXPECT_EQ(modeOf(dir.file("prog/data")), 0600u);
  EXPECT_EQ(readFile(dir.file("prog/pelkar")), std::string(200000, 'x'));
  EXPECT_EQ(readFile(dir.file("prog/data")), std::string(200000, 'x'));
  EXPECT_THROW(copyFile(dir.file("missing"), dir.file("x")), Error);
}

TEST(Fs, WipeFile) {
  testing::TempDir dir;
  const std::string file = dir.file("geheim");
  writeFileAtomic(file, std::string(200000, 's'));
  // The second name shares the same data. Once wipeFile has removed the first, the contents can
  // still be read here and must be zeros of the old length.
  std::filesystem::create_hard_link(file, dir.file("zweiter-name"));
  wipeFile(file);
  EXPECT_FALSE(realFS().exists(file));
  EXPECT_EQ(readFile(dir.file("zweiter-name")), std::string(200000, '\0')) << "overwritten";

  // A link is neither removed nor followed, so its target keeps its contents; a folder is left
  // alone too.
  writeFileAtomic(dir.file("ziel"), "bleibt");
  std::filesystem::create_symlink(dir.file("ziel"), dir.file("verweis"));
  wipeFile(dir.file("verweis"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir.file("verweis")));
  EXPECT_EQ(readFile(dir.file("ziel")), "bleibt");

  realFS().createDirs(dir.file("ordner"), 0700);
  wipeFile(dir.file("ordner"));
  EXPECT_TRUE(realFS().exists(dir.file("ordner")));
  wipeFile(dir.file("fehlt"));  // nothing to do, nothing thrown
}

TEST(Fs, PathHelpers) {
  // baseName ignores a trailing slash, but dirName cuts at the last one, so "a/b/" gives "b" and
  // "a/b". dirName also cleans its result: "./a/../b/./c" gives "b". A ".." above the root is
  // dropped, while leading ones in a relative path stay.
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
  // The joined path is cleaned, so "a/b" with "../c" gives "a/c", and a slash at the start of the
  // second part doesn't make it absolute. Empty parts are skipped; two of them give "", where
  // cleanPath gives ".".
  EXPECT_EQ(joinPath("/var/lib", "pelkar"), "/var/lib/pelkar");
  EXPECT_EQ(joinPath("a/", "/b"), "a/b");
  EXPECT_EQ(joinPath("", "b"), "b");
  EXPECT_EQ(joinPath("a", ""), "a");
  EXPECT_EQ(joinPath("", ""), "");
  EXPECT_EQ(joinPath("a/b", "../c"), "a/c");
}

}  // namespace
}  // namespace pelkar
