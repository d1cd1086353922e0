// The data directory as the store leaves it on disk: files, rights, backups, recovery.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "base/compress.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/timeutil.h"
#include "platform/executable.h"
#include "store/crypt.h"
#include "store/store.h"
#include "store_test_util.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"

namespace pelkar {
namespace {

using storetest::dataDir;
using storetest::failure;
namespace fsys = std::filesystem;

// The text of a failed decryption. It is expected in the warning logged when the backup is opened
// instead, and in the error thrown when neither file can be read.
constexpr const char* kBrokenFile =
    "Entschlüsselung fehlgeschlagen (falscher Schlüssel oder Daten verändert)";

// The mask keeps the permission bits along with setuid, setgid and sticky and drops the file type,
// so a directory compares as 0700. `st` starts zeroed: after a failed stat, which is reported as a
// test failure, the result is 0.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

void addTicket(Store& s, const std::string& id, const std::string& title) {
  s.Write([&](Tx& tx) {
    Obj o;
    o.ID = id;
    o.Class = "Incident";
    o.P["title"] = title;
    tx.Add(std::move(o));
  });
}

// Copies the title to a string inside the read, because the object belongs to the store and must
// not be used once the read has ended. An unknown id gives `(fehlt)`, which differs from an object
// with an empty title.
std::string titleOf(Store& s, const std::string& id) {
  return s.Read([&](const Tx& tx) {
    const Obj* o = tx.Get(id);
    return o ? o->S("title") : std::string("(fehlt)");
  });
}

// Runs the outside decryption script; returns its standard output.
std::string runPython(const std::string& script, const std::string& args) {
  std::string cmd = "/usr/bin/python3 " + script + " " + args;
  return testing::runTool(cmd).out;
}

// Takes the file apart by its layout alone: 8 bytes of magic, 12 of nonce, then the AES-GCM text
// with its tag, bound to the magic and `pelkar-db`. The content is unzipped and parsed as pairs,
// which keeps the key order that a plain dict comparison would ignore. The first line printed
// holds the top keys and whether the text has no needless blanks; then come the keys of sessions,
// lists and items, with one `>` more for each level of children.
constexpr const char* kDecryptScript = R"(
import gzip, json, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
key, path = bytes.fromhex(sys.argv[1]), sys.argv[2]
data = open(path, 'rb').read()
magic = b'PLKENC1\n'
assert data[:8] == magic, 'magic'
plain = gzip.decompress(AESGCM(key).decrypt(data[8:20], data[20:], magic + b'pelkar-db')).decode()
pairs = json.loads(plain, object_pairs_hook=lambda p: p)
compact = json.dumps(json.loads(plain), separators=(',', ':'), ensure_ascii=False) == plain
print(','.join(k for k, _ in pairs) + ('|compact' if compact else '|spaced'))
keys = lambda rec: ','.join(k for k, _ in rec)
top = dict(pairs)
for _, session in top['sessions']:
    print('session', keys(session))
def items(level, recs):
    for item in recs or []:
        print(level, keys(item))
        items(level + '>', dict(item).get('children'))
for lst in top['lists'] or []:
    print('list', keys(lst))
    items('item', dict(lst).get('items'))
)";

TEST(StoreFiles, FreshDirectoryIsPrivateAndReadableOutsideTheProgram) {
  testing::TempDir tmp;
  // Neither `neu` nor `daten` exists yet, so opening the store has to create both levels.
  std::string dir = tmp.file("neu/daten");
  auto s = OpenStore(dataDir(dir));
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(dir + "/anhaenge"), 0700u);
  EXPECT_EQ(modeOf(dir + "/.datenschluessel"), 0600u);
  EXPECT_EQ(modeOf(dir + "/.rechte-gesetzt"), 0600u);
  std::string keyText = readFile(dir + "/.datenschluessel");
  EXPECT_EQ(keyText.rfind("PLKKEY1:dpapi:", 0), 0u);
  // The prefix checked above is 14 characters long; everything behind it must be base64.
  EXPECT_TRUE(base64Decode(keyText.substr(14)).has_value());
  EXPECT_NE(keyText.back(), '\n');
  // A new document has empty objects for the maps, but null for lists, nav and outbox, which marks
  // them as never stored.
  EXPECT_EQ(storetest::encoded(*s),
            R"({"version":0,"seq":0,"objects":{},"secrets":{},"sessions":{},"perf":{},)"
            R"("states":{},"settings":{},"lists":null,"nav":null,"outbox":null})");

  addTicket(*s, "t1", "Drucker");
  s->Save();
  EXPECT_FALSE(fsys::exists(dir + "/data.enc.bak")) << "nothing to keep at the first save";
  // Kept so that the second save can be checked: it must leave exactly these bytes as
  // data.enc.bak.
  std::string first = readFile(dir + "/data.enc");
  EXPECT_EQ(first.rfind("PLKENC1\n", 0), 0u);
  EXPECT_EQ(modeOf(dir + "/data.enc"), 0600u);

  // The script goes beside the data directory, not into it, so the store's own files are the only
  // ones there.
  writeFileAtomic(tmp.file("decrypt.py"), kDecryptScript);
  std::string key = hexEncode(readKeyFile(dataDir(dir), DataDir::kDataKey));
  EXPECT_EQ(runPython(tmp.file("decrypt.py"), key + " " + dir + "/data.enc"),
            "version,seq,objects,secrets,sessions,perf,states,settings,lists,nav,outbox|compact\n");

  addTicket(*s, "t2", "Netz");
  s->Save();
  EXPECT_EQ(readFile(dir + "/data.enc.bak"), first);
  EXPECT_EQ(modeOf(dir + "/data.enc.bak"), 0600u);

  auto again = OpenStore(dataDir(dir));
  EXPECT_EQ(titleOf(*again, "t2"), "Netz");
}

TEST(StoreFiles, SessionsAndListsReadOutsideInTheirOwnersKeyOrder) {
  testing::TempDir tmp;
  std::string dir = tmp.file("daten");
  auto s = OpenStore(dataDir(dir));
  s->Write([](Tx& tx) {
    // The expected line below repeats this order. Sorted by name, `confirmed` would come first, so
    // a writer that sorts the members would be noticed.
    tx.Sessions()["k"] = Json{{"user_id", "u1"},
                              {"expires", "2024-05-08T10:00:00Z"},
                              {"otp", true},
                              {"created", "2024-05-01T10:00:00Z"},
                              {"last_seen", "2024-05-01T10:00:00Z"},
                              {"confirmed", "2024-05-01T10:00:00Z"},
                              {"mfa", true},
                              {"must_enroll", true},
                              {"ip", "127.0.0.1"},
                              {"later", 1}};
    // Sits in the `children` of the item below, which is why the script prints its keys with the
    // prefix `item>`.
    Json child{{"id", "a1"}, {"label", "A1"}, {"system", true}};
    Json item{{"id", "a"}, {"label", "A"}, {"children", Json::array({child})}, {"system", true}};
    tx.Lists() = Json::array({Json{{"id", "L"},
                                   {"label", "Liste"},
                                   {"desc", "d"},
                                   {"items", Json::array({item})},
                                   {"locked", true}}});
  });
  s->Save();
  writeFileAtomic(tmp.file("decrypt.py"), kDecryptScript);
  std::string key = hexEncode(readKeyFile(dataDir(dir), DataDir::kDataKey));
  EXPECT_EQ(runPython(tmp.file("decrypt.py"), key + " " + dir + "/data.enc"),
            "version,seq,objects,secrets,sessions,perf,states,settings,lists,nav,outbox|compact\n"
            "session user_id,expires,otp,created,last_seen,confirmed,mfa,must_enroll,ip,later\n"
            "list id,label,desc,items,locked\n"
            "item id,label,children,system\n"
            "item> id,label,system\n");
}

TEST(StoreFiles, OpensLargeFilesWrittenAsOneGzipMember) {
  // Our saves write a gzip member per few MiB; a file compressed in one piece (as other
  // writers do) must read just as well, even when its one member is larger than that.
  testing::TempDir tmp;
  std::string dir = tmp.path();
  // Opening the empty directory creates the key file. This store is gone at the end of the
  // statement, and the store opened below finds the same key on disk.
  std::string key = OpenStore(dataDir(dir))->key();
  // 9 << 20 is 9437184 bytes, so the one member unpacks to more than 9 MiB.
  std::string big(9 << 20, 'x');
  writeFileAtomic(dir + "/data.enc",
                  encryptFileBytes(key, R"({"settings":{"big":")" + big + R"("}})", kDbPurpose));
  auto s = OpenStore(dataDir(dir));
  EXPECT_EQ(s->Read([](const Tx& tx) { return tx.SettingStr("big", ""); }).size(), big.size());
}

TEST(StoreFiles, OpensFilesOfManyMembersCutAnywhere) {
  // The members are unpacked ahead of the reader, which takes each with the little it left
  // unread of the one before: a member may end inside any key, text, time or number.
  testing::TempDir tmp;
  std::string dir = tmp.path();
  // Declared outside the block, so that the expected text outlives the store it was taken from.
  std::string text;
  {
    auto s = OpenStore(dataDir(dir));
    addTicket(*s, "t1", "Drucker \"3\" druckt nicht – seit gestern");
    // Gives the document a fraction, a relation with two ids, a time and a history entry, so that
    // the cuts below fall into values of different kinds.
    s->Write([](Tx& tx) {
      Obj* o = tx.Mut("t1");
      o->P["priority"] = 2.5;
      o->Rel["org"] = {"c1", "c2"};
      o->History.push_back(
          {Time::fromUnix(1700000000), "Anna", "", {{"status", "Open", "Closed"}}});
    });
    // 5000 characters are more than the largest member size tried below, 4099, so this title
    // always spans several members.
    addTicket(*s, "t2", std::string(5000, 'x'));
    text = storetest::encoded(*s);
  }
  const std::string key = OpenStore(dataDir(dir))->key();
  // With a size of 1 each byte of the document is a member of its own; the odd sizes move the cuts
  // along the text instead of repeating one alignment.
  for (size_t member : {1, 3, 7, 64, 4099}) {
    std::string packed;
    for (size_t at = 0; at < text.size(); at += member)
      packed += gzipCompress(std::string_view(text).substr(at, member));
    // The seal covers the magic and the purpose as additional data, so both must be the ones the
    // store uses or the file would not open.
    const std::string aad = std::string(kEncMagic) + std::string(kDbPurpose);
    writeFileAtomic(dir + "/data.enc", std::string(kEncMagic) + gcmSeal(key, packed, aad));
    EXPECT_EQ(storetest::encoded(*OpenStore(dataDir(dir))), text) << member;
  }
}

TEST(StoreFiles, PlainDatabaseIsTakenOverAndDestroyed) {
  testing::TempDir tmp;
  std::string dir = tmp.path();
  writeFileAtomic(dir + "/data.json",
                  R"({"objects":{"t1":{"id":"t1","class":"Incident","p":{"title":"Alt"}}}})");
  // The backup and the unfinished temporary file of the plain form hold readable data as well, so
  // they have to disappear along with data.json.
  writeFileAtomic(dir + "/data.json.bak", "{}");
  writeFileAtomic(dir + "/data.json.tmp", "{");
  auto s = OpenStore(dataDir(dir));
  EXPECT_EQ(titleOf(*s, "t1"), "Alt");
  s->Save();
  for (const char* gone : {"data.json", "data.json.bak", "data.json.tmp"})
    EXPECT_FALSE(fsys::exists(dir + "/" + gone)) << gone;
  // The plain file is gone by now, so the title can only come from the encrypted one.
  EXPECT_EQ(titleOf(*OpenStore(dataDir(dir)), "t1"), "Alt");
}

// Every entry below `dir` with its mode and, for files, its bytes.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  // The iterator below does not yield the directory itself, so its mode is added by hand.
  out["."] = std::to_string(modeOf(dir));
  for (const auto& e : fsys::recursive_directory_iterator(dir)) {
    std::string rel = fsys::relative(e.path(), dir).string();
    out[rel] = std::to_string(modeOf(e.path().string()));
    if (e.is_regular_file()) out[rel] += " " + readFile(e.path().string());
  }
  return out;
}

// The names in `dir` that begin with `prefix`.
std::vector<std::string> namesWith(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& e : fsys::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.rfind(prefix, 0) == 0) out.push_back(name);
  }
  return out;
}

TEST(StoreFiles, DamagedDatabaseFallsBackToTheBackupAndIsKeptAside) {
  testing::TempDir tmp;
  std::string dir = tmp.path();
  {
    auto s = OpenStore(dataDir(dir));
    addTicket(*s, "t1", "gut");
    s->Save();
    s->Save();  // data.enc.bak now holds the good state too
  }
  std::string good = readFile(dir + "/data.enc.bak");
  std::string damaged = readFile(dir + "/data.enc");
  // Byte 40 lies behind the 8 bytes of magic and the 12 of nonce, inside the sealed part. The file
  // is still recognised by its head, but its authentication fails.
  damaged[40] ^= 0x55;
  writeFileAtomic(dir + "/data.enc", damaged);

  ::testing::internal::CaptureStderr();
  auto s = OpenStore(dataDir(dir));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(titleOf(*s, "t1"), "gut");
  std::vector<std::string> aside = namesWith(dir, "data.enc.defekt-");
  // An ASSERT, because the next line takes the first element.
  ASSERT_EQ(aside.size(), 1u);
  const std::string& kept = aside[0];
  // data.enc.defekt-YYYYMMDD-HHMMSS, in UTC: the time of day agrees with the RFC 3339 clock.
  ASSERT_EQ(kept.size(), std::string("data.enc.defekt-20240501-100000").size()) << kept;
  // The prefix `data.enc.defekt-` has 16 characters and the date 8, so the dash before the time
  // stands at index 24.
  EXPECT_EQ(kept[24], '-') << kept;
  const std::string st = kept.substr(16);
  auto at = parseRFC3339(st.substr(0, 4) + "-" + st.substr(4, 2) + "-" + st.substr(6, 2) + "T" +
                         st.substr(9, 2) + ":" + st.substr(11, 2) + ":" + st.substr(13, 2) + "Z");
  ASSERT_TRUE(at.has_value()) << kept;
  // The difference may have either sign; a name made from local time would be off by the whole
  // zone offset.
  EXPECT_LT(std::chrono::abs(since(*at, Time::now())), std::chrono::minutes(1)) << kept;
  EXPECT_EQ(readFile(dir + "/" + kept), damaged);
  EXPECT_EQ(modeOf(dir + "/" + kept), 0600u);
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find(std::string("Datenbank data.enc ist beschädigt (") + kBrokenFile +
                     "); geöffnet aus der Sicherung data.enc.bak, die beschädigte Datei liegt "
                     "als " +
                     kept + "\n"),
            std::string::npos)
      << log;

  addTicket(*s, "t2", "neu");
  s->Save();
  EXPECT_EQ(readFile(dir + "/data.enc.bak"), good) << "the damaged file must not replace it";
  EXPECT_EQ(readFile(dir + "/" + kept), damaged);
  EXPECT_EQ(titleOf(*OpenStore(dataDir(dir)), "t2"), "neu");

  // Without a readable backup the store does not open, and nothing is moved.
  writeFileAtomic(dir + "/data.enc", damaged);
  // Now both files carry the same damage, so there is nothing left to fall back to.
  writeFileAtomic(dir + "/data.enc.bak", damaged);
  EXPECT_EQ(failure([&] { OpenStore(dataDir(dir)); }),
            std::string("Datenbank nicht lesbar: ") + kBrokenFile);
  EXPECT_EQ(readFile(dir + "/data.enc"), damaged);
  // Still the one file from the first fallback: the refused start has set nothing aside.
  EXPECT_EQ(namesWith(dir, "data.enc.defekt-").size(), 1u);
}

// A new key would open once and then never again: every later start would fail to decrypt
// what the first one saved under it.
TEST(StoreFiles, MissingKeyFileBesideADatabaseIsRefusedAndNothingIsWritten) {
  // The refusal must hold for a database and also for a directory in which only its backup is
  // left.
  for (std::string_view db : {"data.enc", "data.enc.bak"}) {
    SCOPED_TRACE(std::string(db));
    testing::TempDir tmp;
    std::string dir = tmp.file("daten");
    {
      auto s = OpenStore(dataDir(dir));
      addTicket(*s, "t1", "gut");
      s->Save();
    }
    if (db != "data.enc") fsys::rename(dir + "/data.enc", dir + "/" + std::string(db));
    fsys::remove(dir + "/.datenschluessel");
    fsys::remove(dir + "/.rechte-gesetzt");  // so that a start would otherwise write it
    // A normal start would create this folder, so its absence afterwards shows that the refused
    // start stopped before touching the directory.
    fsys::remove(dir + "/anhaenge");
    // Modes and bytes of everything are recorded, so a rewritten file or changed rights would be
    // noticed as well as a new file.
    auto before = snapshot(dir);
    EXPECT_EQ(failure([&] { OpenStore(dataDir(dir)); }),
              "Datenschlüssel: Schlüsseldatei .datenschluessel fehlt, die Datenbank " +
                  std::string(db) +
                  " ist aber vorhanden – mit einem neuen Schlüssel ließe sie sich nicht mehr "
                  "öffnen. Die Schlüsseldatei aus einer Sicherung zurücklegen oder mit dem "
                  "Wiederherstellungsschlüssel neu erstellen: " +
                  executableName() + " schluessel-wiederherstellen");
    EXPECT_EQ(snapshot(dir), before);
  }
}

TEST(StoreFiles, OnlyABackupLeftOpensFromIt) {
  testing::TempDir tmp;
  std::string dir = tmp.path();
  {
    auto s = OpenStore(dataDir(dir));
    addTicket(*s, "t1", "gesichert");
    s->Save();
  }
  // Leaves the backup as the only database file, while the key file stays in place.
  fsys::rename(dir + "/data.enc", dir + "/data.enc.bak");
  auto s = OpenStore(dataDir(dir));
  EXPECT_EQ(titleOf(*s, "t1"), "gesichert");
}

TEST(StoreFiles, KeyProblemsAreReportedAsDataKeyErrors) {
  testing::TempDir tmp;
  // The text ends before the second colon and has no key behind it. There is no database in the
  // folder, so the message is about the key file's content alone.
  writeFileAtomic(tmp.file(".datenschluessel"), "PLKKEY1:dpapi");
  EXPECT_EQ(failure([&] { OpenStore(dataDir(tmp.path())); }),
            "Datenschlüssel: Schlüsseldatei beschädigt");
}

TEST(StoreFiles, RightsAreRestrictedOnceAndAgainWhenTheMarkerIsGone) {
  testing::TempDir tmp;
  std::string dir = tmp.path();
  // The first start restricts the rights and leaves the marker that the next ones go by.
  OpenStore(dataDir(dir));
  chmod(dir.c_str(), 0755);
  OpenStore(dataDir(dir));
  EXPECT_EQ(modeOf(dir), 0755u) << "the marker says it was done";
  fsys::remove(dir + "/.rechte-gesetzt");
  OpenStore(dataDir(dir));
  EXPECT_EQ(modeOf(dir), 0700u);
}

}  // namespace
}  // namespace pelkar
