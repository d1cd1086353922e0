/*
 * Fills a repository by hand with drive and configuration snapshots, exports it with mbExportRepo
 * into a temporary directory and compares what lands on disk: names, contents, modes, times and
 * the returned file count. ExportRepo carries the shared state. Its helpers store content first
 * and then a snapshot whose tree points at it, so everything a test exports must be saved before
 * it calls run. The second test looks at an export that stops halfway, where the count travels in
 * the exception instead.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/fs.h"
#include "base/json.h"
#include "m365backup/files/backup.h"
#include "m365backup/repository/repo.h"
#include "m365backup/service/export.h"
#include "m365backup/service/process.h"
#include "m365backup/service/registry.h"
#include "mb_service_fixture.h"
#include "support/scoped_tz.h"

namespace pelkar {
namespace {

using testing::localAt;
namespace fs = std::filesystem;

// Size, Chunks and Mod stay at their defaults, so a file made here has no stored content until a
// test or ExportRepo::file fills them in.
mbItem exItem(std::string id, std::string parent, std::string name, bool folder = false) {
  mbItem it;
  it.ID = std::move(id);
  it.Parent = std::move(parent);
  it.Name = std::move(name);
  it.Folder = folder;
  return it;
}

// Sorted because directory iteration has no fixed order; the trailing slash tells an empty
// directory from a file of the same name.
std::vector<std::string> listed(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    out.push_back(fs::relative(e.path(), dir).string() + (e.is_directory() ? "/" : ""));
  }
  std::sort(out.begin(), out.end());
  return out;
}

struct ExportRepo {
  testing::ServiceFixture f;
  const CancelCtx ctx;
  std::unique_ptr<mbRepo> repo;
  // Bound through f.svc during construction, so f has to stay declared above it.
  const mbRegistry& reg = f.svc->reg;

  ExportRepo() {
    f.addCustomer("4711");
    repo = f.svc->openRepo(ctx, *f.svc->tenant("4711"));
  }
  // The ID is not set here: SaveSnapshot fills it in, and the returned copy lets a test export
  // exactly this state.
  mbSnapshot save(const std::string& kind, const std::string& unit, const std::string& name,
                  const Time& at, std::string_view tree) {
    mbSnapshot s;
    s.Tree = repo->PutJSONText(ctx, tree);
    s.At = at;
    s.Kind = kind;
    s.Unit = unit;
    s.UnitName = name;
    repo->SaveSnapshot(ctx, s);
    return s;
  }
  // Puts a root in front so that items can name "root" as their parent. The unit is d1 on every
  // call, which makes a later snapshot the newer state of the same drive.
  mbSnapshot drive(const Time& at, std::vector<mbItem> items) {
    mbItem root = exItem("root", "", "root", true);
    root.Root = true;
    items.insert(items.begin(), root);
    std::string list;
    JsonWriter w(list);
    w.beginArray();
    for (const mbItem& it : items) mbWriteItem(w, it);
    w.endArray();
    return save("drive", "d1", "Laufwerk d1", at, list);
  }
  mbItem file(std::string id, std::string parent, std::string name, const std::string& content,
              std::string mod = "") {
    mbItem it = exItem(std::move(id), std::move(parent), std::move(name));
    it.Size = int64_t(content.size());
    it.Chunks = repo->mbPutChunked(ctx, content);
    it.Mod = std::move(mod);
    return it;
  }
  // With an empty stand the newest snapshot of a unit is exported; with a snapshot ID, that one.
  // The result counts files, not directories.
  int64_t run(const std::string& target, const std::string& stand = "") {
    return mbExportRepo(ctx, *repo, stand, target, reg);
  }
};

TEST(MbExport, NewestSnapshotsAsFiles) {
  // Set before the first localAt, because the directory names carry local time.
  testing::ScopedTZ tz("Europe/Berlin");
  const mode_t saved = ::umask(027);
  ExportRepo x;
  const mbSnapshot older =
      x.drive(localAt(2025, 3, 3, 2, 15), {x.file("f0", "root", "alt.txt", "früher")});
  // No chunks but a size of 10: this file is left out and not counted. leer.txt has no chunks
  // either, but its size is 0, so it is written as an empty file.
  mbItem unstored = exItem("f3", "root", "fehlt.bin");
  unstored.Size = 10;
  mbItem empty = exItem("f2", "root", "leer.txt");
  x.drive(localAt(2025, 3, 4, 3, 20),
          {exItem("o", "root", "Ordner", true),
           x.file("f1", "o", "a.txt", "hallo", "2024-05-01T10:00:00.5Z"), empty, unstored,
           exItem("up", "root", "..", true), x.file("f4", "up", "raus.txt", "nicht hier")});
  // The keys are stored as z, a; the export writes them sorted and indented.
  const std::string good = x.repo->PutBlobHint(x.ctx, R"({"z":1,"a":[1,2]})", false);
  const std::string bad = x.repo->PutBlobHint(x.ctx, "kein JSON", false);
  x.save("config", "tenant", "Mandantenkonfiguration", localAt(2025, 3, 4, 4, 0),
         toJson(Json::array({{{"key", "entra.groups"},
                              {"objects",
                               {{{"id", "a/b"}, {"name", "Team: Nord/ä"}, {"blob", good}},
                                {{"id", "2"}, {"name", "kaputt"}, {"blob", bad}}}}}})));

  const std::string out = x.f.dir.file("ziel/aus");
  // a.txt, leer.txt and the two configuration objects. The unreadable object counts too, as its
  // file holds null.
  EXPECT_EQ(x.run(out), 4);
  const std::string drive = out + "/2025-03-04_0320_Laufwerk_d1";
  const std::string config = out + "/2025-03-04_0400_Mandantenkonfiguration";
  // "Team: Nord/ä" with ID "a/b" becomes Team__Nord___a_b: colon, space, slash and ä turn into one
  // underscore each, one more joins name and ID, and the slash in the ID is replaced as well.
  // alt.txt is absent because a newer snapshot of d1 exists.
  EXPECT_EQ(listed(out),
            (std::vector<std::string>{
                "2025-03-04_0320_Laufwerk_d1/",
                "2025-03-04_0320_Laufwerk_d1/Ordner/",
                "2025-03-04_0320_Laufwerk_d1/Ordner/a.txt",
                "2025-03-04_0320_Laufwerk_d1/leer.txt",
                "2025-03-04_0400_Mandantenkonfiguration/",
                "2025-03-04_0400_Mandantenkonfiguration/entra.groups/",
                "2025-03-04_0400_Mandantenkonfiguration/entra.groups/Team__Nord___a_b.json",
                "2025-03-04_0400_Mandantenkonfiguration/entra.groups/kaputt_2.json",
            }));
  // The listing already covers the target; this looks one directory above it for the file whose
  // parent folder is called "..".
  EXPECT_FALSE(fs::exists(x.f.dir.file("ziel/raus.txt")));
  struct stat st {};
  ASSERT_EQ(::stat((drive + "/Ordner/a.txt").c_str(), &st), 0);
  // A mode of 0666 under the mask 027 gives 0640. Configuration objects are checked below for
  // 0600, which the mask alone would not produce from 0666.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, parseRFC3339("2024-05-01T10:00:00Z")->sec);
  EXPECT_EQ(st.st_mtim.tv_nsec, 500'000'000);
  EXPECT_EQ(st.st_atim.tv_sec, st.st_mtim.tv_sec);
  // Read after the times: reading moves the access time.
  EXPECT_EQ(readFile(drive + "/Ordner/a.txt"), "hallo");
  EXPECT_EQ(readFile(drive + "/leer.txt"), "");
  ASSERT_EQ(::stat((drive + "/Ordner").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string obj = config + "/entra.groups/Team__Nord___a_b.json";
  EXPECT_EQ(readFile(obj), "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"z\": 1\n}");
  ASSERT_EQ(::stat(obj.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(readFile(config + "/entra.groups/kaputt_2.json"), "null");

  const std::string only = x.f.dir.file("nur-alt");
  EXPECT_EQ(x.run(only, older.ID), 1);
  EXPECT_EQ(listed(only), (std::vector<std::string>{"2025-03-03_0215_Laufwerk_d1/",
                                                    "2025-03-03_0215_Laufwerk_d1/alt.txt"}));
  // An unknown snapshot ID exports nothing and raises no error.
  EXPECT_EQ(x.run(x.f.dir.file("keiner"), "gibtesnicht"), 0);
  ::umask(saved);
}

TEST(MbExport, AFailureCountsWhatWasWritten) {
  ExportRepo x;
  // Never stored, so reading this blob fails after the first object has been written.
  const std::string missing = std::string(64, 'a');
  x.save("config", "tenant", "Konfiguration", localAt(2025, 3, 4, 4, 0),
         toJson(Json::array(
             {{{"key", "k"},
               {"objects",
                {{{"id", "1"}, {"name", "da"}, {"blob", x.repo->PutBlobHint(x.ctx, "{}", false)}},
                 {{"id", "2"}, {"name", "weg"}, {"blob", missing}}}}}})));
  try {
    x.run(x.f.dir.file("aus"));
    ADD_FAILURE() << "kein Fehler";
  } catch (const mbExportError& e) {
    // The object "da" comes before "weg" in the tree and is already on disk when the export stops.
    EXPECT_EQ(e.files, 1);
    EXPECT_THAT(e.what(), ::testing::HasSubstr("fehlt im Index"));
  }
}

}  // namespace
}  // namespace pelkar
