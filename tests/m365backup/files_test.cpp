// The files workload: the item rules and the state's stored form, the sharing flags, the
// push side of the chunker, and whole runs against the python3 stub of the Microsoft
// services with scripted delta pages (expired token, refused first page, a filesItem gone, the
// volume limit, shared items).

#include "m365backup/files/backup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "base/crypto.h"
#include "base/quickxor.h"
#include "base/text.h"
#include "m365backup/mb_service_fixture.h"
#include "m365backup/repository/chunker.h"
#include "m365backup/service/graph.h"
#include "m365backup/service/jobs.h"
#include "m365backup/service/registry.h"
#include "support/fault_store.h"
#include "support/python_peer.h"

namespace pelkar {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

// Tests the files workload from its single functions up to whole jobs. filesItem() makes the delta
// entries that both the direct mbApplyDelta calls and the scripted answers use. For the job tests
// FilesStub writes the script, starts the peer and sets up one customer whose requests go there; a
// test then compares the job's result with the request log, the snapshots and the saved drive
// state. Scripts cover several runs in a row, so the order of their entries and their "times" must
// fit the number of requests that the runs make.
Json filesItem(const std::string& id, const std::string& name, int64_t size, const std::string& tag,
               Json extra = Json::object()) {
  Json j = {{"id", id},
            {"name", name},
            {"size", size},
            {"cTag", tag},
            {"parentReference", {{"id", "root"}}},
            {"file", {{"hashes", {{"quickXorHash", "q-" + id}}}}},
            {"lastModifiedDateTime", "2026-01-02T03:04:05Z"}};
  // Replaces whole top-level keys: an extra "file" would drop the hashes set above instead of
  // being merged with them.
  j.update(extra);
  return j;
}

// Applies three delta pages to one state, so each step builds on what the one before left: first
// sight, then a change and a deletion, then a re-enumeration.
TEST(MbFiles, ItemRulesAndStoredForm) {
  mbDriveState st;
  mbDeltaResult r1;
  mbApplyDelta(st,
               Json{{"value",
                     {{{"id", "root"}, {"name", "root"}, {"root", Json::object()}},
                      {{"id", "F"},
                       {"name", "Ordner"},
                       {"folder", Json::object()},
                       {"parentReference", {{"id", "root"}}}},
                      filesItem("a", "a.txt", 5, "t1",
                                {{"fileSystemInfo",
                                  {{"lastModifiedDateTime", "2020-01-01T00:00:00Z"},
                                   {"createdDateTime", "2019-01-01T00:00:00Z"}}},
                                 {"lastModifiedBy", {{"user", {{"displayName", "Anna"}}}}}}),
                      filesItem("e", "leer.txt", 0, "t0"),
                      filesItem("s", "geteilt.txt", 3, "t2", {{"shared", Json::object()}}),
                      {{"name", "ohne id"}},
                      7}}},
               true, r1);
  // "e" has no bytes, so there is nothing to download for it.
  EXPECT_EQ(r1.fetch, (std::vector<std::string>{"a", "s"}));
  // The root's permissions are read too, although it carries no sharing annotation.
  EXPECT_EQ(r1.perms, (std::vector<std::string>{"root", "s"}));
  // Counts the files "a", "e" and "s"; the root and the folder are not among them.
  EXPECT_EQ(r1.added, 3);
  // These are root, F, a, e and s. The entry without an ID and the bare number 7 are passed over
  // without an error.
  EXPECT_EQ(st.Items.size(), 5u);
  const mbItem& a = st.Items["a"];
  // The time in fileSystemInfo goes before the entry's own lastModifiedDateTime, which says 2026.
  EXPECT_EQ(a.Mod, "2020-01-01T00:00:00Z");
  EXPECT_EQ(a.Created, "2019-01-01T00:00:00Z");
  EXPECT_EQ(a.ModBy, "Anna");
  EXPECT_TRUE(a.Pending);
  // The hashes of an empty file are known without a download, so the item is complete at once and
  // not pending.
  EXPECT_EQ(st.Items["e"].SHA, sha256Hex(""));
  EXPECT_EQ(st.Items["e"].OurQXH, mbQuickXor().Sum());
  EXPECT_FALSE(st.Items["e"].Pending);

  // As a download would leave them: "a" stored, "s" with its permission blob.
  st.Items["a"].Pending = false;
  st.Items["a"].Chunks = {"c1"};
  st.Items["s"].Pending = false;
  st.Items["s"].Chunks = {"c2"};
  st.Items["s"].Perms = "p1";
  st.Items["s"].Links = "anonym";

  mbDeltaResult r2;
  mbApplyDelta(st,
               Json{{"value",
                     {filesItem("a", "a.txt", 5, "t1"),
                      filesItem("s", "geteilt.txt", 3, "t3"),
                      {{"id", "e"}, {"deleted", Json::object()}},
                      {{"id", "weg"}, {"deleted", Json::object()}}}}},
               true, r2);
  // "a" comes again with the content tag t1 and is left alone; "s" has the same size as before but
  // went from t2 to t3, which is enough to fetch it again.
  EXPECT_EQ(r2.fetch, (std::vector<std::string>{"s"}));
  EXPECT_EQ(r2.changed, 1);
  EXPECT_EQ(r2.added, 0);
  // Only "e" counts. "weg" was never in the state, so its deletion changes nothing.
  EXPECT_EQ(r2.deleted, 1);
  EXPECT_TRUE(r2.perms.empty());  // shared kept without the annotation, perms known
  // An entry with an unchanged tag must not lose the chunks already stored, or the snapshot would
  // list the file without its content.
  EXPECT_EQ(st.Items["a"].Chunks, (std::vector<std::string>{"c1"}));
  EXPECT_TRUE(st.Items["s"].Shared);
  EXPECT_EQ(st.Items["s"].Perms, "p1");
  EXPECT_EQ(st.Items["s"].Links, "anonym");
  EXPECT_EQ(st.Items.count("e"), 0u);

  // The stored form: short keys, empty ones left out, and read back unchanged.
  st.DeltaLink = "https://x/delta?token=1";
  st.Resyncs = 2;
  const std::string text = mbDriveStateJSON(st);
  EXPECT_THAT(text, HasSubstr(R"("F":{"id":"F","p":"root","n":"Ordner","f":true})"));
  // A time that was never set is written out as the year 1, unlike empty strings, which are left
  // out.
  EXPECT_THAT(text, HasSubstr(R"("lastPerms":"0001-01-01T00:00:00Z")"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("nextLink")));
  const mbDriveState back = mbReadDriveState(parseJson(text));
  // Comparing the two texts checks writing and reading together: a stored field that the reader
  // dropped would be missing from the second text.
  EXPECT_EQ(mbDriveStateJSON(back), text);

  // A re-enumeration drops the kept sharing flag and queues shared items again.
  st.Resync = true;
  mbDeltaResult r3;
  mbApplyDelta(st, Json{{"value", {filesItem("s", "geteilt.txt", 3, "t3")}}}, true, r3);
  // The same entry without "shared" kept the flag in the second page above. With Resync set the
  // listing counts as complete, so a missing annotation means that the item is not shared.
  EXPECT_FALSE(st.Items["s"].Shared);
  // While Resync is set, the listed IDs are noted in Seen.
  EXPECT_TRUE(st.Seen.count("s"));
}

// Domains match without regard to case and also cover subdomains, but only at a dot:
// "mail.kunde.de" belongs to "kunde.de", while "fremdkunde.de" merely ends in the same letters.
TEST(MbFiles, DomainsAndSharingFlags) {
  const std::vector<std::string> dom = {"kunde.de"};
  struct Case {
    const char* addr;
    std::vector<std::string> domains;
    bool in;
  } cases[] = {
      {"Anna@Kunde.DE", dom, true},    {"a@mail.kunde.de", dom, true},
      {"a@fremdkunde.de", dom, false}, {"a@kunde.de.evil", dom, false},
      {"a@kunde.de", {}, false},  // no domain known: nobody counts as internal
  };
  for (const Case& c : cases) EXPECT_EQ(mbInDomains(c.addr, c.domains), c.in) << c.addr;

  const Json perms = Json::array({
      {{"roles", {"read"}}, {"link", {{"type", "view"}, {"scope", "anonymous"}}}},
      {{"roles", {"write"}},
       {"grantedToV2",
        {{"user", {{"displayName", "Gast"}, {"email", "gast_x.de#EXT#@kunde.de"}}}}}},
      {{"roles", {"read"}},
       {"grantedToV2", {{"user", {{"displayName", "Bert"}, {"email", "bert@kunde.de"}}}}},
       {"inheritedFrom", {{"id", "p"}}}},
  });
  // Without a known domain Bert counts as external as well. The flags stay the same, because the
  // guest has already set "extern".
  struct Want {
    std::vector<std::string> domains;
    std::string links;
  } wants[] = {{dom, "anonym,extern"}, {{}, "anonym,extern"}};
  for (const Want& w : wants) {
    // The three permissions add to one set. Being sorted, it gives the joined text a fixed order.
    std::set<std::string> flags;
    std::vector<mbPermEntry> got;
    for (const Json& p : perms) got.push_back(mbPermFromGraph(p, w.domains, flags));
    EXPECT_EQ(join(std::vector<std::string>(flags.begin(), flags.end()), ","), w.links);
    EXPECT_EQ(got[0].Kind, "link");
    // The guest's address ends in the customer's own domain; the #EXT# in it is what marks the
    // account as foreign.
    EXPECT_TRUE(got[1].External);
    // Bert is internal as soon as his domain is known.
    EXPECT_EQ(got[2].External, w.domains.empty());
    EXPECT_TRUE(got[2].Inherited);
    EXPECT_EQ(got[2].Principals, (std::vector<std::string>{"Bert <bert@kunde.de>"}));
  }
  std::set<std::string> flags;
  mbPermEntry e = mbPermFromGraph(
      Json{{"link", {{"scope", "organization"}}},
           {"grantedToIdentitiesV2", {{{"siteUser", {{"displayName", "C"}, {"loginName", "c"}}}}}}},
      dom, flags);
  EXPECT_EQ(flags, (std::set<std::string>{"benutzer", "organisation"}));
  // A site user has no mail address here, so the login name takes its place between the angle
  // brackets.
  EXPECT_EQ(e.Principals, (std::vector<std::string>{"C <c>"}));
  std::string out;
  JsonWriter w(out);
  mbWritePermEntry(w, e);
  EXPECT_EQ(
      out,
      R"({"roles":[],"kind":"link","linkScope":"organization","principals":["C \u003cc\u003e"]})");
}

// Cuts must depend on the content alone and not on the sizes in which it arrives; otherwise the
// same file would give other chunks and could not share those already stored.
TEST(MbFiles, PushChunkerCutsAsThePullOne) {
  // The fixed seed gives the same 13 MiB on each run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  std::string data(size_t(13) << 20, '\0');
  for (char& c : data) c = char(rng() % 7);  // repetitive enough for early cuts too
  std::vector<std::string> pull;
  mbBytesReader r(data);
  mbChunker ch(r, kMbContentChunks);
  while (auto c = ch.Next()) pull.push_back(*c);
  // Small pieces, pieces one byte above 64 KiB so that they drift against round offsets, and one
  // of 9 MiB that brings the data in two parts, 9 and 4 MiB.
  for (size_t piece : {size_t(1) << 10, size_t(65537), size_t(9) << 20}) {
    std::vector<std::string> push;
    mbChunkPush p(kMbContentChunks);
    // Copies the viewed bytes, so the comparison does not depend on how long the chunker keeps
    // them.
    auto emit = [&push](std::string_view c) { push.emplace_back(c); };
    for (size_t at = 0; at < data.size(); at += piece) {
      // substr stops at the end of the data: with pieces of 65537 bytes the 208th and last one has
      // 65329.
      p.push(std::string_view(data).substr(at, piece), emit);
    }
    // Hands out the remainder after the last cut, which no further input would push out.
    p.finish(emit);
    EXPECT_EQ(push, pull) << piece;
  }
}

// ---- runs against the stub

const std::string kFilesG = "/graph.microsoft.com/v1.0";

// One scripted answer with a JSON body. Through "extra" an entry gets its "query", which tells
// requests to the same path apart, and its "times" for repeated use.
Json filesEntry(std::string path, int status, Json body, Json extra = Json::object()) {
  Json e = {{"path", std::move(path)}, {"status", status}, {"json", std::move(body)}};
  e.update(extra);
  return e;
}
// Like filesEntry, but the body goes out as it stands, which file content needs.
Json filesRaw(std::string path, std::string body, Json extra = Json::object()) {
  Json e = {{"path", std::move(path)}, {"status", 200}, {"body", std::move(body)}};
  e.update(extra);
  return e;
}

// Holds all that a job test needs. Members are destroyed in reverse order, so the service ends
// before the peer and the peer before the directory with its script and log.
struct FilesStub {
  testing::TempDir files;
  std::unique_ptr<testing::PythonPeer> stub;
  testing::ServiceFixture f;

  FilesStub(const Json& script, mbPolicy pol = mbDefaultPolicy(), const char* domain = "kunde.de") {
    // The stream is a temporary that closes at the end of the statement, so the script is
    // completely on disk before the peer starts.
    std::ofstream(files.file("script.json")) << script.dump();
    stub = std::make_unique<testing::PythonPeer>(
        "m365_stub.py", std::vector<std::string>{"--port-line", "--log", files.file("log.jsonl"),
                                                 "--script", files.file("script.json")});
    setenv("M365B_ALLOW_SIM", "1", 1);
    mbRegisterFiles(f.svc->reg);
    pol.SharePoint = pol.Teams = false;
    f.addCustomer("4711", pol, [&](mbTenant& t) {
      t.TenantID = "t-1";
      t.Domain = domain;
      t.Read = mbCreds{"app", "geheim", "", ""};
      // The port is known only once the peer is running, so the peer has to be started before the
      // customer is added.
      t.Sim = "http://127.0.0.1:" + std::to_string(stub->port());
    });
  }
  ~FilesStub() { unsetenv("M365B_ALLOW_SIM"); }

  // Blocks until the job has ended, so the request log and the repository can be looked at
  // straight after it.
  std::shared_ptr<mbJob> run(Json opts = Json::object()) {
    std::shared_ptr<mbJob> job = f.svc->startJob("4711", "files", std::move(opts), runFiles);
    f.svc->waitJobs();
    return job;
  }
  // Reads the whole log again on each call. Its size before a run therefore marks where the
  // entries of that run begin.
  std::vector<Json> log() { return testing::readJsonLines(files.file("log.jsonl")); }
  // The paths of the requests after the first `from`, without the token requests.
  std::vector<std::string> paths(size_t from = 0) {
    std::vector<std::string> out;
    std::vector<Json> l = log();
    // "from" counts log entries including the token requests, so it must come from log().size()
    // and not from the length of an earlier paths() result.
    for (size_t i = from; i < l.size(); ++i) {
      const std::string p = l[i]["path"];
      if (p.find("oauth2") == std::string::npos)
        out.push_back(p + "?" + l[i]["query"].get<std::string>());
    }
    return out;
  }
};

Json filesUsers(std::initializer_list<const char*> ids) {
  Json v = Json::array();
  for (const char* id : ids) {
    v.push_back({{"id", id},
                 {"userPrincipalName", std::string(id) + "@kunde.de"},
                 {"displayName", std::string("Nutzer ") + id}});
  }
  return {{"value", v}};
}

// Two runs over one script. In both the second drive fails, which makes the job a warning and must
// not disturb the first drive.
TEST(MbFiles, DeltaRunsExpiryAndPermissions) {
  const std::string d1 = kFilesG + "/drives/d1";
  const Json root = {{"id", "root"}, {"name", "root"}, {"root", Json::object()}};
  const Json folder = {{"id", "F"},
                       {"name", "Ordner"},
                       {"folder", Json::object()},
                       {"parentReference", {{"id", "root"}}}};
  // The port is not known when the script is written, so "{stub}" stands where the peer's own
  // address belongs.
  const Json first = {
      {"value",
       {root, folder, filesItem("a", "a.txt", 5, "t1"), filesItem("b", "leer", 0, "t0"),
        filesItem("c", "geteilt.txt", 3, "t2", {{"shared", Json::object()}})}},
      {"@odata.nextLink", "{stub}" + d1 + "/root/delta?token=p2"}};
  // The second enumeration: "a" changed, "d" gone.
  const Json again = {
      {"value",
       {root, folder, filesItem("a", "a.txt", 10, "t1b"), filesItem("b", "leer", 0, "t0"),
        filesItem("c", "geteilt.txt", 3, "t2", {{"shared", Json::object()}})}},
      {"@odata.deltaLink", "{stub}" + d1 + "/root/delta?token=d2"}};
  // An anonymous link, a guest marked by #EXT# and a colleague: the first two set a flag each, the
  // third sets none.
  const Json perms = {
      {"value",
       {{{"roles", {"read"}}, {"link", {{"type", "view"}, {"scope", "anonymous"}}}},
        {{"roles", {"write"}},
         {"grantedToV2", {{"user", {{"displayName", "Gast"}, {"email", "g#EXT#@kunde.de"}}}}}},
        {{"roles", {"read"}},
         {"grantedToV2", {{"user", {{"displayName", "Bert"}, {"email", "bert@kunde.de"}}}}}}}}};
  const Json expired = {{"error", {{"code", "resyncRequired"}, {"message", "Token abgelaufen"}}}};
  const Json bad = {{"error", {{"code", "invalidRequest"}, {"message", "Prefer"}}}};
  // Answers for both runs. "$select" marks the start of an enumeration and "token=" its
  // continuation, so the two kinds of delta request cannot take each other's answers. The refusal
  // of d2 is there four times: two requests in each of two runs.
  const Json script = Json::array({
      filesEntry(kFilesG + "/users", 200, filesUsers({"u1", "u2"}), {{"times", 2}}),
      filesEntry(kFilesG + "/users/u1/drive", 200, {{"id", "d1"}, {"webUrl", "https://x/d1"}},
                 {{"times", 2}}),
      filesEntry(kFilesG + "/users/u2/drive", 200, {{"id", "d2"}}, {{"times", 2}}),
      // Run 1: two pages, "d" gone on download.
      filesEntry(d1 + "/root/delta", 200, first, {{"query", "$select"}}),
      filesEntry(d1 + "/root/delta", 200,
                 {{"value", {filesItem("d", "weg.txt", 4, "t4")}},
                  {"@odata.deltaLink", "{stub}" + d1 + "/root/delta?token=d1"}},
                 {{"query", "token=p2"}}),
      filesRaw(d1 + "/items/a/content", "hallo"),
      filesRaw(d1 + "/items/c/content", "abc"),
      filesEntry(d1 + "/items/d/content", 404, {{"error", {{"code", "itemNotFound"}}}}),
      filesEntry(d1 + "/items/c/permissions", 200, perms),
      filesEntry(d1 + "/items/root/permissions", 200, {{"value", Json::array()}}, {{"times", 2}}),
      // The second drive refuses the first page with and without the header.
      filesEntry(kFilesG + "/drives/d2/root/delta", 400, bad, {{"times", 4}}),
      // Run 2: the delta link has expired; the full enumeration no longer lists "d".
      filesEntry(d1 + "/root/delta", 410, expired, {{"query", "token=d1"}}),
      filesEntry(d1 + "/root/delta", 200, again, {{"query", "$select"}}),
      filesRaw(d1 + "/items/a/content", "hallo, neu"),
  });
  FilesStub s(script);

  std::shared_ptr<mbJob> job = s.run();
  {
    std::lock_guard lock(job->mu);
    ASSERT_EQ(job->Status, "warning") << job->Error << job->Result.dump();
    EXPECT_EQ(job->Result["drivesFound"], 2);
    EXPECT_EQ(job->Result["drivesFailed"], 1);
    // Counts a, b, c and d; "d" was listed as new although its content could not be fetched any
    // more.
    EXPECT_EQ(job->Result["newFiles"], 4);
    EXPECT_EQ(job->Result["linksAnonymous"], 1);
    EXPECT_EQ(job->Result["sharedExternal"], 1);
    // Only "a" and "c" brought bytes to compare: "b" is empty and "d" was gone. A mismatch is
    // counted, but the content is kept.
    EXPECT_EQ(job->Result["hashMismatch"], 2);  // the stub's hashes are made up
    EXPECT_THAT(
        job->Warnings,
        Contains(::testing::StartsWith("OneDrive Nutzer u2: Delta: Microsoft 400 invalidRequest")));
  }
  std::vector<Json> log = s.log();
  std::vector<Json> d2;
  for (const Json& l : log) {
    if (l["path"] == kFilesG + "/drives/d2/root/delta") d2.push_back(l);
  }
  // Two requests and no more: once the request without the header is refused too, the drive is
  // given up.
  ASSERT_EQ(d2.size(), 2u);
  EXPECT_TRUE(d2[0]["headers"].contains("Prefer"));
  EXPECT_FALSE(d2[1]["headers"].contains("Prefer"));

  mbSnapshotList snaps = job->repo->Snapshots(CancelCtx());
  // The refused drive leaves no snapshot, so the only one is that of d1.
  ASSERT_EQ(snaps.snapshots.size(), 1u);
  mbSnapshot snap = snaps.snapshots[0];
  EXPECT_EQ(snap.Kind, "drive");
  EXPECT_EQ(snap.UnitName, "OneDrive Nutzer u1");
  EXPECT_EQ(snap.Owner, "u1@kunde.de");
  // A file that vanished between listing and download does not make the snapshot partial.
  EXPECT_FALSE(snap.Partial);
  EXPECT_EQ(snap.Stats["files"], 4);
  EXPECT_EQ(snap.Stats["folders"], 2);
  EXPECT_EQ(snap.Stats["errors"], 0);
  EXPECT_EQ(snap.Stats["pending"], 0);
  // Five bytes of "hallo" and three of "abc".
  EXPECT_EQ(snap.Stats["downloaded"], 8);
  Json tree;
  job->repo->GetJSON(CancelCtx(), snap.Tree, tree);
  std::map<std::string, mbItem> items;
  for (const Json& v : tree) items[v["id"]] = mbReadItem(v);
  EXPECT_EQ(items["a"].SHA, sha256Hex("hallo"));
  mbQuickXor q;
  q.Write("hallo");
  // This is the hash computed from the received bytes, not the made-up "q-a" that the listing
  // states.
  EXPECT_EQ(items["a"].OurQXH, q.Sum());
  EXPECT_EQ(job->repo->GetBlob(CancelCtx(), items["a"].Chunks.at(0)), "hallo");
  // "d" answered 404, so it stays without content but also without an error or a pending mark;
  // nothing is left to fetch for it later.
  EXPECT_TRUE(items["d"].Chunks.empty());
  EXPECT_TRUE(items["d"].Err.empty());
  EXPECT_FALSE(items["d"].Pending);
  EXPECT_EQ(items["c"].Links, "anonym,extern");
  const Json stored = parseJson(job->repo->GetBlob(CancelCtx(), items["c"].Perms));
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[1]["external"], true);
  // An internal entry leaves the field out instead of writing false.
  EXPECT_FALSE(stored[2].contains("external"));

  const size_t before = log.size();
  job = s.run();
  {
    std::lock_guard lock(job->mu);
    ASSERT_EQ(job->Status, "warning") << job->Error;
    EXPECT_THAT(
        job->Warnings,
        Contains("OneDrive Nutzer u1: Delta-Token abgelaufen – vollständige Neuaufzählung"));
  }
  std::vector<std::string> fetched;
  for (const std::string& p : s.paths(before)) {
    // paths() puts a "?" behind each path even when the query is empty, so the cut is always
    // there.
    if (const std::string bare = p.substr(0, p.find('?')); bare.ends_with("/content")) {
      fetched.push_back(bare);
    }
  }
  // The full enumeration lists "c" again with the tag t2, so its content is reused; only "a", now
  // t1b, is fetched.
  EXPECT_EQ(fetched, std::vector<std::string>{d1 + "/items/a/content"});
  snaps = job->repo->Snapshots(CancelCtx());
  ASSERT_EQ(snaps.snapshots.size(), 2u);
  // The fixture's clock stands still, so both snapshots carry the same time.
  const mbSnapshot& snap2 = snaps.snapshots[snaps.snapshots[0].RunID == job->ID ? 0 : 1];
  ASSERT_EQ(snap2.RunID, job->ID);
  EXPECT_EQ(snap2.Stats.at("deleted"), 1);
  // Items listed again by a re-enumeration are matched with the known ones and do not count as
  // new.
  EXPECT_EQ(snap2.Stats.at("new"), 0);
  EXPECT_EQ(snap2.Stats.at("changed"), 1);
  // Four files before, less "d".
  EXPECT_EQ(snap2.Stats.at("files"), 3);
  std::optional<Json> state = job->svc->loadDriveState("4711", "d1");
  ASSERT_TRUE(state);
  const mbDriveState st = mbReadDriveState(*state);
  // The counter keeps the re-enumeration, while the mark for one in progress is cleared when its
  // last page is done.
  EXPECT_EQ(st.Resyncs, 1);
  EXPECT_FALSE(st.Resync);
  EXPECT_THAT(st.DeltaLink, HasSubstr("token=d2"));
  // The flags found in run 1 outlive the re-enumeration; the script holds the permissions of "c"
  // only once.
  EXPECT_EQ(st.Items.at("c").Links, "anonym,extern");
}

// A files job against a target that refuses every pack ends at the first drive with the
// store's error, and the next drive is not read: the job cannot keep anything it would fetch.
TEST(MbFiles, ATargetThatRefusesEveryWriteEndsTheJob) {
  const Json root = {{"id", "root"}, {"name", "root"}, {"root", Json::object()}};
  Json script = Json::array({
      filesEntry(kFilesG + "/users", 200, filesUsers({"u1", "u2"})),
      filesEntry(kFilesG + "/users/u1/drive", 200, {{"id", "d1"}}),
      filesEntry(kFilesG + "/users/u2/drive", 200, {{"id", "d2"}}),
  });
  // Both drives get complete answers, so a request to d2 would show up in the log if the job went
  // on.
  for (const std::string d : {"d1", "d2"}) {
    script.push_back(filesEntry(
        kFilesG + "/drives/" + d + "/root/delta", 200,
        {{"value", {root, filesItem("a", "a.txt", 5, "t1")}},
         {"@odata.deltaLink", "{stub}" + kFilesG + "/drives/" + d + "/root/delta?token=x"}}));
    script.push_back(filesRaw(kFilesG + "/drives/" + d + "/items/a/content", "hallo"));
  }
  FilesStub s(script);
  // Wraps the repository's store, so it has to be set before the run opens it. Only writes of pack
  // files fail; other keys go through.
  s.f.svc->repoStoreHook = [](std::shared_ptr<mbStore> st) {
    auto faults = std::make_shared<testing::FaultStore>(std::move(st));
    faults->failKeys(testing::FaultStore::Op::Put, "*/packs/*");
    return faults;
  };
  std::shared_ptr<mbJob> job = s.run();
  {
    std::lock_guard lock(job->mu);
    EXPECT_EQ(job->Status, "failed");
    EXPECT_EQ(job->Error, "Schreiben ins Sicherungsziel fehlgeschlagen: Speicherfehler (Test)");
  }
  // The lookup /users/u2/drive does not match this text and remains allowed; what must not occur
  // is a request to the drive itself.
  for (const std::string& p : s.paths()) EXPECT_THAT(p, ::testing::Not(HasSubstr("/drives/d2")));
}

// Three runs: the first stops at the volume limit, the second completes what was left, the third
// meets a drive whose token stays expired.
TEST(MbFiles, VolumeLimitAndRepeatedExpiry) {
  const std::string d1 = kFilesG + "/drives/d1";
  const Json page = {
      {"value", {filesItem("a", "a.txt", 5, "t1"), filesItem("b", "b.txt", 5, "t2")}},
      {"@odata.deltaLink", "{stub}" + d1 + "/root/delta?token=d1"}};
  const Json expired = {{"error", {{"code", "resyncRequired"}, {"message", "abgelaufen"}}}};
  // d2 needs two delta answers for three runs, because the first run skips it. The page of d1 is
  // there twice, since the second run reads it again.
  const Json script = Json::array({
      filesEntry(kFilesG + "/users", 200, filesUsers({"u1", "u2"}), {{"times", 3}}),
      filesEntry(kFilesG + "/users/u1/drive", 200, {{"id", "d1"}}, {{"times", 3}}),
      filesEntry(kFilesG + "/users/u2/drive", 200, {{"id", "d2"}}, {{"times", 3}}),
      filesEntry(d1 + "/root/delta", 200, page, {{"query", "$select"}, {"times", 2}}),
      filesRaw(d1 + "/items/a/content", "hallo"),
      filesRaw(d1 + "/items/b/content", "welt!"),
      filesEntry(kFilesG + "/drives/d2/root/delta", 200,
                 {{"value", Json::array()},
                  {"@odata.deltaLink", "{stub}" + kFilesG + "/drives/d2/root/delta?token=z"}},
                 {{"times", 2}}),
      // Third run: the drive keeps answering that its token expired.
      filesEntry(d1 + "/root/delta", 410, expired, {{"times", 10}}),
  });
  mbPolicy pol = mbDefaultPolicy();
  // Keeps the downloads in order; with several at once "b" could already be under way when the
  // limit is reached.
  pol.MaxParallel = 1;
  // Without permission reads the script needs no answers for them.
  pol.Permissions = false;
  FilesStub s(script, pol);

  std::shared_ptr<mbJob> job = s.run(Json{{"maxBytes", 1}});
  {
    std::lock_guard lock(job->mu);
    ASSERT_EQ(job->Status, "partial") << job->Error;
    EXPECT_EQ(job->Result["skippedDrives"], 1);
  }
  std::optional<Json> state = job->svc->loadDriveState("4711", "d1");
  ASSERT_TRUE(state);
  mbDriveState st = mbReadDriveState(*state);
  // The state still points at the page itself and not at the delta link in its answer. Moving on
  // with "b" unfetched would lose the file, as an unchanged item does not come up in later deltas.
  EXPECT_THAT(st.NextLink, HasSubstr("/root/delta?$select="));
  EXPECT_TRUE(st.Items.at("b").Pending);
  EXPECT_TRUE(st.Items.at("b").Chunks.empty());
  EXPECT_TRUE(job->repo->Snapshots(CancelCtx()).snapshots.at(0).Partial);

  const size_t before = s.log().size();
  job = s.run();
  {
    std::lock_guard lock(job->mu);
    ASSERT_EQ(job->Status, "ok") << job->Error << job->Result.dump();
  }
  const std::vector<std::string> paths = s.paths(before);
  // The position of the first request whose path starts so, or the number of paths if there is
  // none; a missing download of "b" therefore fails the comparison below.
  auto at = [&paths](const std::string& p) {
    return std::find_if(paths.begin(), paths.end(),
                        [&p](const std::string& x) { return x.starts_with(p); }) -
           paths.begin();
  };
  // Downloads left over from the last run come before the page is read again.
  EXPECT_LT(at(d1 + "/items/b/content"), at(d1 + "/root/delta"));
  st = mbReadDriveState(*job->svc->loadDriveState("4711", "d1"));
  EXPECT_TRUE(st.NextLink.empty());
  EXPECT_EQ(st.Items.at("b").SHA, sha256Hex("welt!"));
  // Content stays alive for the cleanup through the drive state and through the snapshot.
  mbBlobSet fromState, fromSnap;
  // The callback registered last is that of mbRegisterFiles, called here directly as a cleanup
  // would.
  s.f.svc->reg.stateLive.back()(*s.f.svc, "4711", fromState);
  EXPECT_TRUE(fromState.count(st.Items.at("b").Chunks.at(0)));
  mbSnapshot last;
  // A run leaves one snapshot per drive, and two made in the same second come back in no
  // fixed order: the one of d1 is picked by its unit.
  for (const mbSnapshot& sn : job->repo->Snapshots(CancelCtx()).snapshots) {
    if (sn.RunID == job->ID && sn.Unit == "d1") last = sn;
  }
  // The chunks of the tree are put in here by the caller; live() then adds those of the files that
  // the tree lists.
  fromSnap.insert(last.Tree.begin(), last.Tree.end());
  s.f.svc->reg.bySnapshot("drive")->live(CancelCtx(), *job->repo, last, fromSnap);
  EXPECT_TRUE(fromSnap.count(st.Items.at("b").Chunks.at(0)));
  EXPECT_TRUE(fromSnap.count(last.Tree.at(0)));

  // The delta link and the fresh enumeration after it both get 410. The run then gives up on this
  // drive with a warning instead of starting over without end.
  job = s.run();
  std::lock_guard lock(job->mu);
  EXPECT_EQ(job->Status, "warning");
  EXPECT_THAT(job->Warnings, Contains("OneDrive Nutzer u1: Delta: Token wiederholt abgelaufen"));
}

}  // namespace
}  // namespace pelkar
