// The mail restore: the pacer's window on a clock the test moves, the folder name, and whole
// restores of a stored mailbox snapshot into a mailbox of the simulator role, read back from
// it afterwards.

#include "m365backup/mail/restore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/http/url.h"
#include "base/msgraph.h"
#include "base/text.h"
#include "m365backup/mail/model.h"
#include "m365backup/mb_service_fixture.h"
#include "m365backup/repository/mime_split.h"
#include "m365backup/repository/repo.h"
#include "m365backup/service/graph.h"
#include "m365backup/service/jobs.h"
#include "m365backup/sim_peer.h"
#include "support/eventually.h"
#include "support/python_peer.h"
#include "support/scoped_tz.h"

namespace pelkar {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Moves only when it is asked to wait: a wait passes at once and is recorded.
class StepClock : public mbClock {
 public:
  TimePoint now() override { return t; }
  // Records the moment at which the wait ends, not its length, and so can be compared with the
  // start of a window. True tells the caller that the wait was not cut short.
  bool sleep(const CancelCtx&, std::chrono::milliseconds d) override {
    waits.push_back(t + d);
    t += d;
    return true;
  }
  // Any fixed start will do, since the test looks at differences from it.
  TimePoint t = TimePoint(1'750'000'000s);
  std::vector<TimePoint> waits;
};

TEST(MbMailRestore, PacerWindow) {
  constexpr int64_t MiB = int64_t(1) << 20;
  StepClock clock;
  const auto start = clock.t;
  mbUploadPacer p(clock);
  // One message a second: 140 fit into the window, the 141st waits for its end.
  for (int i = 0; i < 200; ++i) {
    p.add(CancelCtx(), MiB);
    // Checked after each of the first 140 calls, so that a wait that comes too early is reported
    // with its index.
    if (i < 140) {
      ASSERT_TRUE(clock.waits.empty()) << i;
    }
    // The test lets time pass by itself here; without this the wait would be the only thing that
    // moves the clock.
    clock.t += 1s;
  }
  // The wait falls on the 141st message, 140 seconds after the start, and lasts 160 seconds. The
  // remaining messages make 60 MiB in the new window and need no further wait.
  ASSERT_EQ(clock.waits.size(), 1u);
  EXPECT_EQ(clock.waits[0], start + 300s);

  // Past the window's end the count starts again without a wait; a message above the limit
  // passes after one wait.
  StepClock c2;
  mbUploadPacer q(c2);
  q.add(CancelCtx(), 100 * MiB);
  c2.t += 301s;
  q.add(CancelCtx(), 100 * MiB);
  EXPECT_TRUE(c2.waits.empty());
  q.add(CancelCtx(), 200 * MiB);
  q.add(CancelCtx(), 1);
  // 100 MiB are already counted when the 200 MiB arrive, which gives the first wait. They then
  // pass into a fresh window although they exceed its limit alone. That window is now over the
  // limit, so a single byte more has to wait again.
  EXPECT_EQ(c2.waits.size(), 2u);
}

// The wall clock, telling when a wait has begun.
class WaitSignal : public mbClock {
 public:
  TimePoint now() override { return mbRealClock().now(); }
  bool sleep(const CancelCtx& ctx, std::chrono::milliseconds d) override {
    {
      // The lock ends with this block. Held through the sleep below, it would keep waiting() from
      // returning until the sleep was over.
      std::lock_guard lock(mu_);
      waiting_ = true;
    }
    cv_.notify_all();
    return mbRealClock().sleep(ctx, d);
  }
  bool waiting() {
    std::unique_lock lock(mu_);
    // The predicate also catches a wait that began before this call. The result is false when none
    // begins within the time allowed.
    return cv_.wait_for(lock, testing::kEventually, [&] { return waiting_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool waiting_ = false;
};

// Cancels a job that is held up in the pacer and checks that the wait ends with it instead of
// running to the end of the window.
TEST(MbMailRestore, PacerWaitEndsWithTheJob) {
  testing::ServiceFixture f;
  f.addCustomer("4711");
  WaitSignal clock;
  std::shared_ptr<mbJob> job = f.svc->startJob(
      "4711", "mailrestore", Json::object(), [&clock](mbJob&, const CancelCtx& ctx) {
        mbUploadPacer p(clock);  // the 141st MiB waits for the window's end, five minutes
        for (int i = 0; i < 141; ++i) p.add(ctx, int64_t(1) << 20);
      });
  // Without this the cancel could hit the job before it reached the wait, and the test would show
  // nothing about it.
  ASSERT_TRUE(clock.waiting());
  const auto asked = std::chrono::steady_clock::now();
  job->cancel();
  // Returns once the job has ended, so the time measured next includes the whole way out of the
  // wait.
  f.svc->waitJobs();
  // Far sooner than the window would have ended.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, mbUploadPacer::kWindow / 2);
  // The cut-off wait ends the job as cancelled, not as failed or finished.
  EXPECT_EQ(job->Status, "cancelled");
}

TEST(MbMailRestore, FolderNameAndRequest) {
  // The default name contains the local time, so the zone is fixed to make the result independent
  // of the machine.
  testing::ScopedTZ tz("Europe/Berlin");
  const Time at = testing::localAt(2025, 3, 7, 14, 5, 59);
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "Wiederhergestellt 2025-03-07 14.05"},
      {" \t ", "Wiederhergestellt 2025-03-07 14.05"},
      {"  Projekt: alt/neu. ", "Projekt_ alt_neu"},
      {"Rücksicherung", "Rücksicherung"},
  };
  // A name of nothing but white space counts as empty and gets the default, with the seconds left
  // out. Otherwise the blanks around it are cut, ':' and '/' become '_' and the dot at the end
  // goes: "  Projekt: alt/neu. " gives "Projekt_ alt_neu".
  for (const Case& c : cases) EXPECT_EQ(mbRestoreFolderName(c.in, at), c.want) << c.in;

  const mbMailRestoreReq r = mbReadMailRestoreReq(
      parseJson(R"({"snapshot":"s1","items":["m1",2,"m2"],"folders":["__all"],"target":"a@k.de",)"
                R"("folderName":"X","reason":"Ticket 9","actor":"max","method":"x"})"));
  EXPECT_EQ(r.Snapshot, "s1");
  // The number 2 in the list is skipped and the ids around it are kept.
  EXPECT_EQ(r.Items, (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(r.Folders, std::vector<std::string>{"__all"});
  EXPECT_EQ(r.Target, "a@k.de");
  EXPECT_EQ(r.FolderName, "X");
  EXPECT_EQ(r.Reason, "Ticket 9");
  EXPECT_EQ(r.Actor, "max");
  EXPECT_EQ(r.Method, "x");
}

// The simulator behind the proxy that logs every request with its body, and a customer with
// read and write app on it and restores allowed.
struct RestoreSim {
  // The order of the members matters: the proxy needs the simulator's address and the log
  // directory, and being declared later it is also destroyed before them.
  testing::MbSimPeer sim;
  testing::TempDir files;
  std::unique_ptr<testing::PythonPeer> proxy;
  testing::ServiceFixture f;
  std::shared_ptr<mbGraph> g;
  std::unique_ptr<mbRepo> repo;
  std::string userID, mail;

  RestoreSim() {
    proxy = std::make_unique<testing::PythonPeer>(
        "count_proxy.py",
        std::vector<std::string>{"--port-line", "--bodies", "--target", "http://" + sim.address(),
                                 "--log", files.file("log.jsonl")});
    // Set for the lifetime of this object and removed in the destructor, so that later tests do
    // not inherit it.
    setenv("M365B_ALLOW_SIM", "1", 1);
    mbRegisterMail(f.svc->reg);  // its restore gets the write app
    mbPolicy pol = mbDefaultPolicy();
    pol.RestoreEnabled = true;
    // Shared by both customers: the read app and the proxy as the way to the simulator, which puts
    // their requests into the log.
    auto onSim = [&](mbTenant& t) {
      // This id is part of the path of the import requests, by which the main test recognises them
      // in the log.
      t.TenantID = "3f1c2a8e-5b7d-4e19-9a61-0c2d4b8e7f10";
      t.Read = mbCreds{"lesen", "geheim", "", ""};
      t.Sim = "http://127.0.0.1:" + std::to_string(proxy->port()) + "/sim";
    };
    f.addCustomer("4711", pol, [&](mbTenant& t) {
      onSim(t);
      t.Write = mbCreds{"schreiben", "geheim", "", ""};
    });
    // This customer gets no write app, which the refusal cases need.
    f.addCustomer("4712", pol, onSim);
    // The test's own reads go through the same proxy and are logged too, so code that evaluates
    // the log has to filter them or start from a noted position.
    g = f.svc->newGraph(*f.svc->tenant("4711"), f.svc->tenant("4711")->Read);
    repo = f.svc->openRepo(CancelCtx(), *f.svc->tenant("4711"));
    // A user whose mailbox the simulator keeps for backups: it has a folder tree.
    for (const Json& u : g->ListAll(CancelCtx(), "/users?$select=id,mail", 1, nullptr)) {
      Json top;
      g->GetJSON(CancelCtx(), "/users/" + js(u, "id") + "/mailFolders", 1, nullptr, top);
      // The user also needs an address, because it is expected later as the target in the result.
      if (!top["value"].empty() && !js(u, "mail").empty()) {
        userID = js(u, "id");
        mail = js(u, "mail");
        break;
      }
    }
    // Stops here with a clear reason; an empty id would otherwise end up in the request paths of
    // the tests.
    if (userID.empty()) throw std::runtime_error("kein Sicherungspostfach im Simulator");
  }
  ~RestoreSim() { unsetenv("M365B_ALLOW_SIM"); }

  // Runs one restore to its end. The request is copied into the job, so the caller's object may
  // change or go away.
  std::shared_ptr<mbJob> restore(const mbMailRestoreReq& req,
                                 const std::string& customer = "4711") {
    std::shared_ptr<mbJob> job =
        f.svc->startJob(customer, "mailrestore", Json::object(),
                        [req](mbJob& j, const CancelCtx& ctx) { runMailRestore(j, ctx, req); });
    // Status, Error and Result are final after this and can be read without a race.
    f.svc->waitJobs();
    return job;
  }
  std::vector<Json> log() { return testing::readJsonLines(files.file("log.jsonl")); }
  // The folders below `parent` (the top when empty) by display name.
  std::map<std::string, std::string> folders(const std::string& parent = "") {
    Json list;
    g->GetJSON(CancelCtx(),
               "/users/" + userID + "/mailFolders" +
                   (parent.empty() ? "" : "/" + pathEscape(parent) + "/childFolders"),
               1, nullptr, list);
    std::map<std::string, std::string> out;
    // Two folders of the same name below one parent would share an entry here.
    for (const Json& f : list["value"]) out[js(f, "displayName")] = js(f, "id");
    return out;
  }
  // The bytes of every message in the folder, in no particular order.
  std::multiset<std::string> contents(const std::string& folder) {
    // A multiset, so that a message restored twice does not pass for one restored once.
    std::multiset<std::string> out;
    for (const Json& m :
         g->ListAll(CancelCtx(),
                    "/users/" + userID + "/mailFolders/" + pathEscape(folder) + "/messages/delta",
                    1, nullptr)) {
      // "$value" delivers the message as MIME text, which can be compared byte for byte with what
      // was stored.
      out.insert(g->Do(CancelCtx(), "GET",
                       "/users/" + userID + "/messages/" + js(m, "id") + "/$value", nullptr, 1,
                       nullptr)
                     .body);
    }
    return out;
  }
};

// The tree as a flushed "mailbox" snapshot; its id.
std::string saveTree(mbRepo& repo, const mbMailTree& tree) {
  mbSnapshot snap;
  snap.Kind = "mailbox";
  snap.Unit = tree.Mailbox.ID;
  // The tree goes in first, because the snapshot refers to it by the ids that PutJSON returns.
  snap.Tree = repo.PutJSON(CancelCtx(), mbMailTreeJSON(tree));
  snap.At = Time::now().utc();
  repo.SaveSnapshot(CancelCtx(), snap);
  repo.Flush(CancelCtx());
  // The id is not set in this function; it is filled in by SaveSnapshot and can be read after that
  // call.
  return snap.ID;
}

// The subject also stands in the text of a plain message, so that messages with different subjects
// differ in their bodies too.
std::string mimeMessage(const std::string& subject, bool attachment = false) {
  std::string m = "From: p@lieferant.de\r\nTo: a@k.de\r\nSubject: " + subject +
                  "\r\nDate: Mon, 1 Jul 2024 08:00:00 +0000\r\nMIME-Version: 1.0\r\n";
  if (!attachment)
    return m + "Content-Type: text/plain; charset=utf-8\r\n\r\nText " + subject + "\r\n";
  std::string att(30000, '\0');
  // The same kind of fixed pattern as in the reading test, so the attachment is identical in each
  // run.
  for (size_t i = 0; i < att.size(); ++i) att[i] = char((i * 2654435761u) >> 13);
  return m +
         "Content-Type: multipart/mixed; boundary=\"g\"\r\n\r\n--g\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n\r\nAnbei.\r\n--g\r\n"
         "Content-Type: application/pdf; name=\"r.pdf\"\r\nContent-Transfer-Encoding: base64\r\n"
         "\r\n" +
         mbB64Wrap(att, 76, false) + "\r\n--g--\r\n";
}

// One snapshot with normal messages, opaque streams, a missing content and colliding folder names
// goes through several restores. Each is judged by the job's result, by the logged requests and by
// what the simulator holds afterwards.
TEST(MbMailRestoreSim, RestoresIntoTheSimulator) {
  testing::ScopedTZ tz("Europe/Berlin");
  RestoreSim s;
  // Fixes the default folder name to "Wiederhergestellt 2025-03-07 14.05" together with the zone
  // above.
  s.f.setNow(testing::localAt(2025, 3, 7, 14, 5));
  const CancelCtx ctx;

  mbMailTree tree;
  tree.Mailbox = {s.userID, s.mail, s.mail, "Anna", "user", ""};
  // "A:B" and "A_B" are different folders in the snapshot but get the same name once ':' is
  // replaced.
  tree.Folders = {{"f-in", "Posteingang", "", "Posteingang", "inbox", "", 0},
                  {"f-pr", "Projekte", "f-in", "Posteingang/Projekte", "", "", 0},
                  {"f-24", "2024", "f-pr", "Posteingang/Projekte/2024", "", "", 0},
                  {"f-ab1", "A:B", "", "A:B", "", "", 0},
                  {"f-ab2", "A_B", "", "A_B", "", "", 0}};
  std::map<std::string, std::string> raw;  // message id -> bytes
  // Stores a message and notes its bytes for the comparisons. An "ie" item is an opaque stream and
  // is kept in plain chunks, while MIME goes through PutMail, which may take attachments out.
  auto add = [&](const std::string& id, const std::string& folder, const std::string& bytes,
                 bool ie = false) {
    mbMailItem it;
    it.ID = id;
    it.Folder = folder;
    it.Subject = "Betreff " + id;
    it.SHA = sha256Hex(bytes);
    if (ie) {
      it.Kind = "ie";
      it.Chunks = s.repo->mbPutChunked(ctx, bytes);
    } else {
      s.repo->PutMail(ctx, bytes, it.Chunks, it.Parts);
    }
    raw[id] = bytes;
    tree.Items.push_back(it);
  };
  add("m1", "f-24", mimeMessage("Eins"));
  add("m2", "f-24", mimeMessage("Zwei"));
  add("m3", "f-in", mimeMessage("Drei mit Anhang", true));
  add("m4", "f-in", "FTS|opaker Datenstrom|1", true);
  add("m5", "f-24", "FTS|opaker Datenstrom|2", true);
  mbMailItem missing;  // listed, but its content was never stored
  missing.ID = "m6";
  missing.Folder = "f-in";
  missing.Subject = "Betreff m6";
  tree.Items.push_back(missing);
  add("m7", "f-ab1", mimeMessage("Sieben"));
  add("m8", "f-ab2", mimeMessage("Acht"));
  // The folder of m9 is not in the tree, so the message is expected directly in the restore's own
  // folder.
  add("m9", "f-weg", mimeMessage("Neun"));
  // Item 2 is m3. Without a separate part the restore would not have to put the message together
  // again.
  ASSERT_FALSE(tree.Items[2].Parts.empty());  // the attachment is stored apart

  // ev1 carries fields that belong to the server, which must not be sent back. ev2 is a single
  // occurrence and must not be created.
  const Json events = Json::array(
      {Json{{"id", "ev1"},
            {"iCalUId", "uid-1"},
            {"@odata.etag", "W/1"},
            {"subject", "Wartung"},
            {"bodyPreview", nullptr},
            {"type", "singleInstance"},
            {"organizer", {{"emailAddress", {{"address", "chef@k.de"}}}}},
            {"start", {{"dateTime", "2024-07-01T08:00:00.0000000"}, {"timeZone", "UTC"}}},
            {"end", {{"dateTime", "2024-07-01T09:00:00.0000000"}, {"timeZone", "UTC"}}}},
       Json{{"id", "ev2"}, {"subject", "Serie, ein Termin"}, {"type", "occurrence"}}});
  const Json contacts = Json::array({Json{{"id", "c1"},
                                          {"parentFolderId", "pf"},
                                          {"@odata.etag", "W/2"},
                                          {"givenName", "Petra"},
                                          {"surname", "Lindner"}}});
  // Both lists are stored before the tree, which carries their ids.
  tree.Calendar = s.repo->PutJSON(ctx, events);
  tree.Contacts = s.repo->PutJSON(ctx, contacts);
  const std::string snapID = saveTree(*s.repo, tree);

  // Everything: the missing content is the one failure; the folders are made once each.
  mbMailRestoreReq req;
  req.Snapshot = snapID;
  req.Folders = {"__all"};
  // "__all" does not reach a message whose folder is not listed, so m9 is named as well. That
  // makes nine items.
  req.Items = {"m9"};
  std::shared_ptr<mbJob> job = s.restore(req);
  // One lost message makes the job fail, although the other eight are restored and the counts
  // below still stand in the result.
  EXPECT_EQ(job->Status, "failed");
  EXPECT_EQ(job->Error, "1 von 9 Nachrichten nicht zurückgesichert");
  const std::string name = "Wiederhergestellt 2025-03-07 14.05";
  Json& res = job->Result;
  EXPECT_EQ(res["restored"], 8) << res.dump();
  // The drafts are m1, m2, m3, m7, m8 and m9, which went in as MIME. The two streams m4 and m5
  // count as full fidelity, and 6 + 2 gives the 8 restored.
  EXPECT_EQ(res["asDraft"], 6);
  EXPECT_EQ(res["fullFidelity"], 2);
  EXPECT_EQ(res["items"], 9);
  EXPECT_EQ(res["eventsRestored"], 1);
  EXPECT_EQ(res["contactsRestored"], 1);
  EXPECT_EQ(res["target"], (Json{{"mailbox", s.mail}, {"folder", name}}));
  // m6 is not in raw, so the expected sum covers just the restored messages.
  int64_t bytes = 0;
  for (const auto& [id, b] : raw) bytes += int64_t(b.size());
  EXPECT_EQ(res["bytes"], bytes);
  EXPECT_EQ(job->Bytes.load(), bytes);
  ASSERT_EQ(res["log"].size(), 9u);
  for (const Json& row : res["log"]) {
    // The missing message gets a row with its error, and the messages after it are still handled.
    if (row["subject"] == "Betreff m6") {
      EXPECT_EQ(row, (Json{{"subject", "Betreff m6"},
                           {"ok", false},
                           {"error", "Inhalt (noch) nicht gesichert"}}));
    } else {
      EXPECT_EQ(row["ok"], true) << row.dump();
    }
  }
  EXPECT_EQ(
      res["log"][0],
      (Json{{"subject", "Betreff m1"}, {"ok", true}, {"folder", "Posteingang/Projekte/2024"}}));
  EXPECT_THAT(job->Warnings,
              ::testing::ElementsAre(HasSubstr(
                  "6 Nachrichten wurden per MIME-Import zurückgesichert – Microsoft legt diese")));

  std::map<std::string, int> made;  // display names of the folder POSTs
  int sessions = 0, imports = 0;
  std::vector<Json> eventsPosted, contactsPosted;
  for (const Json& l : s.log()) {
    const std::string path = l["path"];
    // Leaves out the lookups, among them those the test itself made.
    if (l["method"] != "POST") continue;
    if (path.ends_with("/mailFolders") || path.ends_with("/childFolders")) {
      // The body is logged as a string and has to be parsed once more.
      ++made[js(parseJson(l["body"].get<std::string>()), "displayName")];
    }
    sessions += path.ends_with("/createImportSession");
    if (path.find("/3f1c2a8e-5b7d-4e19-9a61-0c2d4b8e7f10/mbx-") != std::string::npos) {
      ++imports;
      const Json b = parseJson(l["body"].get<std::string>());
      EXPECT_EQ(b["Mode"], "create");
      // A value that is no base64 turns into an empty text and fails the comparison below instead
      // of throwing.
      const std::string data = base64Decode(js(b, "Data")).value_or("");
      EXPECT_TRUE(data == raw["m4"] || data == raw["m5"]) << data;
    }
    if (path.ends_with("/events")) eventsPosted.push_back(parseJson(l["body"].get<std::string>()));
    if (path.ends_with("/contacts")) {
      contactsPosted.push_back(parseJson(l["body"].get<std::string>()));
    }
  }
  // Posteingang, Projekte and 2024 hold several messages between them but are made once. "A_B" is
  // asked for twice, once for each of the two snapshot folders, and both messages are later found
  // in one folder.
  EXPECT_EQ(made, (std::map<std::string, int>{
                      {name, 1}, {"Posteingang", 1}, {"Projekte", 1}, {"2024", 1}, {"A_B", 2}}));
  // Both streams share one import session, although they go to different folders.
  EXPECT_EQ(sessions, 1);
  EXPECT_EQ(imports, 2);
  ASSERT_EQ(eventsPosted.size(), 1u);
  EXPECT_EQ(eventsPosted[0]["subject"], "Wartung");
  EXPECT_TRUE(eventsPosted[0].contains("start"));
  // The id, the etag, the type and the like are assigned by the server, and the organizer is
  // dropped too; the content fields are kept.
  for (const char* gone : {"id", "organizer", "iCalUId", "@odata.etag", "bodyPreview", "type"}) {
    EXPECT_FALSE(eventsPosted[0].contains(gone)) << gone;
  }
  ASSERT_EQ(contactsPosted.size(), 1u);
  // Compares the whole object, so parentFolderId and any other leftover would show.
  EXPECT_EQ(contactsPosted[0], (Json{{"givenName", "Petra"}, {"surname", "Lindner"}}));

  // What landed where, read back from the simulator.
  const auto top = s.folders();
  // Checked first because at() below would throw without saying which folders exist.
  ASSERT_TRUE(top.count(name)) << toJson(Json(top));
  const std::string root = top.at(name);
  const auto below = s.folders(root);
  ASSERT_TRUE(below.count("Posteingang") && below.count("A_B")) << toJson(Json(below));
  const std::string inbox = below.at("Posteingang");
  const std::string projects = s.folders(inbox).at("Projekte");
  const std::string y2024 = s.folders(projects).at("2024");
  // The stream m5 is missing here, as m4 is from the inbox: the simulator does not list imported
  // streams as messages. Their arrival is shown by the logged requests above.
  EXPECT_EQ(s.contents(y2024), (std::multiset<std::string>{raw["m1"], raw["m2"]}));
  EXPECT_EQ(s.contents(inbox), std::multiset<std::string>{raw["m3"]});
  EXPECT_EQ(s.contents(below.at("A_B")), (std::multiset<std::string>{raw["m7"], raw["m8"]}));
  EXPECT_EQ(s.contents(root), std::multiset<std::string>{raw["m9"]});

  // The same name again: the next free numbered folder, the result naming the asked one.
  mbMailRestoreReq one = req;
  one.Folders = {};
  one.Items = {"m1"};
  std::shared_ptr<mbJob> again = s.restore(one);
  // Nothing failed this time, but the MIME import still brings its notice about drafts, so the job
  // ends with a warning and not with "ok".
  EXPECT_EQ(again->Status, "warning") << again->Error;
  EXPECT_EQ(again->Result["target"]["folder"], name);
  const auto top2 = s.folders();
  ASSERT_TRUE(top2.count(name + " (2)")) << toJson(Json(top2));
  // The message belongs into its own folder, so nothing may lie at the top of the restore.
  EXPECT_EQ(s.contents(top2.at(name + " (2)")), std::multiset<std::string>{});
  EXPECT_EQ(
      s.contents(
          s.folders(s.folders(s.folders(top2.at(name + " (2)")).at("Posteingang")).at("Projekte"))
              .at("2024")),
      std::multiset<std::string>{raw["m1"]});

  // The calendar alone: no mail folder, no import session.
  const size_t before = s.log().size();
  mbMailRestoreReq cal = req;
  cal.Items = {};
  cal.Folders = {"__calendar"};
  cal.FolderName = "Nur Kalender";
  std::shared_ptr<mbJob> calJob = s.restore(cal);
  // Without a MIME import there is no notice about drafts, hence "ok".
  EXPECT_EQ(calJob->Status, "ok") << calJob->Error;
  EXPECT_EQ(calJob->Result["restored"], 0);
  EXPECT_EQ(calJob->Result["items"], 0);
  EXPECT_EQ(calJob->Result["eventsRestored"], 1);
  // Contacts were not selected, so their count is absent and not zero.
  EXPECT_FALSE(calJob->Result.contains("contactsRestored"));
  std::vector<std::string> paths;
  const std::vector<Json> after = s.log();
  // Starts at the noted length, so that the requests of the earlier restores are not counted.
  for (size_t i = before; i < after.size(); ++i) {
    const std::string p = after[i]["path"];
    if (p.find("/v1.0/") != std::string::npos) paths.push_back(p);  // not the sign-in
  }
  EXPECT_EQ(paths.size(), 2u) << toJson(Json(paths));
  for (const std::string& p : paths) EXPECT_THAT(p, HasSubstr("/calendars"));

  // Refusals before anything is written.
  struct Refusal {
    std::string customer, snapshot;
    std::vector<std::string> items;
    std::string error;
  } refusals[] = {
      {"4712",
       snapID,
       {"m1"},
       "keine Rücksicherungs-App (Schreibweg) – Download als EML/ZIP verwenden"},
      {"4711", snapID, {"unbekannt"}, "keine Elemente in der Auswahl"},
      {"4711", "fehlt", {"m1"}, "Stand nicht gefunden"},
  };
  // In order: a customer without a write app, a selection that matches nothing, and an unknown
  // snapshot.
  for (const Refusal& r : refusals) {
    mbMailRestoreReq q;
    q.Snapshot = r.snapshot;
    q.Items = r.items;
    std::shared_ptr<mbJob> j = s.restore(q, r.customer);
    EXPECT_EQ(j->Status, "failed") << r.error;
    EXPECT_EQ(j->Error, r.error);
    // The count appears once a restore has run, so its absence shows that the job ended before
    // that.
    EXPECT_FALSE(j->Result.contains("restored")) << r.error;
  }
}

// Answers the simulator does not give: refusals on the way to the import session and an
// import refused with a long body.
TEST(MbMailRestoreStub, ImportSessionAndTargetErrors) {
  // The requests reach the stub with the Graph host as the first part of the path.
  const std::string G = "/graph.microsoft.com/v1.0/users/a@k.de";
  const Json denied = {{"error", {{"code", "ErrorAccessDenied"}, {"message", "nein"}}}};
  auto entry = [](std::string path, int status, Json body) {
    return Json{{"path", std::move(path)}, {"status", status}, {"json", std::move(body)}};
  };
  std::string umlauts;
  // 300 characters of two octets each, long enough that the error body has to be cut, and at a
  // character, not at an octet.
  for (int i = 0; i < 300; ++i) umlauts += "ä";
  // The id of the restore's folder; it comes back as FolderId in the import request.
  const Json folder = entry(G + "/mailFolders", 201, {{"id", "wieder"}});
  const Json settings = entry(G + "/settings/exchange", 200, {{"primaryMailboxId", "mbx-1"}});
  // The session names the address for the import, here a path on the stub itself, which the last
  // case answers and the log check looks for.
  const Json session =
      entry("/graph.microsoft.com/v1.0/admin/exchange/mailboxes/mbx-1/createImportSession", 200,
            {{"importUrl", "{stub}/import/geheim"}});
  // The stub's answers, the error expected for the job and the one expected in its log. An empty
  // logged means the job fails before it reaches a message.
  struct Case {
    Json script;
    std::string error, logged;
  } cases[] = {
      {Json::array({entry(G + "/mailFolders", 403, denied)}),
       "Zielordner in a@k.de: keine Berechtigung (Mail.ReadWrite (Rücksicherungs-App) fehlt?) – "
       "Microsoft 403 ErrorAccessDenied: nein",
       ""},
      {Json::array({folder, entry(G + "/settings/exchange", 403, denied)}),
       "Postfach-ID des Ziels: keine Berechtigung (MailboxSettings.Read fehlt?) – Microsoft 403 "
       "ErrorAccessDenied: nein",
       ""},
      {Json::array(
           {folder, settings,
            entry("/graph.microsoft.com/v1.0/admin/exchange/mailboxes/mbx-1/createImportSession",
                  403, denied)}),
       "Import-Sitzung: keine Berechtigung (MailboxItem.ImportExport.All fehlt?) – Microsoft 403 "
       "ErrorAccessDenied: nein",
       ""},
      {Json::array({folder, settings, session,
                    Json{{"path", "/import/geheim"}, {"status", 400}, {"body", umlauts}}}),
       "1 von 1 Nachrichten nicht zurückgesichert",
       "Import: 400 " + std::string(cutRunes(umlauts, 200)) + "…"},
  };
  // The cases get one step further each time: the target folder, the mailbox id, the import
  // session and finally the import itself. The first three name the permission that may be
  // lacking.
  for (const Case& c : cases) {
    testing::TempDir files;
    // Written and closed before the stub starts, which gets the path as an argument.
    std::ofstream(files.file("script.json")) << c.script.dump();
    testing::PythonPeer stub("m365_stub.py", {"--port-line", "--log", files.file("log.jsonl"),
                                              "--script", files.file("script.json")});
    setenv("M365B_ALLOW_SIM", "1", 1);
    testing::ServiceFixture f;
    mbRegisterMail(f.svc->reg);  // its restore gets the write app
    mbPolicy pol = mbDefaultPolicy();
    pol.RestoreEnabled = true;
    f.addCustomer("4711", pol, [&](mbTenant& t) {
      t.TenantID = "t-1";
      // The write app is the only one configured, so the restore has to manage with it.
      t.Write = mbCreds{"app", "geheim", "", ""};
      t.Sim = "http://127.0.0.1:" + std::to_string(stub.port());
    });
    std::unique_ptr<mbRepo> repo = f.svc->openRepo(CancelCtx(), *f.svc->tenant("4711"));
    mbMailTree tree;
    tree.Mailbox = {"u1", "a@k.de", "a@k.de", "Anna", "user", ""};
    mbMailItem it;
    it.ID = "i1";
    // An unlisted folder puts the message directly into the restore's own folder, so the script
    // needs just one answer for creating folders.
    it.Folder = "nicht im Stand";
    it.Subject = "Export";
    // This kind is what takes the restore through the mailbox id and the import session. The SHA
    // stays empty, so the content is not checked against one.
    it.Kind = "ie";
    it.Chunks = repo->mbPutChunked(CancelCtx(), "FTS|1");
    tree.Items = {it};
    mbMailRestoreReq req;
    req.Snapshot = saveTree(*repo, tree);
    req.Items = {"i1"};
    std::shared_ptr<mbJob> job =
        f.svc->startJob("4711", "mailrestore", Json::object(),
                        [req](mbJob& j, const CancelCtx& ctx) { runMailRestore(j, ctx, req); });
    f.svc->waitJobs();
    // Taken back after the job has ended and before the expectations.
    unsetenv("M365B_ALLOW_SIM");
    EXPECT_EQ(job->Status, "failed");
    EXPECT_EQ(job->Error, c.error);
    // The refusals on the way to the import stop the whole job, so there is no list of messages at
    // all.
    if (c.logged.empty()) {
      EXPECT_FALSE(job->Result.contains("log")) << job->Result.dump();
    } else {
      // The answer's body is cut after 200 characters and marked with an ellipsis.
      EXPECT_EQ(job->Result["log"][0]["error"], c.logged);
      size_t imports = 0;
      for (const Json& l : testing::readJsonLines(files.file("log.jsonl"))) {
        if (l["path"] != "/import/geheim") continue;
        ++imports;
        // The access token is not sent along to the import address.
        EXPECT_FALSE(l["headers"].contains("Authorization"));
        const Json b = parseJson(l["body"].get<std::string>());
        // The stream travels unchanged as base64 and goes to the folder id the stub gave out at
        // the start.
        EXPECT_EQ(
            b, (Json{{"FolderId", "wieder"}, {"Mode", "create"}, {"Data", base64Encode("FTS|1")}}));
      }
      // A 400 is final: the import is not tried again.
      EXPECT_EQ(imports, 1u);
    }
  }
}

}  // namespace
}  // namespace pelkar
