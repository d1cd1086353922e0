/*
 * Tests moving a customer's repository or mail archive into an S3 bucket, from the helper
 * functions up to whole jobs. The fixture gives customer 4711 a local repository with one snapshot
 * and starts a moto server as the target. A test builds its request with target() and hands it to
 * run(), which starts runMigrate as a job and waits for its end. The job's result is then held
 * against the local files, the bucket and the customer's record. Where the lock of a single object
 * matters, migrateOne is called directly on two open stores.
 */
#include "m365backup/archive/migrate.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/json.h"
#include "m365backup/archive/core.h"
#include "m365backup/backend/s3.h"
#include "m365backup/backend/target.h"
#include "m365backup/mail/model.h"
#include "m365backup/repository/repo.h"
#include "m365backup/service/process.h"
#include "m365backup/service/stats.h"
#include "mb_api_support.h"
#include "mb_service_fixture.h"
#include "support/python_peer.h"
#include "support/run_tool.h"
#include "support/s3_peer.h"

namespace pelkar {
namespace {

using testing::ServiceFixture;

// Of these keys, just the one with "index" right after the customer goes without a lock. With
// "index" in first place or deeper down, as in "4711/sub/index/x", a lock is still needed, and so
// it is for a key without a slash.
TEST(MbMigrate, LockNeedAndManifestForm) {
  struct Case {
    const char* key;
    bool want;
  } cases[] = {{"4711/mail/2026/01/ab.eml", true}, {"4711/index/2026-01-x", false},
               {"4711/archiv.json", true},         {"index/x", true},
               {"4711/sub/index/x", true},         {"ohne-schraegstrich", true}};
  for (const Case& c : cases) EXPECT_EQ(mbArcNeedsLock(c.key), c.want) << c.key;

  // The first entry has no end date and no hold, so its JSON must leave both fields out; the
  // second has both and must show them.
  const std::vector<mbMigEntry> entries = {
      {"4711/a", 3, std::string(64, 'a'), "", false},
      {"4711/b", 10, std::string(64, 'b'), "2027-01-01T00:00:00Z", true}};
  const std::string json = mbMigManifestJSON(entries);
  EXPECT_EQ(json, "[{\"key\":\"4711/a\",\"size\":3,\"sha256\":\"" + std::string(64, 'a') +
                      "\"},{\"key\":\"4711/b\",\"size\":10,\"sha256\":\"" + std::string(64, 'b') +
                      "\",\"until\":\"2027-01-01T00:00:00Z\",\"hold\":true}]");
  // Reading and writing again must give the same bytes, so absent fields have to come back as an
  // empty date and no hold.
  EXPECT_EQ(mbMigManifestJSON(mbParseMigManifest(json)), json);
  // The digest runs over one line per entry: key, size and hash joined by 0x1F and ended by a
  // newline; date and hold do not enter it. The literals are split after \x1F because a hex escape
  // swallows all hex digits that follow: "\x1F3" would be one escape, not a separator and a 3.
  EXPECT_EQ(mbMigDigest(entries), sha256Hex("4711/a\x1F"
                                            "3\x1F" +
                                            std::string(64, 'a') +
                                            "\n4711/b\x1F"
                                            "10\x1F" +
                                            std::string(64, 'b') + "\n"));
  // A JSON null counts as an empty list. An object, a number as entry, a size given as text, a
  // hold given as number and cut-off text each throw.
  EXPECT_TRUE(mbParseMigManifest("null").empty());
  for (const char* bad : {"{}", "[1]", R"([{"size":"3"}])", R"([{"hold":1}])", "[{"}) {
    EXPECT_THROW(mbParseMigManifest(bad), Error) << bad;
  }
}

// A customer with a local repository that holds a snapshot, and a moto server beside it.
class MbMigrateMoto : public ::testing::Test {
 protected:
  explicit MbMigrateMoto(FileSystem* fs = nullptr) : f(fs) {}
  void SetUp() override {
    // GTEST_FAIL returns from SetUp, and gtest then skips the test body, so a server that does not
    // start never leads to a use of the null pointer.
    try {
      moto = std::make_unique<testing::MotoServer>();
    } catch (const std::exception& e) {
      GTEST_FAIL() << e.what();
    }
    mbRegisterMigrate(f.svc->reg);
    f.addCustomer("4711", mbDefaultPolicy(), [](mbTenant& t) { t.RepoID = "r1"; });
    const CancelCtx ctx;
    auto repo = f.svc->openRepo(ctx, *f.svc->tenant("4711"));
    mbSnapshot s;
    s.Kind = "config";
    s.Unit = "tenant";
    // The tree has to be stored first, since the snapshot refers to it by what PutJSON returns.
    s.Tree = repo->PutJSON(ctx, Json::array({{{"key", "users"}, {"objects", Json::array()}}}));
    // Five different blobs and the tree make more than five, which the pack check after the move
    // counts on.
    for (int i = 0; i < 5; ++i) repo->PutBlobHint(ctx, "Inhalt " + std::to_string(i), false);
    // Saving a snapshot flushes the open pack before, so from here on the blobs lie on disk as
    // files that a move can find.
    repo->SaveSnapshot(ctx, s);
  }
  // The counter gives each call a new name (umzug1, umzug2, ...), so no test meets another's
  // objects. Object lock is enabled because target() asks for a GOVERNANCE lock of one day, which
  // S3 does not accept on a bucket without it.
  std::string bucket() {
    static int n = 0;
    const std::string name = "umzug" + std::to_string(++n);
    EXPECT_EQ(
        moto->s3api("create-bucket --bucket " + name + " --object-lock-enabled-for-bucket").status,
        0);
    return name;
  }
  // An endpoint of its own lets a test send the traffic through another server, as the retention
  // shim needs; left empty, moto is addressed directly.
  Json target(const std::string& b, const std::string& endpoint = "") {
    return {{"kind", "s3"},
            {"endpoint", endpoint.empty() ? moto->endpoint() : endpoint},
            {"bucket", b},
            {"accessKey", "test"},
            {"secretKey", "geheim"},
            {"pathStyle", true},
            {"lockMode", "GOVERNANCE"},
            {"lockDays", 1}};
  }
  std::shared_ptr<mbJob> run(Json opts, const std::string& customer = "4711") {
    // As the API hands the request over: numbers decoded as floating point.
    opts = decodeJsonValue(toJson(opts));
    // The job is waited for before it is returned, so callers read Status, Error and Result of a
    // finished job and do not race with it.
    auto job = f.svc->startJob(customer, "umzug", std::move(opts), runMigrate);
    f.svc->waitJobs();
    return job;
  }
  // A measure of the expected byte count that is independent of the job: the sizes of all regular
  // files below the customer's directory.
  int64_t localBytes() {
    int64_t sum = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(f.dir.file("speicher/4711")))
      if (e.is_regular_file()) sum += int64_t(e.file_size());
    return sum;
  }
  // Returns the tool's raw output, so callers search it for text and need not care what it prints
  // for an empty bucket.
  std::string listed(const std::string& b) {
    return moto->s3api("list-objects-v2 --bucket " + b + " --query 'Contents[].Key'").out;
  }

  ServiceFixture f;
  // A pointer, because the server is started in SetUp, where a failure to start can be caught and
  // reported.
  std::unique_ptr<testing::MotoServer> moto;
};

// One scenario in four steps: a dry run, a move stopped by foreign content, the real move and a
// repeat to the same bucket. Each step builds on the state the one before left.
TEST_F(MbMigrateMoto, MovesALocalRepositoryCheckedAndSwitchesTheCustomer) {
  const std::string b = bucket();
  // The dry run has to report the full byte count and still leave the bucket without a key of the
  // customer and the record on "local".
  std::shared_ptr<mbJob> job = run({{"kind", "umzug"}, {"target", target(b)}, {"dryRun", true}});
  ASSERT_EQ(job->Status, "ok") << job->Error;
  EXPECT_EQ(job->Result["dryRun"], true);
  EXPECT_EQ(job->Result["bytes"], localBytes());
  EXPECT_EQ(job->Result["alreadyInTarget"], 0);
  // The request named no area, so this is the default. It is also the first part of the keys in
  // the bucket.
  EXPECT_EQ(job->Result["area"], "sicherung");
  EXPECT_EQ(listed(b).find("4711"), std::string::npos) << listed(b);
  EXPECT_EQ(f.svc->tenant("4711")->Storage.Kind, "local");

  // An object of other content in the target stops the move; the customer stays local.
  const std::string other = bucket();
  writeFileAtomic(f.dir.file("fremd"), "anderer Inhalt");
  // Planted under the very key the move would write: the area "sicherung" and then the store's own
  // key "4711/repo.json". The error names the key without the area.
  ASSERT_EQ(moto->s3api("put-object --bucket " + other + " --key sicherung/4711/repo.json --body " +
                        f.dir.file("fremd"))
                .status,
            0);
  job = run({{"kind", "umzug"}, {"target", target(other)}});
  EXPECT_EQ(job->Status, "failed");
  EXPECT_EQ(job->Error,
            "Umzug abgebrochen, Ziel des Kunden NICHT umgestellt: 4711/repo.json: Objekt liegt im "
            "Ziel mit anderem Inhalt");
  // Both tenant() and loadTenant() are asked, so a switch that reached just one of them would
  // show.
  EXPECT_EQ(f.svc->tenant("4711")->Storage.Kind, "local");
  EXPECT_EQ(f.svc->loadTenant("4711").Storage.Kind, "local");

  // The bucket of the dry run is still empty, so every object has to be copied and none skipped.
  // The actor turns up again in the audit entry below.
  job = run({{"kind", "umzug"}, {"target", target(b)}, {"actor", "Anna"}});
  ASSERT_EQ(job->Status, "ok") << job->Error << " " << job->Result.dump();
  const Json& res = job->Result;
  EXPECT_EQ(res["switched"], true);
  EXPECT_EQ(res["verified"], res["objects"]);
  EXPECT_EQ(res["copied"], res["objects"]);
  EXPECT_EQ(res["skippedExisting"], 0);
  EXPECT_EQ(res["missingInTarget"], 0);
  // Measured after the switch, so this also shows that the source files are still in place; a move
  // that removed them would not reach this sum.
  EXPECT_EQ(res["bytes"], localBytes());
  EXPECT_EQ(job->Bytes.load(), localBytes());

  // The manifest as an independent reader finds it.
  std::string manifest;
  for (const auto& e : std::filesystem::directory_iterator(f.svc->tdir("4711"))) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("umzug-sicherung-")) manifest = name;
  }
  // The time in the name differs from run to run, so the length is compared: the prefix, 15
  // characters of date and time, and ".enc". If no manifest was found, the empty name fails here
  // too.
  ASSERT_EQ(manifest.size(), std::string("umzug-sicherung-20261213T234501.enc").size()) << manifest;
  // The script gets the format description, the data directory, the customer and the file name,
  // and prints digest and entry count. A mistake that the library makes alike in writing and
  // reading would therefore still be noticed.
  const auto py =
      testing::runTool("/usr/bin/python3 " PELKAR_SOURCE_DIR
                       "/tests/support/mb_umzug_digest.py " PELKAR_SOURCE_DIR "/docs/formats.md '" +
                       f.dir.path() + "' 4711 " + manifest);
  ASSERT_EQ(py.status, 0) << py.out;
  EXPECT_EQ(py.out, res["manifestSha256"].get<std::string>() + " " +
                        std::to_string(res["verified"].get<int64_t>()) + "\n");

  // The record names the target, and the repository reads back from there.
  const mbTenant stored = f.svc->loadTenant("4711");
  EXPECT_EQ(stored.Storage.Kind, "s3");
  EXPECT_EQ(stored.Storage.Bucket, b);
  EXPECT_EQ(stored.Storage.SecretKey, "geheim");
  EXPECT_EQ(f.svc->tenant("4711")->Storage.Bucket, b);
  const CancelCtx ctx;
  auto moved = f.svc->openRepo(ctx, *f.svc->tenant("4711"));
  EXPECT_NE(moved->st->Name().find("S3"), std::string::npos) << moved->st->Name();
  // Even with 0 as the second argument at least one pack must be read, as the counts below demand.
  const mbVerifyResult v = moved->VerifyPacks(ctx, 0);
  EXPECT_GT(v.packs, 0);
  EXPECT_GT(v.blobs, 5);
  // front() on an empty list would be undefined, but gtest evaluates the streamed message only
  // when the check fails, which means that the list has an entry.
  EXPECT_TRUE(v.problems.empty()) << v.problems.front();
  EXPECT_EQ(moved->Snapshots(ctx).snapshots.size(), 1u);
  // The weekly check passes on the new target.
  auto verify =
      f.svc->startJob("4711", "verify", Json::object(), f.svc->reg.workloads.at("verify"));
  f.svc->waitJobs();
  EXPECT_EQ(verify->snapshot()["status"], "ok") << verify->snapshot().dump();
  const Json chain = f.svc->readEncJson("4711", "protokoll.enc");
  bool audited = false;
  // The dry run and the stopped move named no actor, so an entry of theirs under this event would
  // fail the check for "Anna".
  for (const Json& e : chain) {
    if (e.value("event", "") == "storage.migrate") {
      audited = true;
      EXPECT_EQ(e.value("actor", ""), "Anna");
      EXPECT_TRUE(e.value("detail", "").starts_with("Speicherumzug sicherung: ")) << e.dump();
    }
  }
  EXPECT_TRUE(audited) << chain.dump();

  // Now on that bucket, a move there again is refused, whatever the region.
  Json same = target(b);
  // The region makes the two settings differ in one field, so a plain comparison of all fields
  // would miss that the bucket is the same.
  same["region"] = "eu-west-1";
  job = run({{"kind", "umzug"}, {"target", same}});
  EXPECT_EQ(job->Error, "Quelle und Ziel sind identisch");
}

TEST_F(MbMigrateMoto, ASecondRunAfterAnInterruptionCopiesOnlyTheRest) {
  const std::string b = bucket();
  // What an interrupted run left: some of the objects, with the same content.
  mbStorageCfg cfg = mbReadStorageCfg(target(b));
  // The area has to be set by hand, as the request's target does not carry it. Without it the two
  // objects would not lie where the job looks for them, and nothing would count as already there.
  cfg.area = "sicherung";
  auto dst = mbOpenStore(f.dir.path(), cfg);
  auto src = mbOpenStore(f.dir.path(), [&] {
    // A copy, so that setting the area does not change the customer's live record.
    mbStorageCfg c = f.svc->tenant("4711")->Storage;
    c.area = "sicherung";
    return c;
  }());
  const std::vector<std::string> keys = src->List(CancelCtx(), "4711/");
  // Two objects are put by hand, so a third is needed for the run to have something left to copy.
  // With 4 keys, for example, 2 are skipped and 2 copied.
  ASSERT_GT(keys.size(), 2u);
  dst->Put(CancelCtx(), keys[0], src->Get(CancelCtx(), keys[0]));
  dst->Put(CancelCtx(), keys[1], src->Get(CancelCtx(), keys[1]));
  auto job = run({{"kind", "umzug"}, {"target", target(b)}, {"verify", "size"}});
  ASSERT_EQ(job->Status, "ok") << job->Error;
  EXPECT_EQ(job->Result["alreadyInTarget"], 2);
  EXPECT_EQ(job->Result["skippedExisting"], 2);
  EXPECT_EQ(job->Result["copied"], int64_t(keys.size()) - 2);
}

// Moves whose manifest cannot be written still switch, and say so.
struct ManifestFS {
  // Fails for files with the manifest's name prefix, so the customer's record can still be written
  // while the manifest cannot.
  testing::FileFailFS fs{"umzug-"};
};
// The file system comes first, so that it outlives the service.
class MbMigrateManifest : protected ManifestFS, public MbMigrateMoto {
 protected:
  // Bases are built in the order they are listed, so fs exists when its address is passed on. As a
  // member of this class it would be built only after the base that uses it.
  MbMigrateManifest() : MbMigrateMoto(&fs) {}
};

TEST_F(MbMigrateManifest, AnUnwrittenManifestWarnsAndTheSwitchHappens) {
  // Set only now, so that SetUp ran with a working file system.
  fs.failing = true;
  auto job = run({{"kind", "umzug"}, {"target", target(bucket())}});
  EXPECT_EQ(job->Status, "warning") << job->Error;
  ASSERT_EQ(job->Warnings.size(), 1u);
  EXPECT_TRUE(job->Warnings[0].starts_with("Umzug: Manifest nicht geschrieben: "))
      << job->Warnings[0];
  EXPECT_EQ(job->Result["switched"], true);
  EXPECT_EQ(f.svc->loadTenant("4711").Storage.Kind, "s3");
}

TEST_F(MbMigrateMoto, RefusalsBeforeAnythingIsCopied) {
  // Bucket "x" is never created. That the cases using it end with their own messages, and not with
  // "Ziel nicht lesbar", shows that these checks come before the target is read.
  Json noSecret = target("x");
  noSecret.erase("secretKey");
  struct Case {
    std::string name;
    Json opts;
    std::string error;  // a prefix
  } cases[] = {
      {"area in other case",
       {{"area", "Backup"}, {"target", target("x")}},
       "area: sicherung oder archiv"},
      {"target of the wrong kind", {{"target", {{"kind", "local"}}}}, "Zielart muss s3 sein"},
      {"no target", Json::object(), "Zielart muss s3 sein"},
      {"target undecodable", {{"target", {{"kind", 5}}}}, "Zielangabe ungültig"},
      {"archive without add-on",
       {{"area", "archive"}, {"target", target("x")}},
       "Zusatzmodul nicht gebucht"},
      {"no secret key", {{"target", noSecret}}, "S3-Ziel unvollständig"},
      {"target bucket missing", {{"target", target("gibt-es-nicht")}}, "Ziel nicht lesbar: "},
  };
  for (const Case& c : cases) {
    auto job = run(c.opts);
    EXPECT_EQ(job->Status, "failed") << c.name;
    EXPECT_TRUE(job->Error.starts_with(c.error)) << c.name << ": " << job->Error;
  }
  // One look after the loop is enough, since a switch made by any of the cases would still be
  // visible.
  EXPECT_EQ(f.svc->tenant("4711")->Storage.Kind, "local");
}

// Archive objects take their lock from where the source keeps it: the ".sperre" note of a
// local store, the object's own retention on S3 (read through the shim, since moto answers
// "?retention" with the object's bytes).
TEST_F(MbMigrateMoto, ArchiveObjectsCarryTheirRetentionAndHold) {
  // Port 0 lets the system pick a free port, which shim.port() then tells. The shim has to live to
  // the end of the test, as both S3 stores talk through it.
  testing::PythonPeer shim("s3_retention_shim.py",
                           {"--upstream", moto->endpoint(), "--listen", "127.0.0.1:0"});
  const std::string ep = "http://127.0.0.1:" + std::to_string(shim.port());
  const CancelCtx ctx;
  const std::string key = "4711/mail/2026/01/abc.eml";
  mbStorageCfg lockedCfg = mbReadStorageCfg(target(bucket(), ep));
  lockedCfg.area = "archiv";
  auto first = mbOpenStore(f.dir.path(), lockedCfg);
  auto local = std::make_shared<mbLocalStore>(f.dir.file("archiv-quelle"));
  // 400 days is far beyond the one day set in target(), so a lock taken from the target's default
  // would not pass. The fraction is cut off because the checks compare whole seconds.
  const Time until = Time::now().add(std::chrono::hours(24 * 400)).truncateToSeconds();
  local->Put(ctx, key, "Nachricht");
  local->Put(ctx, key + ".sperre", mbLockInfoJSON({until, true}));
  // A message without a note and an index object, which needs none: the first must be refused, the
  // second copied.
  local->Put(ctx, "4711/mail/2026/01/ohne.eml", "ohne Vermerk");
  local->Put(ctx, "4711/index/2026-01", "Index");

  mbMigOne one = migrateOne(*f.svc, ctx, *local, *first, key, "archiv", false, false);
  EXPECT_TRUE(one.wrote);
  EXPECT_EQ(one.entry.Until, formatRFC3339(until));
  EXPECT_TRUE(one.entry.Hold);
  // Asks the store for the lock it really holds, since the returned entry alone would not prove
  // that the lock was set.
  const mbObjectRetention ret = dynamic_cast<mbS3Store&>(*first).objectRetention(ctx, key);
  EXPECT_EQ(ret.until.sec, until.sec);
  EXPECT_TRUE(ret.hold);

  try {
    // Caught by hand because the exact text matters; ADD_FAILURE is reached only if nothing was
    // thrown.
    migrateOne(*f.svc, ctx, *local, *first, "4711/mail/2026/01/ohne.eml", "archiv", false, false);
    ADD_FAILURE() << "copied without its lock";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Sperrvermerk (.sperre) fehlt – Frist unbekannt, nicht kopiert");
  }
  one = migrateOne(*f.svc, ctx, *local, *first, "4711/index/2026-01", "archiv", false, false);
  EXPECT_TRUE(one.entry.Until.empty());

  // A message whose retention has already ended still moves: the store gets the shortest
  // lock it accepts, the record the end the rules gave.
  const std::string old = "4711/mail/2011/03/alt.eml";
  const Time ended = Time::now().add(-std::chrono::hours(24 * 400)).truncateToSeconds();
  local->Put(ctx, old, "Alte Nachricht");
  local->Put(ctx, old + ".sperre", mbLockInfoJSON({ended, false}));
  one = migrateOne(*f.svc, ctx, *local, *first, old, "archiv", false, false);
  EXPECT_TRUE(one.wrote);
  EXPECT_EQ(one.entry.Until, formatRFC3339(ended));
  // S3 rejects a lock date in the past, so the ended date cannot be set itself. The test asks only
  // for some date after now, while the entry keeps the true end.
  EXPECT_GT(dynamic_cast<mbS3Store&>(*first).objectRetention(ctx, old).until.sec, Time::now().sec);

  // From that S3 store on to another: no notes there, the object's own lock goes along.
  mbStorageCfg secondCfg = mbReadStorageCfg(target(bucket(), ep));
  secondCfg.area = "archiv";
  auto second = mbOpenStore(f.dir.path(), secondCfg);
  // The source is the object copied in the first step, so date and hold must come through two
  // moves in a row unchanged.
  one = migrateOne(*f.svc, ctx, *first, *second, key, "archiv", false, true);
  EXPECT_EQ(one.entry.Until, formatRFC3339(until));
  EXPECT_TRUE(one.entry.Hold);
  const mbObjectRetention moved = dynamic_cast<mbS3Store&>(*second).objectRetention(ctx, key);
  EXPECT_EQ(moved.until.sec, until.sec);
  EXPECT_TRUE(moved.hold);
}

// A local mail archive moved as a whole: every message object with the lock of its note, the
// index copies without one, and the customer's archive opened from the target afterwards.
TEST_F(MbMigrateMoto, MovesTheMailArchiveWithItsLocks) {
  const CancelCtx ctx;
  // The archive's figures join the statistics through its registration.
  mbRegisterArchive(f.svc->reg);
  f.addCustomer("k1", mbDefaultPolicy(), [&](mbTenant& t) {
    t.Domain = "firma.de";
    mbMailPolicy mail;
    mail.Archiving = true;
    mail.Storage.Kind = "local";
    mail.Storage.Path = f.dir.file("archiv");
    t.Mail = mail;
  });
  f.svc->arcInit(ctx, "k1", parseJson(mbMailPolicyJSON(*f.svc->tenant("k1")->Mail)));
  {
    std::unique_ptr<mbArc> arc = f.svc->arcOpen(ctx, *f.svc->tenant("k1"));
    // The two mails differ only in their subject, which is enough to make them different messages,
    // so both must come back as "added" and not as duplicates.
    for (const char* subject : {"Angebot", "Rechnung"}) {
      const std::string msg = std::string("From: a@firma.de\r\nTo: b@kunde.de\r\nSubject: ") +
                              subject +
                              "\r\nDate: Fri, 31 May 2024 10:00:00 +0200\r\n\r\nGuten Tag\r\n";
      ASSERT_EQ(arc->ingest(ctx, *f.svc->tenant("k1"), msg, {.Mailbox = "a@firma.de"}).result,
                "added");
    }
    // Saved while the archive is open; the block ends right after, so no open handle is left when
    // the job moves the files.
    arc->save(ctx);
  }
  const mbStatsRecord before = storageStats(*f.svc, ctx, *f.svc->tenant("k1"), nullptr);
  ASSERT_EQ(before.Workloads.count("archive"), 1u) << mbStatsJSON(before);
  EXPECT_EQ(before.Workloads.at("archive").Items, 2);
  // The deep analysis decrypts both messages.
  ::testing::internal::CaptureStdout();
  mbDeepArchive(ctx, *f.svc, *f.svc->tenant("k1"));
  const std::string deep = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(
      deep.starts_with("  -- GoBD-Archiv tief (alle .eml entschlüsselt)\n  archiv     "
                       "Blobs      2  Klartext "))
      << deep;
  // Neither mail has an attachment, so there is nothing to save by storing attachments once.
  EXPECT_TRUE(deep.ends_with("(mögliche Ersparnis durch Anhangs-Dedup im Archiv 0 B)\n")) << deep;

  const std::string b = bucket();
  auto job = run({{"area", "archive"}, {"target", target(b)}}, "k1");
  ASSERT_EQ(job->Status, "ok") << job->Error;
  // The request says "archive", while the result and the manifest's name say "archiv".
  EXPECT_EQ(job->Result["area"], "archiv");
  EXPECT_EQ(job->Result["switched"], true);
  std::string manifest;
  for (const auto& e : std::filesystem::directory_iterator(f.svc->tdir("k1"))) {
    if (e.path().filename().string().starts_with("umzug-archiv-"))
      manifest = e.path().filename().string();
  }
  ASSERT_FALSE(manifest.empty());
  const std::vector<mbMigEntry> entries = mbParseMigManifest(f.svc->readEnc("k1", manifest));
  EXPECT_EQ(int64_t(entries.size()), job->Result["verified"].get<int64_t>());
  int locked = 0;
  for (const mbMigEntry& e : entries) {
    // The notes must not be moved as objects of their own: what they say travels as the lock of
    // their message.
    EXPECT_FALSE(e.Key.ends_with(".sperre")) << e.Key;
    // Holds in both directions: a key that needs a lock has an end date, and a key that needs none
    // has no date.
    EXPECT_EQ(e.Until.empty(), !mbArcNeedsLock(e.Key)) << e.Key;
    locked += e.Until.empty() ? 0 : 1;
  }
  // The two messages at least; other keys may need a lock as well, such as "archiv.json" in the
  // first test.
  EXPECT_GE(locked, 2);

  const mbTenant moved = f.svc->loadTenant("k1");
  ASSERT_TRUE(moved.Mail);
  EXPECT_EQ(moved.Mail->Storage.Bucket, b);
  EXPECT_EQ(moved.Storage.Kind, "local") << "the repository stays where it was";
  std::unique_ptr<mbArc> arc = f.svc->arcOpen(ctx, *f.svc->tenant("k1"));
  ASSERT_TRUE(arc->s3);
  // Counts the messages read, because the loops alone would also pass on an archive without months
  // or entries.
  int read = 0;
  for (const std::string& m : arc->state.Months) {
    for (const mbArcEntry& e : arc->shard(m)) {
      EXPECT_NE(arc->raw(ctx, e).find("Guten Tag"), std::string::npos);
      ++read;
    }
  }
  EXPECT_EQ(read, 2);
}

}  // namespace
}  // namespace pelkar
