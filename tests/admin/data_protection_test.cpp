// Attachments, recovery, backups with restore, and the purge, over a real data directory.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "../server/access_support.h"
#include "../server/server_support.h"
#include "admin/data_protection.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/json.h"
#include "model/events.h"
#include "model/module.h"
#include "platform/executable.h"
#include "server/access.h"
#include "server/module.h"
#include "server/objects_api.h"
#include "store/attachments.h"
#include "store/backup.h"
#include "store/crypt.h"
#include "store/ids.h"
#include "store/purge.h"
#include "store/recovery.h"
#include "store/store.h"

namespace pelkar::testing {
namespace {

namespace stdfs = std::filesystem;

// The array is static so that whatever view of it the result holds stays valid after the return.
Modules dpModules() {
  static const Module* const kModules[] = {&modelModule(), &serverModule(),
                                           &dataProtectionModule()};
  return kModules;
}

// Sixteen hex digits and four more make the twenty that an attachment ID needs. Several tests
// store it under different objects, so the object's folder is what tells those files apart.
const std::string kAtt = "0123456789abcdef0123";

// The last two cases are near misses: the right length but upper case, and lower case but nineteen
// digits. The others are what could lead a path out of the object's folder or name no file.
TEST(Attachments, IdsAreRefusedUnlessTwentyHexDigits) {
  for (const char* bad : {"", ".", "..", "../x", "0123456789ABCDEF0123", "0123456789abcdef012"}) {
    EXPECT_FALSE(validAttachmentID(bad)) << bad;
  }
  EXPECT_TRUE(validAttachmentID(kAtt));
}

TEST(Attachments, RangeDownloadAndMovedFileRefused) {
  ServerTestDir d;
  auto app = d.app(dpModules());
  const DataDir& dir = app->store().dataDir();
  writeAttachment(dir, app->store().key(), "obj1", kAtt, "0123456789abcdefghij");
  // The end of a byte range is inclusive: 0-9 of the twenty bytes written above are ten bytes,
  // hence the 206 and "0123456789".
  Request q = makeRequest("GET", "/x", {{"Range", "bytes=0-9"}});
  Answer a = record(
      [&](ResponseWriter& w) { serveAttachment(*app, w, q, "obj1", kAtt, "Bericht ä.pdf"); });
  EXPECT_EQ(a.code, 206);
  EXPECT_EQ(a.body, "0123456789");
  // The name travels percent-encoded as UTF-8: the space becomes %20 and "ä", two bytes in UTF-8,
  // becomes %C3%A4.
  EXPECT_NE(a.headers.get("Content-Disposition").find("filename*=UTF-8''Bericht%20%C3%A4.pdf"),
            std::string::npos);
  // Moved into another object's folder, it no longer opens.
  stdfs::create_directories(attachDir(dir, "obj2"));
  // The bytes are copied unchanged, so the object ID is all that differs from the write above. The
  // content is bound to the object it was written for, and the copy answers 404 with an error text
  // instead of data.
  stdfs::copy_file(joinPath(attachDir(dir, "obj1"), kAtt), joinPath(attachDir(dir, "obj2"), kAtt));
  Request q2 = makeRequest("GET", "/x");
  Answer b = record([&](ResponseWriter& w) { serveAttachment(*app, w, q2, "obj2", kAtt, "a"); });
  EXPECT_EQ(b.code, 404);
  EXPECT_NE(b.body.find("Datei nicht lesbar"), std::string::npos);
  // A plain file of an earlier version is served, then migrated, and served the same.
  stdfs::create_directories(attachDir(dir, "obj3"));
  writeFileAtomic(joinPath(attachDir(dir, "obj3"), kAtt), "plain");
  // A leftover temporary file beside the attachment must not be counted: the first migration
  // reports 1, not 2. The files of obj1 and obj2 are encrypted already and do not count either.
  // The second run reports 0, so migrating again is harmless.
  writeFileAtomic(joinPath(attachDir(dir, "obj3"), kAtt + ".tmp"), "x");
  EXPECT_EQ(migrateAttachments(dir, app->store().key()).encrypted, 1u);
  EXPECT_EQ(migrateAttachments(dir, app->store().key()).encrypted, 0u);
  EXPECT_EQ(readAttachment(dir, app->store().key(), "obj3", kAtt), "plain");
}

TEST(Recovery, RestoresKeysOnAnotherMachineProfile) {
  TempDir t;
  DataDir one(t.file("daten"), MasterKeys{t.file("m1"), t.file("u1")});
  const std::string key = prepareDataDir(one);
  // Here a vault key goes in as well, 32 bytes long; the restore further down reports through
  // `vault` that it came back.
  const std::string code = createRecovery(one, key, std::string(32, 'v'));
  const Json blob = parseJson(readFile(one.file(kRecoveryFile)));
  EXPECT_EQ(blob["v"], 1);
  EXPECT_EQ(blob["iter"], 600000);
  // The hint kept in the file is the tail of the code, from its 25th character on, so a user can
  // tell which code belongs to the file without the file giving the rest.
  EXPECT_EQ(blob["hint"], code.substr(24));
  // The same data folder under different master key files stands for a folder carried to another
  // machine: `two` cannot rely on the keys of `one` and needs the code.
  DataDir two(t.file("daten"), MasterKeys{t.file("m2"), t.file("u2")});
  std::string wrong = code;
  // Swaps in a letter that is sure to differ: an 'A' becomes 'B', anything else becomes 'A'.
  wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
  // The inner catch checks the message and throws again, so that EXPECT_THROW still sees the type.
  // Without the second throw the outer check would fail even for the right error.
  EXPECT_THROW(
      {
        try {
          restoreKeys(two, wrong);
        } catch (const Error& e) {
          EXPECT_STREQ(e.what(), "Wiederherstellungsschlüssel falsch");
          throw;
        }
      },
      Error);
  std::string lower = code;
  // A code typed in lower case and with spaces around it must work too. The cast is needed because
  // std::tolower is undefined for negative char values.
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_TRUE(restoreKeys(two, " " + lower + " ").vault);
  EXPECT_EQ(readKeyFile(two, DataDir::kDataKey), key);
  // Without a vault key the data key alone comes back, and the result says so.
  createRecovery(one, key, "");
  // The argument is evaluated before the call, so the recovery file is written anew first and the
  // restore gets the code that belongs to it.
  EXPECT_FALSE(restoreKeys(two, createRecovery(one, key, "")).vault);
}

// Signs in an administrator through a stored session and returns its cookie token.
std::string adminSession(App& app) {
  // The cookie carries the token itself, while the store knows the session by sha(token) alone.
  // The caller therefore has to keep the returned text.
  const std::string token = randToken(32);
  app.store().Write([&](Tx& tx) {
    // Role and user are the two objects added here; the backup test counts on them when it expects
    // "2 Objekte" in the log.
    Obj role;
    role.ID = "role.admin";
    role.Class = "UserRole";
    role.P["profile"] = "admin";
    role.P["allOrgs"] = true;
    tx.Add(std::move(role));
    Obj u;
    u.ID = "u-admin";
    u.Class = "User";
    u.P["displayName"] = "Chefin";
    u.P["loginEnabled"] = true;
    u.Rel["roles"] = {"role.admin"};
    tx.Add(std::move(u));
    // The times come from tx.now() and not from the system, because one test below replaces the
    // store's clock; a session dated by another clock could look expired there.
    tx.Sessions()[sha(token)] =
        Json{{"user_id", "u-admin"},
             {"expires", formatRFC3339Nano(tx.now().add(std::chrono::hours(1)))},
             {"last_seen", formatRFC3339Nano(tx.now())}};
  });
  return token;
}

// The events of `name` in the security log, oldest first.
std::vector<SecEvent> eventsNamed(App& app, std::string_view name) {
  std::vector<SecEvent> out;
  for (SecEvent& e : secEvents(app)) {
    // Compares the whole name, so "backup" takes in neither "backup.verify" nor "backup.fail". The
    // counts in the route test depend on that.
    if (e.Event == name) out.push_back(std::move(e));
  }
  return out;
}

TEST(BackupRoutes, VerifyBeforeAnyBackupThenBackupVerifyAndFailure) {
  ServerTestDir d;
  auto app = d.app(dpModules());
  const std::string sid = adminSession(*app);
  Handler routes = app->routes();
  auto post = [&](const std::string& path) {
    Request q =
        makeRequest("POST", path, {{"X-Requested-With", "Pelkar"}, {"Cookie", "sid=" + sid}});
    return record([&](ResponseWriter& w) { routes(w, q); });
  };

  Answer none = post("/api/security/backup/verify");
  EXPECT_EQ(none.code, 404);
  EXPECT_EQ(Json::parse(none.body), Json({{"error", "Noch keine Sicherung vorhanden"}}));
  // A check that found no backup leaves no entry; otherwise the count of one after the real check
  // below would be two.
  EXPECT_TRUE(eventsNamed(*app, "backup.verify").empty());

  Answer made = post("/api/security/backup");
  ASSERT_EQ(made.code, 200) << made.body;
  const Json m = Json::parse(made.body);
  EXPECT_EQ(m["verified"], true);
  // The answer gives the whole path, but the log and the "backupVerified" setting name the folder
  // alone, so the comparisons below use the base name.
  const std::string folder = baseName(m["snapshot"].get<std::string>());
  std::vector<SecEvent> backups = eventsNamed(*app, "backup");
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(backups[0].Detail, folder + " (2 Objekte, 0 Anhänge), geprüft");
  EXPECT_EQ(backups[0].User, "Chefin");
  EXPECT_EQ(backups[0].UserID, "u-admin");
  EXPECT_TRUE(backups[0].OK);

  Answer checked = post("/api/security/backup/verify");
  ASSERT_EQ(checked.code, 200) << checked.body;
  EXPECT_EQ(Json::parse(checked.body)["verified"], true);
  std::vector<SecEvent> verifies = eventsNamed(*app, "backup.verify");
  ASSERT_EQ(verifies.size(), 1u);
  EXPECT_EQ(verifies[0].Detail, folder + ": in Ordnung");
  EXPECT_TRUE(verifies[0].OK);
  // The outcome of the check is also kept in the settings. `at` throws when the entry is absent,
  // so a result that was not stored fails the test here.
  const Json v =
      app->store().Read([](const Tx& tx) { return tx.D().Settings.at("backupVerified"); });
  EXPECT_EQ(v["snapshot"], folder);
  EXPECT_EQ(v["ok"], true);
  EXPECT_EQ(v["problem"], "");
  EXPECT_TRUE(parseRFC3339(v["at"].get<std::string>()).has_value());

  // A backup folder that is a file cannot be made: 500 with the error, and "backup.fail".
  TempDir t;
  writeFileAtomic(t.file("datei"), "x");
  app->store().Write([&](Tx& tx) { tx.Settings()["backupDir"] = t.file("datei"); });
  Answer failed = post("/api/security/backup");
  EXPECT_EQ(failed.code, 500);
  const std::string error = Json::parse(failed.body)["error"].get<std::string>();
  // rfind with position 0 tests for a prefix. What follows the colon is left open, since the
  // reason may differ between systems.
  EXPECT_EQ(error.rfind("Sicherungsordner nicht beschreibbar: ", 0), 0u) << error;
  std::vector<SecEvent> fails = eventsNamed(*app, "backup.fail");
  ASSERT_EQ(fails.size(), 1u);
  EXPECT_EQ(fails[0].Detail, error);
  EXPECT_FALSE(fails[0].OK);
  // Still the one entry of the successful run: a failed backup must not be logged as "backup" as
  // well.
  EXPECT_EQ(eventsNamed(*app, "backup").size(), 1u);
}

TEST(Backups, SnapshotManifestPoolKeepAndRestore) {
  ServerTestDir d;
  auto app = d.app(dpModules());
  Store& s = app->store();
  s.Write([&](Tx& tx) {
    Obj o;
    o.ID = "obj1";
    o.Class = "Incident";
    // The size 3 matches the "abc" written below as the attachment's file. Record and file are
    // made separately, so a change to one needs the other changed too.
    o.Attachments.push_back(Attachment{kAtt, "a.txt", 3, {}, "x"});
    tx.Add(o);
    tx.Settings()["backupKeep"] = 0;
  });
  writeAttachment(s.dataDir(), s.key(), "obj1", kAtt, "abc");
  Backups& b = dataProtection(*app).backups();
  EXPECT_TRUE(listSnapshots(b.backupDir()).empty());
  BackupResult r = b.create("manuell durch Test");
  EXPECT_TRUE(r.Verified) << r.Problem;
  EXPECT_EQ(r.NewFiles, 1);
  // A folder name such as "2020-01-01_000000" has ten characters of date, an underscore and six of
  // time: 17.
  EXPECT_EQ(baseName(r.Snapshot).size(), 17u);
  const Json m = parseJson(readFile(joinPath(r.Snapshot, kManifest)));
  std::vector<std::string> keys;
  for (const auto& [k, v] : m.items()) keys.push_back(k);
  // nlohmann's default object iterates in ascending key order, so this compares the exact set of
  // members whatever order they were written in.
  EXPECT_EQ(keys, (std::vector<std::string>{"app", "attachments", "created", "hinweis",
                                            "installation", "reason", "sha256", "size"}));
  // The checksum is taken over data.enc as it lies in the snapshot, still encrypted, so it can be
  // compared without a key.
  EXPECT_EQ(m["sha256"], sha256Hex(readFile(joinPath(r.Snapshot, "data.enc"))));
  EXPECT_EQ(m["installation"], installationID(s.key()));
  const std::string exe = executableName();
  EXPECT_EQ(m["hinweis"], "Wiederherstellung: " + exe +
                              " sicherung-wiederherstellen --von <dieser Ordner>; auf neuem "
                              "Rechner danach " +
                              exe +
                              " schluessel-wiederherstellen --code "
                              "<Wiederherstellungsschlüssel>");
  // The attachment is in the shared pool since the first backup, and an unchanged one is not
  // copied again: 1 new file then, 0 now.
  EXPECT_EQ(b.create("x").NewFiles, 0);
  // Five snapshot folders with distinct names; keep 0 counts as 3.
  const std::string dir = b.backupDir();
  for (const char* n : {"2020-01-01_000000", "2020-01-02_000000", "2020-01-03_000000"}) {
    stdfs::create_directories(joinPath(dir, n));
    // With a copied manifest the folder names this installation as its owner, so it counts as one
    // of its snapshots and may be pruned.
    stdfs::copy_file(joinPath(r.Snapshot, "data.enc"), joinPath(joinPath(dir, n), "data.enc"));
    stdfs::copy_file(joinPath(r.Snapshot, kManifest), joinPath(joinPath(dir, n), kManifest));
  }
  stdfs::create_directories(joinPath(dir, "alt"));
  // Three snapshots made here and three dated 2020 are six, of which three stay. "alt" has no date
  // for a name, so it is neither counted nor removed. `r` now names the newest snapshot, which
  // pruning leaves for the restore below.
  r = b.create("x");
  EXPECT_EQ(listSnapshots(dir).size(), 3u);
  EXPECT_TRUE(stdfs::exists(joinPath(dir, "alt")));

  // Restore into a fresh folder: database, pool file, key hint case (no key there).
  TempDir t;
  const std::string target = t.file("neu");
  restoreBackup(r.Snapshot, target, MasterKeys{t.file("m"), t.file("u")});
  // Equal byte for byte: the database is put back as stored, not decrypted and written anew.
  EXPECT_EQ(readFile(joinPath(target, "data.enc")), readFile(joinPath(r.Snapshot, "data.enc")));
  EXPECT_TRUE(stdfs::exists(joinPath(target, "anhaenge/obj1/" + kAtt)));
  // Restore over the running directory is refused while its server holds it.
  DataDir held = d.data();
  held.claim("server");
  EXPECT_THROW(restoreBackup(r.Snapshot, d.dataDir(), d.data().keys()), Error);
}

// Two data directories in one parent folder back up into the same "Sicherungen".
TEST(Backups, TwoInstallationsInOneFolderKeepTheirOwn) {
  TempDir t;
  // Both stores read this one clock by reference. It is declared before the two apps and so
  // outlives them; moving it forward ages the snapshots of both at once.
  std::atomic<int64_t> now{1'900'000'000};
  auto install = [&](const std::string& name, const std::string& obj) {
    auto app = std::make_unique<App>(
        OpenStore(DataDir(t.file(name), MasterKeys{t.file("mk"), t.file("uk")})), dpModules());
    Store& s = app->store();
    s.setClock([&] { return Time::fromUnix(now.load()); });
    s.Write([&](Tx& tx) {
      Obj o;
      o.ID = obj;
      o.Class = "Incident";
      o.Attachments.push_back(Attachment{kAtt, "a.txt", 3, {}, "x"});
      tx.Add(o);
      tx.Settings()["backupKeep"] = 3;
    });
    writeAttachment(s.dataDir(), s.key(), obj, kAtt, "abc");
    return app;
  };
  auto a = install("a", "objA");
  auto b = install("b", "objB");
  Backups& ba = dataProtection(*a).backups();
  Backups& bb = dataProtection(*b).backups();
  const std::string dir = ba.backupDir();
  ASSERT_EQ(bb.backupDir(), dir);
  ASSERT_NE(ba.installation(), bb.installation());

  std::vector<std::string> madeA, madeB;
  auto backup = [&](Backups& bk, std::vector<std::string>& made) {
    const BackupResult r = bk.create("x");
    EXPECT_TRUE(r.Verified) << r.Problem;
    made.push_back(baseName(r.Snapshot));
  };
  // Each installation makes four and keeps three, so the first of each is pruned and madeB[1] to
  // madeB[3] remain, as the list further down expects.
  for (int i = 0; i < 4; ++i) {
    now = 1'900'000'000 + i * 60;  // both in the same second
    backup(ba, madeA);
    backup(bb, madeB);
    ASSERT_NE(madeA.back(), madeB.back());
  }
  now += 60;
  backup(ba, madeA);  // the last to prune: b's pool files must outlive it
  for (const std::string& name : bb.snapshots(dir)) {
    EXPECT_TRUE(bb.verify(joinPath(dir, name)).Verified) << name;
  }
  // A snapshot that b is still making, as it looks before its manifest is written.
  const std::string making = joinPath(dir, "2020-01-02_000000");
  stdfs::create_directories(making);
  // The marker names the owner while there is no manifest yet. With its 2020 date the folder would
  // be the first to go if a's pruning took it for one of its own.
  writeFileAtomic(joinPath(making, ".installation"), bb.installation());
  now += 60;
  backup(ba, madeA);
  EXPECT_TRUE(stdfs::exists(making));
  // By now a has made six, four in the loop and two after it, and holds the last three. b has not
  // pruned since the loop, so its list holds the unfinished folder besides its three.
  EXPECT_EQ(ba.snapshots(dir), std::vector<std::string>(madeA.end() - 3, madeA.end()));
  EXPECT_EQ(bb.snapshots(dir),
            (std::vector<std::string>{"2020-01-02_000000", madeB[1], madeB[2], madeB[3]}));
  for (const std::string& name : ba.snapshots(dir)) {
    EXPECT_TRUE(ba.verify(joinPath(dir, name)).Verified) << name;
  }

  // "Verify newest" checks the installation's own newest snapshot, not a's newer one.
  const std::string sid = adminSession(*b);
  Handler routes = b->routes();
  Request q = makeRequest("POST", "/api/security/backup/verify",
                          {{"X-Requested-With", "Pelkar"}, {"Cookie", "sid=" + sid}});
  Answer checked = record([&](ResponseWriter& w) { routes(w, q); });
  ASSERT_EQ(checked.code, 200) << checked.body;
  EXPECT_EQ(Json::parse(checked.body)["verified"], true);
  // b's last backup is from second 180 after the start, a's from 240 and 300. Taking the newest
  // folder of all would pick one of a's.
  EXPECT_EQ(baseName(Json::parse(checked.body)["snapshot"].get<std::string>()), madeB.back());

  // A snapshot of an earlier version names no installation and counts as each one's own.
  const std::string old = joinPath(dir, "2020-01-01_000000");
  stdfs::create_directories(old);
  Json m = parseJson(readFile(joinPath(joinPath(dir, madeA.back()), kManifest)));
  // Without this member the manifest names no owner, although it was copied from a's newest
  // snapshot. Both installations must list the folder, and its date puts it in front in both.
  m.erase("installation");
  writeFileAtomic(joinPath(old, kManifest), m.dump(2));
  EXPECT_EQ(ba.snapshots(dir).front(), "2020-01-01_000000");
  EXPECT_EQ(bb.snapshots(dir).front(), "2020-01-01_000000");
}

TEST(Backups, RestoreMovesOldDatabaseAndBackupAside) {
  ServerTestDir d;
  std::string snapshot;
  {
    // The app has to end with this block: the restore below replaces the very files its store
    // works on.
    auto app = d.app(dpModules());
    snapshot = dataProtection(*app).backups().create("x").Snapshot;
    // Set after the snapshot was taken, so its absence at the end proves that the older state is
    // back.
    app->store().Write([](Tx& tx) { tx.Settings()["marke"] = "neu"; });
    app->store().Save();
    // The second Save is there for data.enc.bak, which the assertion below requires before the
    // restore.
    app->store().Save();
  }
  ASSERT_TRUE(stdfs::exists(joinPath(d.dataDir(), "data.enc.bak")));
  restoreBackup(snapshot, d.dataDir(), d.data().keys());
  int aside = 0;
  for (const auto& e : stdfs::directory_iterator(d.dataDir())) {
    if (e.path().filename().string().find(".vor-wiederherstellung-") != std::string::npos) ++aside;
  }
  // These are data.enc and data.enc.bak, each kept under a new name. A data.enc.bak left in place
  // would still hold the state from before the restore.
  EXPECT_EQ(aside, 2);
  EXPECT_FALSE(stdfs::exists(joinPath(d.dataDir(), "data.enc.bak")));
  auto store = OpenStore(d.data());
  EXPECT_EQ(store->Read([](const Tx& tx) { return tx.SettingStr("marke", ""); }), "");
}

TEST(Backups, GuardsSystemFoldersDailyHourAndRunningBackup) {
  ServerTestDir d;
  auto app = d.app(dpModules());
  Backups& b = dataProtection(*app).backups();
  for (const char* dir : {"/", "/etc", "/usr"}) {
    app->store().Write([&](Tx& tx) { tx.Settings()["backupDir"] = dir; });
    EXPECT_THROW(b.create("x"), Error) << dir;
  }
  EXPECT_TRUE(isSystemFolder(getenv("HOME")));
  // Hours outside 0 to 23 are never due. Hour 0 has been reached at whatever time the test runs,
  // and no backup has succeeded here that could count as today's.
  for (auto [hour, due] : {std::pair{24, false}, std::pair{-1, false}, std::pair{0, true}}) {
    app->store().Write([&](Tx& tx) { tx.Settings()["backupHour"] = hour; });
    EXPECT_EQ(app->store().Read([](const Tx& tx) { return Backups::dailyDue(tx, Time::now()); }),
              due)
        << hour;
  }
  // A daily backup that is still running is not started again.
  ASSERT_TRUE(b.tryStartDaily());
  EXPECT_FALSE(b.tryStartDaily());
  // endDaily gives back what tryStartDaily took; without it the next start would be refused like
  // the one above.
  b.endDaily();
  EXPECT_TRUE(b.tryStartDaily());
  b.endDaily();
}

TEST(Backups, RestoreRefusesSnapshotOfAnotherKey) {
  ServerTestDir a, other;
  std::string snapshot;
  {
    auto app = a.app(dpModules());
    snapshot = dataProtection(*app).backups().create("x").Snapshot;
  }
  // The temporary app ends with this statement, so the directory has a saved data.enc and no open
  // store when the restore is tried.
  other.app(dpModules())->store().Save();
  const std::string before = readFile(joinPath(other.dataDir(), "data.enc"));
  EXPECT_THROW(restoreBackup(snapshot, other.dataDir(), other.data().keys()), Error);
  // The refusal has to come before anything is replaced: the target's database is the same to the
  // byte.
  EXPECT_EQ(readFile(joinPath(other.dataDir(), "data.enc")), before);
}

TEST(Purge, LimitIsStrictAndRemovesFolders) {
  ServerTestDir d;
  auto app = d.app(dpModules());
  Store& s = app->store();
  const Time now = Time::fromUnix(2'000'000'000);
  s.Write([&](Tx& tx) {
    // The fraction is dropped, so 30.9 counts as 30 days. Were it kept, "gone" at 30 days and one
    // nanosecond would not be old enough.
    tx.Settings()["purgeDeletedDays"] = 30.9;
    // The number is the age in nanoseconds beyond 30 days: 0 sits exactly on the limit and stays,
    // 1 is past it and goes.
    for (auto [id, age] : {std::pair{"keep", 0}, std::pair{"gone", 1}}) {
      Obj o;
      o.ID = id;
      o.Class = "Incident";
      o.Deleted = true;
      o.DeletedAt = now.add(-std::chrono::hours(30 * 24) - std::chrono::nanoseconds(age));
      tx.Add(o);
    }
  });
  writeAttachment(s.dataDir(), s.key(), "gone", kAtt, "x");
  app->runJobs(now);
  // The purge may still be at work when runJobs returns; join waits for it before the store, the
  // folder and the log are looked at.
  dataProtection(*app).join();
  s.Read([](const Tx& tx) {
    EXPECT_NE(tx.Get("keep"), nullptr);
    EXPECT_EQ(tx.Get("gone"), nullptr);
  });
  EXPECT_FALSE(stdfs::exists(attachDir(s.dataDir(), "gone")));
  int purges = 0;
  SecLog* log = secLog(*app);
  for (const std::string& f : log->files()) {
    for (const std::string& line : readLines(joinPath(log->dir(), f)).lines) {
      if (log->decode(line).Event == "purge") ++purges;
    }
  }
  EXPECT_EQ(purges, 1);
  // A huge limit is capped at the largest int64_t instead of overflowing, which could turn it into
  // a short or negative age.
  EXPECT_EQ(purgeLimit(int64_t(1) << 40).count(), std::numeric_limits<int64_t>::max());
}

// Beside a writer: an object restored between the purge's look and its writes stays, one
// deleted meanwhile waits for the next purge. The writes announce what they removed, with its
// secrets and files gone, and the log records one "purge" a run; within the hour none runs.
TEST(Purge, EachWriteJudgesItsObjectsAgain) {
  ServerTestDir d;
  auto app = d.app(dpModules());
  Store& s = app->store();
  const Time now = Time::fromUnix(2'000'000'000);
  // This test sets no "purgeDeletedDays", so 100 days have to lie beyond the default limit.
  const Time old = now.add(-std::chrono::hours(24 * 100));
  s.Write([&](Tx& tx) {
    for (auto [id, deleted] :
         {std::pair{"gone", true}, std::pair{"back", true}, std::pair{"later", false}}) {
      Obj o;
      o.ID = id;
      o.Class = "Incident";
      o.Deleted = deleted;
      if (deleted) o.DeletedAt = old;
      tx.Add(o);
      tx.Secrets()[std::string("pw:") + id] = "x";
    }
  });
  for (const char* id : {"gone", "back", "later"})
    writeAttachment(s.dataDir(), s.key(), id, kAtt, "x");
  std::vector<std::string> announced;
  // Runs inside the write that removed the objects, with its Tx, so the IDs can already be checked
  // as gone. A listener that needs the objects themselves comes too late.
  app->events().objectsPurged.add([&](Tx& tx, const std::vector<std::string>& ids) {
    for (const std::string& id : ids) {
      EXPECT_EQ(tx.Get(id), nullptr) << id;
      announced.push_back(id);
    }
  });
  const auto purges = [&] {
    // Joined first, so that a purge still at work has finished before its log entry is looked for.
    dataProtection(*app).join();
    std::vector<std::string> out;
    SecLog* log = secLog(*app);
    for (const std::string& f : log->files()) {
      for (const std::string& line : readLines(joinPath(log->dir(), f)).lines) {
        const SecEvent e = log->decode(line);
        if (e.Event == "purge") out.push_back(e.Detail);
      }
    }
    return out;
  };
  // The third argument runs between the look and the writes. The look found "gone" and "back";
  // "back" is then restored and "later" deleted with an age past the limit. The write drops "back"
  // on its second check, and "later" was not on the list.
  dataProtection(*app).purge(s, now, [&] {
    s.Write([&](Tx& tx) {
      tx.Mut("back")->Deleted = false;
      Obj* o = tx.Mut("later");
      o->Deleted = true;
      o->DeletedAt = old;
    });
  });
  EXPECT_EQ(announced, (std::vector<std::string>{"gone"}));
  // The log counts what was removed, 1, not the two objects that the look had found.
  EXPECT_EQ(
      purges(),
      (std::vector<std::string>{"1 gelöschte Elemente nach Ablauf der Frist endgültig entfernt"}));
  s.Read([](const Tx& tx) {
    EXPECT_EQ(tx.Get("gone"), nullptr);
    EXPECT_NE(tx.Get("back"), nullptr);
    EXPECT_NE(tx.Get("later"), nullptr);
    // Secrets hang on an object by their key alone, "pw:" and the ID; they go with "gone" and stay
    // with "back".
    EXPECT_EQ(tx.D().Secrets.count("pw:gone"), 0u);
    EXPECT_EQ(tx.D().Secrets.count("pw:back"), 1u);
  });
  EXPECT_FALSE(stdfs::exists(attachDir(s.dataDir(), "gone")));
  EXPECT_TRUE(stdfs::exists(attachDir(s.dataDir(), "back")));
  // "later" is overdue by now, yet 59 minutes after the last run nothing is purged.
  dataProtection(*app).purge(s, now.add(std::chrono::minutes(59)));
  EXPECT_EQ(announced.size(), 1u);
  // The hour counts from the first run. Had the skipped call at 59 minutes reset it, this one
  // would come two minutes later and be skipped as well.
  dataProtection(*app).purge(s, now.add(std::chrono::minutes(61)));
  EXPECT_EQ(announced, (std::vector<std::string>{"gone", "later"}));
  EXPECT_EQ(purges().size(), 2u);
  EXPECT_FALSE(stdfs::exists(attachDir(s.dataDir(), "later")));
}

}  // namespace
}  // namespace pelkar::testing
