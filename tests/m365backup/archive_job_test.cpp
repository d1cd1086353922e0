// The job "archive": whole runs against the simulator role behind the counting proxy (the
// folders and drafts it never reads, duplicates, the item limit, a second run that asks only
// for changes), against the python3 stub with scripted answers (expired delta links, missing,
// unreadable and oversized messages), and beside another writer of the same archive.

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/http/http.h"
#include "m365backup/archive/core.h"
#include "m365backup/archive/seal.h"
#include "m365backup/mail/model.h"
#include "m365backup/mb_service_fixture.h"
#include "m365backup/service/graph.h"
#include "m365backup/service/jobs.h"
#include "m365backup/service/process.h"
#include "m365backup/service/registry.h"
#include "m365backup/sim_peer.h"
#include "support/python_peer.h"

namespace pelkar {
namespace {

// Each run goes through the service's job queue, and the tests then compare three things: the
// counters in the job's result, the archive and mailbox state read back from disk, and the log of
// requests the peer received. The mailbox state links the runs, as it holds the delta link of each
// folder and the ids already archived, so most tests run the job several times in one environment.
// Against the stub the answers are scripted in advance, and their order decides what each run
// sees. Writers beside the job go through ArcJobEnv::ingest, which follows the locking the archive
// needs.
const CancelCtx kJobCtx;

// A customer with archiving on, whose Graph requests go to `endpoint`, and its archive.
struct ArcJobEnv {
  testing::ServiceFixture f;

  // The environment variable allows the customer's endpoint to point at a local peer. It applies
  // to the whole process and the destructor removes it, so two of these environments must not
  // overlap. The archive is initialised last, from the policy stored with the customer.
  ArcJobEnv(const std::string& endpoint, const std::string& tenantID) {
    setenv("M365B_ALLOW_SIM", "1", 1);
    mbRegisterMail(f.svc->reg);
    f.addCustomer("4711", mbDefaultPolicy(), [&](mbTenant& t) {
      t.TenantID = tenantID;
      t.Domain = "k.de";
      t.Read = mbCreds{"app", "geheim", "", ""};
      t.Sim = endpoint;
      mbMailPolicy mail;
      mail.Archiving = true;
      mail.Internal = true;
      mail.Storage.Kind = "local";
      mail.Storage.Path = f.dir.file("archiv");
      t.Mail = mail;
    });
    f.svc->arcInit(kJobCtx, "4711", parseJson(mbMailPolicyJSON(*tenant().Mail)));
  }
  ~ArcJobEnv() { unsetenv("M365B_ALLOW_SIM"); }

  const mbTenant& tenant() { return *f.svc->tenant("4711"); }
  std::unique_ptr<mbArc> open() { return f.svc->arcOpen(kJobCtx, tenant()); }
  // Waits until the job has ended, so the returned job can be read without further
  // synchronisation. Calling this again continues from the state the previous run saved.
  std::shared_ptr<mbJob> run(Json opts = Json::object()) {
    std::shared_ptr<mbJob> job = f.svc->startJob("4711", "archive", std::move(opts), runArchive);
    f.svc->waitJobs();
    return job;
  }
  // Reads all months listed in the saved state and copies the entries, since they belong to an
  // archive that is closed on return. The order is by month, not by number.
  std::vector<mbArcEntry> entries() {
    std::unique_ptr<mbArc> a = open();
    std::vector<mbArcEntry> out;
    for (const std::string& month : a->state.Months) {
      for (const mbArcEntry& e : a->shard(month)) out.push_back(e);
    }
    return out;
  }
  // Decrypts the mailbox's state file as the last run left it; the id goes through mbSafeName, as
  // it is part of the file name.
  mbArcMbxState mailbox(const std::string& id) {
    return mbParseArcMbxState(
        f.svc->readEnc("4711", "archiv/postfaecher/" + mbSafeName(id) + ".enc"));
  }
  // Ingests and saves as any other writer does: under the lock, on the current state.
  void ingest(std::unique_ptr<mbArc>& a, const std::string& raw, const std::string& source) {
    std::lock_guard lock(mbArcLock(*f.svc, "4711").mu);
    // The caller keeps the archive between calls and it is reopened only when another writer has
    // saved since. The check has to happen under the lock: numbers given out from a stale state
    // would be used twice, and saving it would drop the other writer's entries.
    if (!a || a->changedSinceOpen()) a = open();
    mbArcSource src;
    src.Source = source;
    ASSERT_EQ(a->ingest(kJobCtx, tenant(), raw, src).result, "added");
    a->save(kJobCtx);
  }
};

// Returns -1 for a counter that is missing or not a number, which keeps "not reported" apart from
// a reported 0.
int64_t resultOf(const mbJob& job, const char* key) {
  const auto it = job.Result.find(key);
  return it == job.Result.end() || !it->is_number() ? -1 : it->get<int64_t>();
}

// ---- against the simulator ----

TEST(MbArcJobSim, SkipsDraftsAndJunkHonoursTheLimitAndLaterFetchesOnlyChanges) {
  testing::MbSimPeer sim;
  testing::TempDir files;
  const std::string logFile = files.file("log.jsonl");
  // The proxy stands between the service and the simulator and writes a line for each request. The
  // test's own Graph client uses the same endpoint, so its preparations end up in the log as well.
  testing::PythonPeer proxy(
      "count_proxy.py", {"--port-line", "--target", "http://" + sim.address(), "--log", logFile});
  ArcJobEnv env("http://127.0.0.1:" + std::to_string(proxy.port()) + "/sim",
                "3f1c2a8e-5b7d-4e19-9a61-0c2d4b8e7f10");
  std::shared_ptr<mbGraph> g = env.f.svc->newGraph(env.tenant(), env.tenant().Read);

  // One sent message is in the archive already (an earlier import), and a message put into
  // the inbox by the MIME import is a draft.
  Json users = Json::array();
  for (Json& u : g->ListAll(kJobCtx, "/users?$select=id,mail", 1, nullptr)) {
    if (!u.value("mail", "").empty()) users.push_back(u);
  }
  ASSERT_FALSE(users.empty());
  const std::string user = users.back()["id"];
  Json sent, page;
  g->GetJSON(kJobCtx, "/users/" + user + "/mailFolders/sentitems", 1, nullptr, sent);
  g->GetJSON(kJobCtx,
             "/users/" + user + "/mailFolders/" + sent["id"].get<std::string>() +
                 "/messages/delta?$select=id",
             1, nullptr, page);
  ASSERT_FALSE(page["value"].empty());
  // Fetches the raw message exactly as the job will. Only identical bytes give the same SHA, and
  // that is what makes the job count it as a duplicate later.
  const std::string known =
      g->Do(kJobCtx, "GET",
            "/users/" + user + "/messages/" + page["value"][0]["id"].get<std::string>() + "/$value",
            nullptr, 1, nullptr)
          .body;
  std::unique_ptr<mbArc> other;
  env.ingest(other, known, "import");
  Json inbox;
  g->GetJSON(kJobCtx, "/users/" + user + "/mailFolders/inbox", 1, nullptr, inbox);
  Headers plain;
  plain.set("Content-Type", "text/plain");
  const std::string imported = base64Encode(
      "From: neu@lieferant.example\r\nTo: x@k.de\r\nSubject: Importiert\r\n\r\nHallo\r\n");
  g->Do(kJobCtx, "POST",
        "/users/" + user + "/mailFolders/" + inbox["id"].get<std::string>() + "/messages", &plain,
        1, &imported);

  // Run 1, one message allowed: it is archived, its folder keeps no link, the run is partial.
  const size_t setup = testing::readJsonLines(logFile).size();
  std::shared_ptr<mbJob> job = env.run(Json{{"maxItems", 1}});
  ASSERT_EQ(job->Status, "partial") << job->Error;
  EXPECT_EQ(job->Result["partial"], true);
  EXPECT_EQ(resultOf(*job, "archived"), 1);
  EXPECT_EQ(resultOf(*job, "sealSeq"), 1);
  // The two entries are the one imported beforehand and the one this run was allowed to archive.
  ASSERT_EQ(env.entries().size(), 2u);
  const RE2 delta(R"(/users/([^/]+)/mailFolders/([^/]+)/messages/delta)");
  std::string firstBox, firstFolder;
  for (const Json& l : testing::readJsonLines(logFile)) {
    if (RE2::PartialMatch(l.value("path", ""), delta, &firstBox, &firstFolder)) break;
  }
  ASSERT_FALSE(firstBox.empty());
  EXPECT_EQ(env.mailbox(firstBox).Folders[firstFolder], "");

  // Run 2 continues with everything else; the known message is a duplicate.
  job = env.run();
  ASSERT_EQ(job->Status, "ok") << job->Error << " " << job->Result.dump();
  const int64_t boxes = resultOf(*job, "mailboxes");
  ASSERT_GT(boxes, 0);
  // Each simulated mailbox: 10 inbox, 2 + 1 in its subfolders, 5 sent, 1 deleted.
  const int64_t perBox = 19;
  EXPECT_EQ(resultOf(*job, "duplicates"), 1);
  EXPECT_EQ(resultOf(*job, "archived"), perBox * boxes - 2);
  EXPECT_EQ(resultOf(*job, "excluded"), 0);
  EXPECT_EQ(resultOf(*job, "errors"), 0);
  EXPECT_EQ(resultOf(*job, "total"), perBox * boxes);
  // A run that archives something adds one seal, so the second run brings the number to 2; the
  // third finds nothing and leaves it there.
  EXPECT_EQ(resultOf(*job, "sealSeq"), 2);
  const std::vector<mbArcEntry> all = env.entries();
  ASSERT_EQ(int64_t(all.size()), perBox * boxes);
  std::set<int64_t> numbers;
  std::set<std::string> folders;
  for (const mbArcEntry& e : all) {
    numbers.insert(e.No);
    folders.insert(e.Folder);
    EXPECT_NE(e.Subject, "Importiert");
    EXPECT_NE(e.Subject, "Entwurf: Angebot Wartung");
    EXPECT_NE(e.Subject, "Sie haben gewonnen!!!");
  }
  // No number occurs twice and the highest equals the count, so the numbering has no gaps even
  // though an import and two runs contributed.
  EXPECT_EQ(numbers.size(), all.size());
  EXPECT_EQ(*numbers.rbegin(), int64_t(all.size()));
  // The empty name belongs to the message imported beforehand, which was stored without a folder;
  // finding it again as a duplicate does not fill the folder in.
  EXPECT_EQ(folders,
            (std::set<std::string>{"", "Posteingang", "Posteingang/Projekte", "Posteingang/Privat",
                                   "Gesendete Elemente", "Gelöschte Elemente"}));

  // What was asked: never the skipped folders, every recoverable-items folder, and no
  // message twice.
  std::map<std::string, int> deltas, values;
  const std::vector<Json> runs = testing::readJsonLines(logFile);
  for (size_t i = setup; i < runs.size(); ++i) {
    const std::string path = runs[i].value("path", "");
    std::string box, folder;
    // The simulator's folder ids end in a dash and the kind of folder, so requests are grouped by
    // that ending over all mailboxes.
    if (RE2::PartialMatch(path, delta, &box, &folder)) ++deltas[folder.substr(folder.rfind('-'))];
    if (path.ends_with("/$value")) ++values[path];
  }
  for (const char* skipped : {"-drafts", "-junk", "-outbox"}) EXPECT_EQ(deltas[skipped], 0);
  // At least one request for each mailbox; the first run may have asked for some of them already,
  // so the number is no exact one.
  EXPECT_GE(deltas["-recov"], boxes);
  // Covers the first two runs together. The duplicate is among them, since its content has to be
  // fetched before its hash can be compared.
  EXPECT_EQ(int64_t(values.size()), perBox * boxes);
  for (const auto& [path, n] : values) EXPECT_EQ(n, 1) << path;

  // Run 3: nothing new, only the stored delta links are asked.
  const size_t seen = runs.size();
  const mbArcMbxState before = env.mailbox(user);
  job = env.run();
  ASSERT_EQ(job->Status, "ok") << job->Error;
  EXPECT_EQ(resultOf(*job, "archived"), 0);
  EXPECT_EQ(resultOf(*job, "duplicates"), 0);
  EXPECT_EQ(resultOf(*job, "sealSeq"), 2);
  const std::vector<Json> log = testing::readJsonLines(logFile);
  size_t deltaAsked = 0;
  for (size_t i = seen; i < log.size(); ++i) {
    const std::string path = log[i].value("path", "");
    EXPECT_FALSE(path.ends_with("/$value")) << path;
    if (path.ends_with("/messages/delta")) {
      ++deltaAsked;
      // A request without a token would enumerate the folder from the beginning, which an
      // unchanged mailbox must not cause.
      EXPECT_NE(log[i].value("query", "").find("deltatoken="), std::string::npos) << path;
    }
  }
  EXPECT_GT(deltaAsked, 0u);
  // A run without news must leave the mailbox state as it was, down to the stored links.
  EXPECT_EQ(mbArcMbxStateJSON(env.mailbox(user)), mbArcMbxStateJSON(before));
}

// ---- against the scripted stub ----

const std::string kArcG = "/graph.microsoft.com/v1.0";
const std::string kArcU1 = kArcG + "/users/u1";

// Builds one entry of the stub's script. The extra fields are merged last and can add a repetition
// count or replace a field set before.
Json arcAnswer(std::string path, std::string query, int status, Json body,
               Json extra = Json::object()) {
  Json e = {{"path", std::move(path)}, {"query", std::move(query)}, {"status", status}};
  e["json"] = std::move(body);
  e.update(extra);
  return e;
}
// The text depends on the id alone, so a test can build the same message again and compute its SHA
// without asking the archive.
std::string arcMIME(const std::string& id) {
  return "From: p@lieferant.de\r\nTo: a@k.de\r\nSubject: Betreff " + id + "\r\nMessage-Id: <" + id +
         "@lieferant.de>\r\n\r\nText " + id + "\r\n";
}
// Answers with the raw message instead of JSON. The extra fields can ask for a given size, which
// the test of the limit uses to avoid a script of that length.
Json arcBody(const std::string& id, std::string body, Json extra = Json::object()) {
  Json e = {{"path", kArcU1 + "/messages/" + id + "/$value"}, {"status", 200}};
  e["body"] = std::move(body);
  e.update(extra);
  return e;
}
// Describes an ordinary finished message; a test overrides just the field it is about, such as the
// draft flag or a broken date.
Json arcItem(const std::string& id, Json extra = Json::object()) {
  Json m = {{"id", id}, {"receivedDateTime", "2026-03-01T08:00:00Z"}, {"isDraft", false}};
  m.update(extra);
  return m;
}
// A delta page of folder `folder` answering the query part `query`.
Json arcPage(const std::string& folder, const std::string& query, Json items, std::string link,
             bool last = true) {
  return arcAnswer(kArcU1 + "/mailFolders/" + folder + "/messages/delta", query, 200,
                   {{"value", std::move(items)},
                    {last ? "@odata.deltaLink" : "@odata.nextLink",
                     "{stub}" + kArcU1 + "/mailFolders/" + folder + "/messages/delta?" + link}});
}
// One mailbox a@k.de with an inbox, drafts and junk folders and the recoverable items.
Json arcMailboxScript() {
  // These answers may be used ten times each because every run asks for the mailboxes and folders
  // again. The folder names are in German, so drafts and junk are recognised by the ids their
  // well-known names resolve to. The recoverable items are missing from the folder list and are
  // reached through their well-known name only.
  Json s = Json::array({
      arcAnswer("/outlook.office365.com/adminapi/beta/t-1/InvokeCommand", "", 200,
                {{"value",
                  {{{"ExternalDirectoryObjectId", "u1"},
                    {"PrimarySmtpAddress", "a@k.de"},
                    {"RecipientTypeDetails", "UserMailbox"}}}}},
                {{"times", 10}}),
      arcAnswer(kArcU1 + "/mailFolders", "", 200,
                {{"value",
                  {{{"id", "in"}, {"displayName", "Posteingang"}},
                   {{"id", "dr"}, {"displayName", "Entwürfe"}},
                   {{"id", "jk"}, {"displayName", "Junk-E-Mail"}}}}},
                {{"times", 10}}),
  });
  for (const auto& [well, id] :
       std::map<std::string, std::string>{{"inbox", "in"},
                                          {"drafts", "dr"},
                                          {"junkemail", "jk"},
                                          {"recoverableitemsdeletions", "rec"}}) {
    s.push_back(arcAnswer(kArcU1 + "/mailFolders/" + well, "", 200, {{"id", id}}, {{"times", 10}}));
  }
  return s;
}

struct ArcJobStub {
  testing::TempDir files;
  std::unique_ptr<testing::PythonPeer> stub;
  std::unique_ptr<ArcJobEnv> env;

  // The order matters: the script must be on disk before the stub starts, and the stub's port must
  // be known before the customer is set up. On destruction the service goes first, then the stub,
  // then the files.
  explicit ArcJobStub(const Json& script) {
    std::ofstream(files.file("script.json")) << script.dump();
    stub = std::make_unique<testing::PythonPeer>(
        "m365_stub.py", std::vector<std::string>{"--port-line", "--log", files.file("log.jsonl"),
                                                 "--script", files.file("script.json")});
    env = std::make_unique<ArcJobEnv>("http://127.0.0.1:" + std::to_string(stub->port()), "t-1");
  }
  std::vector<Json> log() { return testing::readJsonLines(files.file("log.jsonl")); }
  // Counts over the log since the stub started, so numbers asked for after a second run include
  // those of the first.
  size_t count(std::string_view part) {
    size_t n = 0;
    for (const Json& l : log()) n += l.value("path", "").find(part) != std::string::npos;
    return n;
  }
};

TEST(MbArcJobStub, ExpiredLinksMissingAndUnreadableMessages) {
  const std::string start = "$select=id,receivedDateTime,isDraft";
  const Json gone = {{"error", {{"code", "SyncStateNotFound"}, {"message", "abgelaufen"}}}};
  Json script = arcMailboxScript();
  // Answers with the same path and query are used in the order listed. The start query of the
  // recoverable items therefore brings a page in the first run and the 410 in the third.
  for (Json e : {
           // Run 1: the inbox and the recoverable items from the start.
           arcPage("in", start,
                   {arcItem("m1"), arcItem("m2"), arcItem("d1", {{"isDraft", true}}),
                    Json{{"id", "x1"}, {"@removed", {{"reason", "deleted"}}}}},
                   "token=d1"),
           arcPage("rec", start, {arcItem("m3", {{"receivedDateTime", "kaputt"}})}, "token=r1"),
           // Run 2: the inbox's link has expired; the same run enumerates it again.
           arcAnswer(kArcU1 + "/mailFolders/in/messages/delta", "token=d1", 410, gone),
           arcPage("in", start, {arcItem("m1"), arcItem("m2"), arcItem("m4")}, "token=d2"),
           arcPage("rec", "token=r1", Json::array(), "token=r2"),
           // Run 3: both inbox messages unreadable; the recoverable items' link expired and
           // so is their fresh start.
           arcPage("in", "token=d2", {arcItem("m5"), arcItem("m6")}, "token=d3"),
           arcAnswer(kArcU1 + "/mailFolders/rec/messages/delta", "token=r2", 410, gone),
           arcAnswer(kArcU1 + "/mailFolders/rec/messages/delta", start, 410, gone),
           arcBody("m1", arcMIME("m1")),
           arcBody("m3", arcMIME("m3")),
           arcBody("m4", arcMIME("m4")),
           arcAnswer(kArcU1 + "/messages/m5/$value", "", 403,
                     {{"error", {{"code", "ErrorAccessDenied"}, {"message", "verweigert"}}}}),
       }) {
    script.push_back(e);
  }
  script.push_back(
      arcAnswer(kArcU1 + "/messages/m6/$value", "", 403,
                {{"error", {{"code", "ErrorAccessDenied"}, {"message", "verweigert"}}}}));
  ArcJobStub s(script);
  ArcJobEnv& env = *s.env;

  // m2 is gone (404) and passes silently; the draft and the removal are never fetched.
  std::shared_ptr<mbJob> job = env.run();
  ASSERT_EQ(job->Status, "ok") << job->Error << " " << ::testing::PrintToString(job->Warnings);
  // The two are m1 and m3. m3 carries a date that can't be parsed and is archived nevertheless, so
  // a broken date does not cost a message.
  EXPECT_EQ(resultOf(*job, "archived"), 2);
  EXPECT_EQ(resultOf(*job, "errors"), 0);
  EXPECT_EQ(resultOf(*job, "mailboxes"), 1);
  std::map<std::string, std::string> folderOf;
  for (const mbArcEntry& e : env.entries()) folderOf[e.Subject] = e.Folder;
  EXPECT_EQ(folderOf, (std::map<std::string, std::string>{
                          {"Betreff m1", "Posteingang"},
                          {"Betreff m3", "Wiederherstellbare Elemente (gelöscht)"}}));
  mbArcMbxState st = env.mailbox("u1");
  // Only messages that reached the archive are noted as done; the missing m2 and the skipped draft
  // are not.
  EXPECT_EQ(st.Done, (std::map<std::string, bool>{{"m1", true}, {"m3", true}}));
  EXPECT_NE(st.Folders["in"].find("token=d1"), std::string::npos);
  EXPECT_EQ(s.count("/mailFolders/dr/") + s.count("/mailFolders/jk/"), 0u);
  EXPECT_EQ(s.count("/messages/d1/") + s.count("/messages/x1/"), 0u);
  for (const Json& l : s.log()) {
    const std::string path = l.value("path", "");
    const std::string prefer = l["headers"].value("Prefer", "");
    if (path.ends_with("/messages/delta")) {
      // Immutable ids keep their value when a message moves to another folder. The done list and
      // the delta links rest on them, so both kinds of request have to ask for them.
      EXPECT_EQ(prefer, "odata.maxpagesize=100, IdType=\"ImmutableId\"");
      if (l.value("query", "").starts_with("$")) {
        EXPECT_EQ(l["query"], start);
      }
    } else if (path.ends_with("/$value")) {
      EXPECT_EQ(prefer, "IdType=\"ImmutableId\"");
    }
  }

  // Run 2: restarted from the beginning, m1 known from Done, m4 new.
  job = env.run();
  ASSERT_EQ(job->Status, "ok") << job->Error << " " << ::testing::PrintToString(job->Warnings);
  EXPECT_EQ(resultOf(*job, "archived"), 1);
  // Still one fetch over both runs: the fresh enumeration lists m1 again, and the done list keeps
  // it from being loaded a second time.
  EXPECT_EQ(s.count("/messages/m1/$value"), 1u);
  st = env.mailbox("u1");
  EXPECT_NE(st.Folders["in"].find("token=d2"), std::string::npos);
  EXPECT_TRUE(st.Done["m4"]);

  // Run 3: nothing archived, so the run fails; the unreadable messages keep the inbox's
  // previous link so that a later run asks for them again.
  job = env.run();
  ASSERT_EQ(job->Status, "failed");
  // The three errors are m5, m6 and the folder of recoverable items. There are just two warnings
  // because m5 and m6 fail with the same text, which is reported once.
  EXPECT_EQ(job->Error, "3 Fehler, nichts archiviert");
  EXPECT_EQ(resultOf(*job, "errors"), 3);
  EXPECT_EQ(job->Warnings,
            (std::vector<std::string>{
                "Nachricht nicht lesbar: keine Berechtigung (Mail.Read fehlt?) – Microsoft 403 "
                "ErrorAccessDenied: verweigert",
                "a@k.de/Wiederherstellbare Elemente (gelöscht): Microsoft 410 SyncStateNotFound: "
                "abgelaufen"}));
  st = env.mailbox("u1");
  EXPECT_NE(st.Folders["in"].find("token=d2"), std::string::npos);
  // The old link had expired and the fresh start failed too, so no link is left and the next run
  // begins this folder from the start. The inbox differs: its link d2 still works and is kept.
  EXPECT_EQ(st.Folders["rec"], "");
  EXPECT_FALSE(st.Done.contains("m5"));
}

TEST(MbArcJobStub, MessageOverTheLimitIsNeitherCutNorArchived) {
  Json script = arcMailboxScript();
  const std::string start = "$select=id,receivedDateTime,isDraft";
  script.push_back(arcPage("in", start, {arcItem("big"), arcItem("m1")}, "token=d1"));
  script.push_back(arcPage("rec", start, Json::array(), "token=r1"));
  // The answer is 10 MiB larger than the limit, so the job has to stop reading and reject the
  // message instead of storing a shortened one.
  script.push_back(arcBody("big", arcMIME("big"), {{"size", kMbArcMaxMessage + (10 << 20)}}));
  script.push_back(arcBody("m1", arcMIME("m1")));
  ArcJobStub s(script);
  std::shared_ptr<mbJob> job = s.env->run();
  ASSERT_EQ(job->Status, "warning") << job->Error;
  EXPECT_EQ(job->Warnings,
            std::vector<std::string>{"a@k.de: Nachricht größer als 200 MiB – nicht archiviert"});
  EXPECT_EQ(resultOf(*job, "archived"), 1);
  EXPECT_EQ(resultOf(*job, "errors"), 1);
  ASSERT_EQ(s.env->entries().size(), 1u);
  EXPECT_EQ(s.env->entries()[0].Subject, "Betreff m1");
  const mbArcMbxState st = s.env->mailbox("u1");
  EXPECT_FALSE(st.Done.contains("big"));
  // The error keeps the inbox from storing a new link, and as this was the first run there is no
  // earlier one to fall back on. The message after the big one is archived all the same, and the
  // other folder keeps its link.
  EXPECT_EQ(st.Folders.at("in"), "");
  EXPECT_NE(st.Folders.at("rec"), "");
}

TEST(MbArcJobStub, AnotherWriterBetweenTheJobsStepsLosesNothing) {
  const std::string start = "$select=id,receivedDateTime,isDraft";
  Json script = arcMailboxScript();
  // Three pages of a hundred messages, g0 to g299, chained by next links at 100 and 200; the third
  // page closes with the delta link.
  for (int page = 0; page < 3; ++page) {
    Json items = Json::array();
    for (int i = page * 100; i < page * 100 + 100; ++i) {
      const std::string id = "g" + std::to_string(i);
      items.push_back(arcItem(id));
      script.push_back(arcBody(id, arcMIME(id)));
    }
    const std::string query = page == 0 ? start : "skip=" + std::to_string(page * 100);
    script.push_back(
        page < 2 ? arcPage("in", query, items, "skip=" + std::to_string(page * 100 + 100), false)
                 : arcPage("in", query, items, "token=d1"));
  }
  script.push_back(arcPage("rec", start, Json::array(), "token=r1"));
  ArcJobStub s(script);
  ArcJobEnv& env = *s.env;

  // Started without waiting, so the other writer really runs beside the job.
  std::shared_ptr<mbJob> job = env.f.svc->startJob("4711", "archive", Json::object(), runArchive);
  // Half before the job's first page is in, half while it goes on with the later pages.
  std::thread journal([&] {
    std::unique_ptr<mbArc> mine;
    for (int i = 0; i < 50; ++i) {
      if (i == 25) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Holds the second half back until the job has handled its first hundred messages. The
        // limit of 60 seconds keeps the test from hanging if the job stops early.
        while (job->Items.load() < 100 && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      }
      env.ingest(mine, arcMIME("j" + std::to_string(i)), "journal");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  journal.join();
  env.f.svc->waitJobs();
  ASSERT_EQ(job->Status, "ok") << job->Error;
  EXPECT_EQ(resultOf(*job, "archived"), 300);
  {
    std::unique_ptr<mbArc> a = env.open();
    std::lock_guard lock(mbArcLock(*env.f.svc, "4711").mu);
    // Seals what the other writer added after the job's own last seal, so that the checks below
    // can expect each entry in the chain.
    a->seal(kJobCtx, false);
  }

  const std::vector<mbArcEntry> all = env.entries();
  std::set<int64_t> numbers;
  for (const mbArcEntry& e : all) numbers.insert(e.No);
  // 300 from the job and 50 from the other writer. 350 different numbers from 1 to 350 mean that
  // neither side overwrote an entry or gave out a number the other had used.
  ASSERT_EQ(all.size(), 350u);
  EXPECT_EQ(numbers.size(), 350u);
  EXPECT_EQ(*numbers.begin(), 1);
  EXPECT_EQ(*numbers.rbegin(), 350);

  std::unique_ptr<mbArc> a = env.open();
  std::map<std::string, int> sealed;
  for (const std::string& key : a->st->List(kJobCtx, a->prefix + "siegel/")) {
    if (!key.ends_with(".json")) continue;
    // Counts how often each hash appears over all seal documents. Exactly once is required: a
    // missing hash would leave an entry unprotected, and a second one would mean that an entry was
    // sealed again after a reload.
    for (const mbArcSealRef& r : mbParseSealDoc(a->st->Get(kJobCtx, key)).Hashes) ++sealed[r.SHA];
  }
  EXPECT_EQ(sealed.size(), 350u);
  for (const mbArcEntry& e : all) EXPECT_EQ(sealed[e.SHA], 1) << e.No;
  const Json report = a->verify(kJobCtx, 0, nullptr);
  EXPECT_EQ(report["chainOk"], true) << report.dump();
  EXPECT_TRUE(report["errors"].is_null()) << report.dump();
  EXPECT_EQ(report["entries"], 350);
}

TEST(MbArcJobStub, StorageErrorPastTwentyEndsTheRunAtOnce) {
  const std::string start = "$select=id,receivedDateTime,isDraft";
  Json script = arcMailboxScript();
  Json items = Json::array();
  // One message more than the 21 errors needed to end the run, so that the early end can be seen.
  for (int i = 0; i < 22; ++i) {
    const std::string id = "s" + std::to_string(i);
    items.push_back(arcItem(id));
    script.push_back(arcBody(id, arcMIME(id)));
  }
  script.push_back(arcPage("in", start, items, "token=d1"));
  ArcJobStub s(script);
  // A file where the message objects' folder belongs: every object write fails.
  std::filesystem::create_directories(s.env->f.dir.file("archiv") + "/4711");
  // A plain file takes the name of the folder the objects need, so no path below it can be
  // created. The archive has been initialised by then, and reading its state still works.
  std::ofstream(s.env->f.dir.file("archiv") + "/4711/mail") << "im Weg";
  std::shared_ptr<mbJob> job = s.env->run();
  ASSERT_EQ(job->Status, "failed");
  EXPECT_TRUE(job->Error.starts_with("Archivspeicher: ")) << job->Error;
  // The 21st error ends the run; the 22nd message is never tried.
  EXPECT_EQ(job->Warnings.size(), 21u);
  for (const std::string& w : job->Warnings) EXPECT_TRUE(w.starts_with("a@k.de: Archivspeicher: "));
  // The run was broken off before its closing counters were written; the result has no error
  // count, only the warnings.
  EXPECT_FALSE(job->Result.contains("errors"));
}

TEST(MbArcJobStub, LaterRunRemovesObjectsTheStorageStillLockedAtDeletion) {
  Json script = arcMailboxScript();
  for (const char* folder : {"in", "rec"}) {
    // An empty query part fits the start query as well as a stored link, so one repeated answer
    // serves the several runs of this test.
    Json page = arcPage(folder, "", Json::array(), "token=leer");
    page["times"] = 10;
    script.push_back(std::move(page));
  }
  ArcJobStub s(script);
  ArcJobEnv& env = *s.env;
  std::unique_ptr<mbArc> a;
  env.ingest(a, arcMIME("alt"), "graph");
  const std::string sha = sha256Hex(arcMIME("alt"));
  // Copied, because the archive it comes from may be replaced further down.
  const mbArcEntry e = *a->find(sha);
  const std::string eml = a->objKey(e, ".eml");
  const std::string file = env.f.dir.file("archiv") + "/" + eml;
  // The message object's lock runs a week past the message's retention.
  const Time lockEnd = e.RetainUntil.add(std::chrono::hours(24 * 7));
  a->putSidecar(kJobCtx, eml, mbLockInfoJSON({lockEnd, false}));
  // The clock stands one day after the retention and six days before the end of the object's lock:
  // the message may be deleted, but its object may not be removed yet.
  env.f.setNow(e.RetainUntil.add(std::chrono::hours(24)));
  {
    std::lock_guard lock(mbArcLock(*env.f.svc, "4711").mu);
    if (a->changedSinceOpen()) a = env.open();
    // One object is counted as locked. Just the .eml record was prolonged; the lock of the .meta
    // object ended with the retention.
    EXPECT_EQ(a->deleteEntries(kJobCtx, {sha}, false, false, "").locked, 1);
  }

  std::shared_ptr<mbJob> job = env.run();
  ASSERT_EQ(job->Status, "ok") << job->Error;
  // 0 and not -1: the phase ran because something was left over, and the storage still refused.
  EXPECT_EQ(resultOf(*job, "leftoverRemoved"), 0);
  EXPECT_TRUE(std::filesystem::exists(file));

  // One hour past the end of the lock, the next ordinary run removes the object without being
  // asked to.
  env.f.setNow(lockEnd.add(std::chrono::hours(1)));
  job = env.run();
  ASSERT_EQ(job->Status, "ok") << job->Error;
  EXPECT_EQ(resultOf(*job, "leftoverRemoved"), 1);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(env.open()->state.Leftover.empty());
  // Nothing left over: the phase does not run and says nothing.
  EXPECT_EQ(resultOf(*env.run(), "leftoverRemoved"), -1);
}

}  // namespace
}  // namespace pelkar
