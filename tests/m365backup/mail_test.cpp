// The mail add-on: the helpers and records, whole runs against the simulator role (message
// bytes, shared attachment parts, archive mailboxes, the counting proxy on the second run),
// and runs against the python3 stub with scripted answers (fallbacks, expired delta links,
// limits, export batches).

#include "m365backup/mail/model.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/http/http.h"
#include "base/http_exchange.h"
#include "m365backup/mail/read.h"
#include "m365backup/mb_memory.h"
#include "m365backup/mb_service_fixture.h"
#include "m365backup/repository/repo.h"
#include "m365backup/service/graph.h"
#include "m365backup/service/jobs.h"
#include "m365backup/service/registry.h"
#include "m365backup/sim_peer.h"
#include "support/error_of.h"
#include "support/eventually.h"
#include "support/fault_store.h"
#include "support/python_peer.h"
#include "support/run_tool.h"
#include "support/scoped_tz.h"

extern char** environ;

namespace pelkar {
namespace {

using ::testing::HasSubstr;

// Checks the pure helpers of the mail model without a service or a repository. The expected
// strings are the contract for file names and address columns, so a change to a helper shows here
// before it shows in a whole run.
TEST(MbMailModel, FileNamesAndAddresses) {
  struct Case {
    std::string in, want;
  } safe[] = {
      {"  Re: a/b?c.", "Re_ a_b_c"},
      {"", "_"},
      {"...", "_"},
      {std::string(100, 'x'), std::string(80, 'x')},
      {"<Bericht>|\"*\\", "_Bericht_____"},
      {"Über\tnacht", "Über_nacht"},
  };
  for (const Case& c : safe) EXPECT_EQ(mbFileSafe(c.in), c.want) << c.in;
  // The path is cleaned segment by segment, so its own slashes survive while the colon in "Re: x"
  // is replaced. Empty segments at either end vanish, and a path of slashes alone still yields a
  // usable name.
  EXPECT_EQ(mbSafePath("/Posteingang/Re: x/"), "Posteingang/Re_ x");
  EXPECT_EQ(mbSafePath("//"), "_");

  mbMailItem it;
  // A date that is no full timestamp is taken over as it stands, an empty subject gets a
  // placeholder, and without a hash no suffix follows.
  it.Date = "2024";
  EXPECT_EQ(mbMailFileName(it), "2024 (ohne Betreff)");
  // The file name carries local time, so the zone is fixed for the test: 10:05 UTC on a July day
  // is 12:05 in Berlin, written as 1205. The last piece is the first eight digits of the hash.
  testing::ScopedTZ tz("Europe/Berlin");
  it.Date = "2026-07-01T10:05:00Z";
  it.Subject = "Angebot: Wartung";
  it.SHA = "0123456789abcdef";
  EXPECT_EQ(mbMailFileName(it), "2026-07-01 1205 Angebot_ Wartung 01234567");

  // A display name that equals the address apart from upper and lower case adds nothing, so the
  // address stands alone. With a real name the form is name and address in angle brackets.
  EXPECT_EQ(
      mbAddrOf(Json{{"emailAddress", {{"name", "Anna@Kunde.DE"}, {"address", "anna@kunde.de"}}}}),
      "anna@kunde.de");
  EXPECT_EQ(mbAddrOf(Json{{"emailAddress", {{"name", "Anna"}, {"address", "a@k.de"}}}}),
            "Anna <a@k.de>");
  // The first entry has no emailAddress and is passed over without leaving an empty place or a
  // stray comma in the list.
  EXPECT_EQ(mbAddrList(Json::array({Json{{"x", 1}}, Json{{"emailAddress", {{"address", "b@k.de"}}}},
                                    Json{{"emailAddress", {{"address", "c@k.de"}}}}})),
            "b@k.de, c@k.de");
  // List entries are trimmed and compared without regard to case, umlauts included. Blank entries
  // must match nothing: an empty string is contained in any text, so one empty line in a policy
  // list would otherwise hit all mail.
  EXPECT_TRUE(mbListMatch("a@k.de a@k.de Anna MÜLLER", {" müller "}));
  EXPECT_FALSE(mbListMatch("a@k.de", {" ", ""}));

  // A null value and a missing key print alike.
  EXPECT_EQ(mbPrint(Json{{"a", nullptr}}, "a"), "<nil>");
  EXPECT_EQ(mbPrint(Json::object(), "a"), "<nil>");
  EXPECT_EQ(mbPrint(Json{{"a", 1.5}}, "a"), "1.5");
  // Fractions are cut towards zero, so -2.9 gives -2 and not -3. A number written as a string is
  // not parsed and counts as 0.
  EXPECT_EQ(mbInt(Json{{"a", -2.9}}, "a"), -2);
  EXPECT_EQ(mbInt(Json{{"a", "7"}}, "a"), 0);
}

TEST(MbMailModel, PolicyAndStateForms) {
  const Json def = parseJson(mbMailPolicyJSON(mbDefaultMailPolicy()));
  // The count pins the set of keys in the policy JSON: a setting added or dropped has to be
  // reflected here too.
  EXPECT_EQ(def.size(), 26u);
  EXPECT_EQ(def["times"], Json::array({"03:00"}));
  EXPECT_EQ(def["parallel"], 4);
  EXPECT_EQ(def["privateFolders"], Json::array({"Privat", "Private"}));
  EXPECT_EQ(def["since"], "0001-01-01T00:00:00Z");
  // Reads a sparse policy with one value of the wrong type. The text "ja" for shared does not turn
  // the switch off, and the weekday reads as 6 although the JSON has no such key. The second read
  // then shows that the list in Only survives writing and reading back.
  const mbMailPolicy p =
      mbReadMailPolicy(Json{{"backup", false}, {"maxItems", 5}, {"only", {"x"}}, {"shared", "ja"}});
  EXPECT_FALSE(p.Backup);
  EXPECT_TRUE(p.Shared);
  EXPECT_EQ(p.MaxItems, 5);
  EXPECT_EQ(p.VerifyWeekday, 6);
  EXPECT_EQ(mbReadMailPolicy(parseJson(mbMailPolicyJSON(p))).Only, std::vector<std::string>{"x"});

  mbMailState st;
  st.Mailbox = {"u1", "a@k.de", "a@k.de", "Anna", "archive", "arc-u1"};
  st.Folders["f"] = {"f", "Posteingang", "", "Posteingang", "inbox", "https://d", 3};
  mbMailItem it;
  it.ID = "m1";
  it.Folder = "f";
  // The size needs more than 32 bits, so a narrowing anywhere on the way through the JSON would
  // change it and break the comparison below.
  it.Size = int64_t(5) << 32;
  it.Parts = {mbMimePart{10, 2048, 76, true, {"c1"}}};
  it.Chunks = {"s1"};
  it.Pending = true;
  st.Items["m1"] = it;
  const std::string text = mbMailStateJSON(st);
  const mbMailState back = mbReadMailState(parseJson(text));
  // Comparing the text of the state read back with the first text covers all written fields at
  // once, and also requires that the same state gives the same text each time.
  EXPECT_EQ(mbMailStateJSON(back), text);
  // An archive gets a prefix before the user's id. Without it the archive and the primary mailbox
  // of u1 would share one state file and one snapshot unit.
  EXPECT_EQ(mbMailKey(back.Mailbox), "archiv:u1");
  EXPECT_THAT(text,
              HasSubstr("\"mp\":[{\"c\":[\"c1\"],\"l\":76,\"lf\":true,\"n\":2048,\"o\":10}]"));
  // The flag starts as true so that the check proves the reader wrote to it. A state with folders
  // but no items is reported as false.
  bool has = true;
  mbReadMailState(Json{{"folders", Json::object()}}, &has);
  EXPECT_FALSE(has);

  // A budget that is switched off grants without end and never counts as empty. Switched on with
  // one left, it grants once, then refuses and reports empty.
  mbItemBudget b;
  EXPECT_TRUE(b.take());
  EXPECT_FALSE(b.empty());
  b.on = true;
  b.left = 1;
  EXPECT_TRUE(b.take());
  EXPECT_FALSE(b.take());
  EXPECT_TRUE(b.empty());
}

// The simulator behind the counting proxy, and a customer with the mail add-on on it.
struct MailSim {
  // Members are destroyed in reverse order: the service first, then the proxy it talks to, then
  // the directory with the proxy's log, and the simulator last. Reordering them would pull a
  // server away from under its user.
  testing::MbSimPeer sim;
  testing::TempDir files;
  std::unique_ptr<testing::PythonPeer> proxy;
  testing::ServiceFixture f;

  explicit MailSim(Json mail = Json{{"backup", true}}) {
    proxy = std::make_unique<testing::PythonPeer>(
        "count_proxy.py",
        std::vector<std::string>{"--port-line", "--target", "http://" + sim.address(), "--log",
                                 files.file("log.jsonl")});
    // The variable belongs to the whole process, and the destructor removes it again. Two of these
    // fixtures alive at once would therefore disturb each other as soon as the first one ends.
    setenv("M365B_ALLOW_SIM", "1", 1);
    mbRegisterMail(f.svc->reg);
    f.addCustomer("4711", mbDefaultPolicy(), [&](mbTenant& t) {
      t.TenantID = "3f1c2a8e-5b7d-4e19-9a61-0c2d4b8e7f10";
      t.Read = mbCreds{"lesen", "geheim", "", ""};
      // The customer's requests go to the proxy, which passes them on to the simulator. Pointing
      // this at the simulator directly would leave the log empty and make the request counts below
      // meaningless.
      t.Sim = "http://127.0.0.1:" + std::to_string(proxy->port()) + "/sim";
      t.Mail = mbReadMailPolicy(mail);
    });
  }
  ~MailSim() { unsetenv("M365B_ALLOW_SIM"); }

  // The job runs in the background, and the wait makes sure it has ended, so callers can read
  // status, result and warnings at once.
  std::shared_ptr<mbJob> run(Json opts = Json::object()) {
    std::shared_ptr<mbJob> job = f.svc->startJob("4711", "mailbox", std::move(opts), runMailbox);
    f.svc->waitJobs();
    return job;
  }
  // Requests through the proxy so far whose path contains `part`.
  size_t requests(std::string_view part) {
    // The log is read anew on each call and is never reset, so the figure covers all requests
    // since the fixture began. Tests compare two readings instead of expecting absolute numbers.
    size_t n = 0;
    for (const Json& l : testing::readJsonLines(files.file("log.jsonl"))) {
      n += l.value("path", "").find(part) != std::string::npos;
    }
    return n;
  }
};

TEST(MbMailSim, RunsAgainstTheSimulator) {
  MailSim s;
  std::shared_ptr<mbJob> job = s.run();
  ASSERT_TRUE(job->Status == "ok" || job->Status == "warning")
      << job->Error << job->Warnings.size();
  const Json boxes = s.f.svc->readEncJson("4711", "postfaecher.enc");
  ASSERT_TRUE(boxes.is_array());
  EXPECT_EQ(job->Result["mailboxesFound"], boxes.size());
  EXPECT_EQ(job->Result["mailboxesFailed"], 0) << job->Result.dump();
  // The simulator must offer at least one archive and at least one other mailbox, or one of the
  // two branches in the loop below would pass without checking anything.
  size_t archives = 0;
  for (const Json& b : boxes) archives += b["type"] == "archive";
  ASSERT_GT(archives, 0u) << boxes.dump();
  ASSERT_LT(archives, boxes.size());

  std::unique_ptr<mbRepo> repo = s.f.svc->openRepo(CancelCtx(), *s.f.svc->tenant("4711"));
  const std::vector<mbSnapshot> snaps = repo->Snapshots(CancelCtx()).snapshots;
  ASSERT_EQ(snaps.size(), boxes.size());
  std::shared_ptr<mbGraph> g =
      s.f.svc->newGraph(*s.f.svc->tenant("4711"), s.f.svc->tenant("4711")->Read);
  std::map<std::string, std::set<std::string>> invoiceParts;  // chunk id -> mailboxes
  int64_t messages = 0;
  std::string userID, inboxID;
  testing::TempDir eml;
  for (const mbSnapshot& sn : snaps) {
    EXPECT_EQ(sn.Kind, "mailbox");
    Json tj;
    repo->GetJSON(CancelCtx(), sn.Tree, tj);
    const mbMailTree tree = mbReadMailTree(tj);
    // Reads the tree once by hand from the snapshot's blob and once through the helper, and both
    // must agree.
    EXPECT_EQ(mbMailTreeJSON(MailTree(*repo, CancelCtx(), sn)), mbMailTreeJSON(tree));
    const mbMailbox& mb = tree.Mailbox;
    EXPECT_EQ(sn.UnitName, mb.Name + " <" + mb.Mail + ">");
    EXPECT_TRUE(
        s.f.svc->readEnc("4711", "postfaecher/" + mbSafeName(mbMailKey(mb)) + ".enc").size() > 0);
    if (mb.Type == "archive") {
      EXPECT_EQ(sn.Unit, "archiv:" + mb.ID);
      EXPECT_EQ(sn.UnitType, "archive");
      EXPECT_THAT(mb.Name, ::testing::EndsWith(" (Archiv)"));
      ASSERT_FALSE(tree.Items.empty());
      // An archive item is stored as one chunk holding the exported bytes unchanged, so the hash
      // of that chunk is the item's hash and the raw form is the chunk itself. There is no MIME
      // content to compare with the server, which is why the branch ends with continue.
      for (const mbMailItem& it : tree.Items) {
        EXPECT_EQ(it.Kind, "ie");
        ASSERT_EQ(it.Chunks.size(), 1u);
        EXPECT_EQ(sha256Hex(repo->GetBlob(CancelCtx(), it.Chunks[0])), it.SHA);
        EXPECT_EQ(MailRaw(*repo, CancelCtx(), it), repo->GetBlob(CancelCtx(), it.Chunks[0]));
      }
      continue;
    }
    EXPECT_EQ(sn.Unit, mb.ID);
    EXPECT_EQ(sn.UnitType, mb.Type == "user" ? "mailbox" : "shared");
    EXPECT_FALSE(sn.Partial);
    for (const mbMailFolder& fo : tree.Folders) {
      // Delta links belong to the running state of a mailbox, not to its snapshot, so the stored
      // tree must not carry them.
      EXPECT_TRUE(fo.Delta.empty());
      if (fo.Well == "inbox" && mb.Type == "user") {
        userID = mb.ID;
        inboxID = fo.ID;
      }
    }
    for (const mbMailItem& it : tree.Items) {
      ++messages;
      ASSERT_FALSE(it.Pending) << it.ID;
      std::string raw;
      // A message is stored in one of two forms. Without parts, its chunks in order are the
      // message. With parts, its chunks hold only the skeleton, and each attachment lies decoded
      // in chunks of its own. The test joins them by hand and compares the result with the
      // server's bytes, then does the same with MailRaw, so that a fault shared by writer and
      // reader still shows.
      if (it.Parts.empty()) {
        for (const std::string& c : it.Chunks) raw += repo->GetBlob(CancelCtx(), c);
      } else {
        std::string skel;
        for (const std::string& c : it.Chunks) skel += repo->GetBlob(CancelCtx(), c);
        std::vector<std::string> dec;
        for (const mbMimePart& p : it.Parts) {
          std::string d;
          for (const std::string& c : p.Chunks) d += repo->GetBlob(CancelCtx(), c);
          dec.push_back(std::move(d));
        }
        raw = mbMimeJoin(skel, it.Parts, dec);
        if (raw.find("Rechnung-2026-100.pdf") != std::string::npos) {
          // Notes which mailboxes use each chunk of this message. An attachment is stored decoded
          // and apart from its message, so the same file in two mailboxes should lead to the same
          // chunk ids although the mails around it differ.
          for (const mbMimePart& p : it.Parts) {
            for (const std::string& c : p.Chunks) invoiceParts[c].insert(mb.ID);
          }
        }
      }
      const mbResponse r =
          g->Do(CancelCtx(), "GET", "/users/" + mb.ID + "/messages/" + it.ID + "/$value", nullptr,
                1, nullptr);
      EXPECT_EQ(raw, r.body) << it.ID;
      const std::string back = MailRaw(*repo, CancelCtx(), it);
      EXPECT_TRUE(back == r.body) << it.ID;
      // The stream is a temporary and closes at the end of the statement, so the file is complete
      // before the Python reader opens it. The running number keeps names distinct across
      // mailboxes.
      std::ofstream(eml.file(std::to_string(messages) + ".eml"), std::ios::binary) << back;
      EXPECT_EQ(it.SHA, sha256Hex(r.body));
    }
  }
  // The job's count of new mails takes in archive items as well, while the loop counted only the
  // messages of the other mailboxes.
  EXPECT_EQ(job->Result["mailsNew"].get<int64_t>(),
            messages + job->Result.value("archiveItems", 0));
  // An independent reader takes every rebuilt message, attachments included.
  const testing::ToolResult parsed = testing::runTool(
      "/usr/bin/python3 -c 'import email, email.policy, glob, sys\n"
      "n = 0\n"
      "for p in glob.glob(sys.argv[1] + \"/*.eml\"):\n"
      "  m = email.message_from_bytes(open(p, \"rb\").read(), policy=email.policy.default)\n"
      "  assert m[\"subject\"] is not None or m[\"from\"] is not None, p\n"
      "  for part in m.walk():\n"
      "    if not part.is_multipart(): part.get_payload(decode=True)\n"
      "  n += 1\n"
      "print(n)' " +
      eml.path());
  EXPECT_EQ(parsed.status, 0) << parsed.out;
  // The script prints how many files it parsed. Comparing that number too catches a pattern that
  // matched no file, which would otherwise end with status 0.
  EXPECT_EQ(parsed.out, std::to_string(messages) + "\n");
  bool shared = false;
  for (const auto& [chunk, owners] : invoiceParts) shared |= owners.size() > 1;
  EXPECT_TRUE(shared) << "Rechnung-2026-100.pdf in keinem zweiten Postfach aus denselben Blöcken";

  // Nothing changed: no message content is asked for again.
  const size_t values = s.requests("/$value");
  const size_t exports = s.requests("/exportItems");
  std::shared_ptr<mbJob> again = s.run();
  ASSERT_TRUE(again->Status == "ok" || again->Status == "warning") << again->Error;
  EXPECT_EQ(again->Result["mailsNew"], 0) << again->Result.dump();
  EXPECT_EQ(s.requests("/$value"), values);
  EXPECT_EQ(s.requests("/exportItems"), exports);

  // A message delivered since is the only one fetched.
  ASSERT_FALSE(inboxID.empty());
  // Graph creates a message from raw MIME when the body is base64 text sent as text/plain. It goes
  // into an inbox remembered from the loop above, so the delta query of that folder has exactly
  // one new message to report.
  Headers h;
  h.set("Content-Type", "text/plain");
  const std::string mime =
      base64Encode("From: neu@lieferant.example\r\nTo: x@y.de\r\nSubject: Neu\r\n\r\nHallo\r\n");
  g->Do(CancelCtx(), "POST", "/users/" + userID + "/mailFolders/" + inboxID + "/messages", &h, 1,
        &mime);
  std::shared_ptr<mbJob> third = s.run();
  EXPECT_EQ(third->Result["mailsNew"], 1) << third->Result.dump();
  EXPECT_EQ(s.requests("/$value"), values + 1);
}

// The stub takes the place of several hosts, so the original host name is the first segment of
// each path.
const std::string kMailG = "/graph.microsoft.com/v1.0";
// The segment t-1 is the tenant id that MailStub sets on its customer, so the two have to change
// together.
const std::string kMailExo = "/outlook.office365.com/adminapi/beta/t-1/InvokeCommand";

// Builds one scripted answer. The extra keys narrow or repeat it: query must be found in the
// request's query, times lets it answer more than once. The scripts below rely on entries for the
// same path being used up in order, which is how a second run gets a different answer from the
// first.
Json mailEntry(std::string path, int status, Json body, Json extra = Json::object()) {
  Json e = {{"path", std::move(path)}, {"status", status}, {"json", std::move(body)}};
  e.update(extra);
  return e;
}
// For answers that are plain text and not JSON, here the content of messages.
Json mailRaw(std::string path, std::string body) {
  return {{"path", std::move(path)}, {"status", 200}, {"body", std::move(body)}};
}
Json mailMsg(const std::string& id, Json extra = Json::object()) {
  Json m = {{"id", id},
            {"subject", "Betreff " + id},
            {"from", {{"emailAddress", {{"name", "Petra"}, {"address", "p@lieferant.de"}}}}},
            {"toRecipients", Json::array({{{"emailAddress", {{"address", "a@k.de"}}}}})},
            {"ccRecipients", Json::array()},
            {"receivedDateTime", "2026-03-01T08:00:00Z"},
            {"isRead", false}};
  // Keys in extra replace the defaults, so a test can also blank one, as with a receivedDateTime
  // of null.
  m.update(extra);
  return m;
}
// The id is part of the text, so no two messages share a hash and a mix-up between them would
// show.
std::string mailMIME(const std::string& id) {
  return "From: p@lieferant.de\r\nSubject: Betreff " + id + "\r\n\r\nText " + id + "\r\n";
}

// The scripted stub, and a customer whose requests go to it.
struct MailStub {
  testing::TempDir files;
  std::unique_ptr<testing::PythonPeer> stub;
  testing::ServiceFixture f;

  MailStub(const Json& script, Json mail) {
    // The temporary stream is closed at the end of this statement, so the whole script is on disk
    // before the stub starts and reads it.
    std::ofstream(files.file("script.json")) << script.dump();
    stub = std::make_unique<testing::PythonPeer>(
        "m365_stub.py", std::vector<std::string>{"--port-line", "--log", files.file("log.jsonl"),
                                                 "--script", files.file("script.json")});
    setenv("M365B_ALLOW_SIM", "1", 1);
    mbRegisterMail(f.svc->reg);
    f.addCustomer("4711", mbDefaultPolicy(), [&](mbTenant& t) {
      t.TenantID = "t-1";
      t.Domain = "k.de";
      t.Read = mbCreds{"app", "geheim", "", ""};
      t.Sim = "http://127.0.0.1:" + std::to_string(stub->port());
      t.Mail = mbReadMailPolicy(mail);
    });
  }
  ~MailStub() { unsetenv("M365B_ALLOW_SIM"); }

  std::shared_ptr<mbJob> run(Json opts = Json::object()) {
    std::shared_ptr<mbJob> job = f.svc->startJob("4711", "mailbox", std::move(opts), runMailbox);
    f.svc->waitJobs();
    return job;
  }
  std::vector<Json> log() { return testing::readJsonLines(files.file("log.jsonl")); }
  size_t count(std::string_view part) {
    size_t n = 0;
    for (const Json& l : log()) n += l.value("path", "").find(part) != std::string::npos;
    return n;
  }
  mbMailState state(const std::string& key) {
    // Reads the whole state file as a finished run leaves it. The key is the mailbox key, so an
    // archive is asked for with its prefix.
    return mbReadMailState(f.svc->readEncJson("4711", "postfaecher/" + mbSafeName(key) + ".enc"));
  }
};

size_t warnedWith(const mbJob& job, std::string_view text) {
  size_t n = 0;
  // Counts warnings and not occurrences: a text found twice in one warning still counts once.
  for (const std::string& w : job.Warnings) n += w.find(text) != std::string::npos;
  return n;
}

TEST(MbMailStub, UserListFallbackExpiredDeltaAndOutbox) {
  const std::string u1 = kMailG + "/users/u1";
  // Only two of the four users become mailboxes. The guest and the user without an address are
  // left out. The disabled account with an address counts as a shared mailbox, and the mail
  // address of u1 is taken over in lower case.
  const Json users = {
      {"value",
       {{{"id", "u1"},
         {"mail", "A@k.de"},
         {"userPrincipalName", "a@k.de"},
         {"displayName", "Anna"},
         {"accountEnabled", true}},
        {{"id", "u2"}, {"mail", "info@k.de"}, {"displayName", "Info"}, {"accountEnabled", false}},
        {{"id", "g1"}, {"mail", "gast@extern.de"}, {"userType", "Guest"}},
        {{"id", "u4"}, {"displayName", "ohne Adresse"}}}}};
  const Json folders = {{"value",
                         {{{"id", "in"}, {"displayName", "Posteingang"}, {"totalItemCount", 3}},
                          {{"id", "out"}, {"displayName", "Postausgang"}}}}};
  const Json gone = {{"error", {{"code", "SyncStateNotFound"}, {"message", "abgelaufen"}}}};
  // Answers for two runs. In the first, Exchange refuses the mailbox list, in the second it
  // returns an empty one. Both lead to the user list, which is why that entry answers twice.
  const Json script = Json::array({
      mailEntry(kMailExo, 403, {{"error", {{"code", "Forbidden"}, {"message", "keine Rolle"}}}}),
      mailEntry(kMailExo, 200, {{"value", Json::array()}}),
      mailEntry(kMailG + "/users", 200, users, {{"times", 2}}),
      mailEntry(u1 + "/mailFolders", 200, folders, {{"times", 2}}),
      mailEntry(u1 + "/mailFolders/inbox", 200, {{"id", "in"}}, {{"times", 2}}),
      mailEntry(u1 + "/mailFolders/outbox", 200, {{"id", "out"}}, {{"times", 2}}),
      mailEntry(kMailG + "/users/u2/mailFolders", 403, {{"error", {{"code", "ErrorAccessDenied"}}}},
                {{"times", 2}}),
      // Run 1 enumerates the inbox, run 2 finds its link expired and enumerates it again.
      mailEntry(u1 + "/mailFolders/in/messages/delta", 410, gone, {{"query", "token=d1"}}),
      mailEntry(u1 + "/mailFolders/in/messages/delta", 200,
                {{"value", {mailMsg("m1"), mailMsg("m2", {{"isDraft", true}})}},
                 {"@odata.nextLink", "{stub}" + u1 + "/mailFolders/in/messages/delta?skip=2"}},
                {{"query", "$select"}}),
      mailEntry(u1 + "/mailFolders/in/messages/delta", 200,
                {{"value",
                  {mailMsg("m3", {{"receivedDateTime", nullptr},
                                  {"sentDateTime", "2026-02-01T00:00:00Z"}})}},
                 {"@odata.deltaLink", "{stub}" + u1 + "/mailFolders/in/messages/delta?token=d1"}},
                {{"query", "skip=2"}}),
      mailEntry(u1 + "/mailFolders/in/messages/delta", 200,
                {{"value", {mailMsg("m1", {{"isRead", true}}), mailMsg("m2", {{"isDraft", true}})}},
                 {"@odata.deltaLink", "{stub}" + u1 + "/mailFolders/in/messages/delta?token=d2"}},
                {{"query", "$select"}}),
      mailRaw(u1 + "/messages/m1/$value", mailMIME("m1")),
      mailRaw(u1 + "/messages/m2/$value", mailMIME("m2")),
      mailRaw(u1 + "/messages/m3/$value", mailMIME("m3")),
      mailRaw(u1 + "/messages/m2/$value", mailMIME("m2") + "geändert\r\n"),
  });
  MailStub s(script, Json{{"backup", true}, {"calendar", false}, {"contacts", false}});
  std::shared_ptr<mbJob> job = s.run();
  ASSERT_EQ(job->Status, "warning") << job->Error;
  // The warning is checked in two pieces because the error text of the server stands between them.
  EXPECT_EQ(warnedWith(*job, "Exchange Get-Mailbox nicht lesbar ("), 1u);
  EXPECT_EQ(warnedWith(*job,
                       ") – Postfächer aus der Benutzerliste, freigegebene Postfächer nur, "
                       "wenn sie eine Adresse haben"),
            1u);
  EXPECT_EQ(job->Result["mailboxesFound"], 2);
  // The folders of u2 are refused. That mailbox counts as failed, while u1 is still saved in full
  // and the job ends with a warning instead of an error.
  EXPECT_EQ(job->Result["mailboxesFailed"], 1);
  EXPECT_EQ(job->Result["mailsNew"], 3);
  const Json boxes = s.f.svc->readEncJson("4711", "postfaecher.enc");
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0]["mail"], "a@k.de");
  EXPECT_EQ(boxes[0]["type"], "user");
  EXPECT_EQ(boxes[1]["mail"], "info@k.de");
  EXPECT_EQ(boxes[1]["type"], "shared");
  mbMailState st = s.state("u1");
  ASSERT_EQ(st.Items.size(), 3u);
  // Its receivedDateTime was null, so the sent date takes its place.
  EXPECT_EQ(st.Items["m3"].Date, "2026-02-01T00:00:00Z");
  EXPECT_EQ(st.Items["m1"].From, "Petra <p@lieferant.de>");
  EXPECT_EQ(st.Items["m1"].To, "a@k.de");
  EXPECT_EQ(st.Items["m1"].SHA, sha256Hex(mailMIME("m1")));
  EXPECT_EQ(st.Folders["in"].Well, "inbox");
  EXPECT_THAT(st.Folders["in"].Delta, HasSubstr("token=d1"));

  // Run 2: the empty Exchange list falls back without a warning; the expired link restarts
  // the inbox, whose complete walk no longer holds m3; the draft seen again is fetched again.
  job = s.run();
  EXPECT_EQ(warnedWith(*job, "Get-Mailbox"), 0u);
  EXPECT_EQ(
      warnedWith(*job, "a@k.de/Posteingang: Delta-Token ungültig – Ordner wird neu aufgezählt"),
      1u);
  // The walk in the second run lists m1 as read and m2 as a draft, and m3 no longer. So m3 is
  // deleted, m2 is downloaded again and m1 gets its new read mark without a new download.
  EXPECT_EQ(job->Result["mailsDeleted"], 1);
  EXPECT_EQ(job->Result["mailsNew"], 1);
  EXPECT_EQ(job->Result["mailsChanged"], 1);
  st = s.state("u1");
  EXPECT_EQ(st.Items.size(), 2u);
  EXPECT_TRUE(st.Items["m1"].Read);
  EXPECT_EQ(st.Items["m2"].SHA, sha256Hex(mailMIME("m2") + "geändert\r\n"));
  EXPECT_THAT(st.Folders["in"].Delta, HasSubstr("token=d2"));
  // The outbox is listed among the folders but is never walked. It is recognised by the id that
  // the lookup of the well-known name returned, not by its display name.
  EXPECT_EQ(s.count("/mailFolders/out/messages"), 0u);
  // One request over both runs: after the restart of the folder, a message whose content is
  // already stored is not fetched again.
  EXPECT_EQ(s.count("/messages/m1/$value"), 1u);
}

TEST(MbMailStub, ItemLimitLeavesMessagesPending) {
  const std::string u1 = kMailG + "/users/u1";
  Json page = Json::array();
  Json script = Json::array({
      mailEntry(kMailExo, 200,
                {{"value",
                  {{{"ExternalDirectoryObjectId", "u1"},
                    {"PrimarySmtpAddress", "a@k.de"},
                    {"DisplayName", "Anna"},
                    {"RecipientTypeDetails", "UserMailbox"}},
                   {{"ExternalDirectoryObjectId", "u9"},
                    {"PrimarySmtpAddress", "z@k.de"},
                    {"RecipientTypeDetails", "UserMailbox"}},
                   {{"ExternalDirectoryObjectId", "r1"},
                    {"PrimarySmtpAddress", "raum@k.de"},
                    {"RecipientTypeDetails", "RoomMailbox"}},
                   {{"ExternalDirectoryObjectId", "grp"},
                    {"PrimarySmtpAddress", "g@k.de"},
                    {"RecipientTypeDetails", "GroupMailbox"}}}}},
                {{"times", 2}}),
      mailEntry(u1 + "/mailFolders", 200,
                {{"value", {{{"id", "in"}, {"displayName", "Posteingang"}}}}}, {{"times", 2}}),
      mailEntry(u1 + "/mailFolders/in/messages/delta", 200,
                {{"value", Json::array()},
                 {"@odata.deltaLink", "{stub}" + u1 + "/mailFolders/in/messages/delta?token=d2"}},
                {{"query", "token=d1"}}),
  });
  for (int i = 1; i <= 8; ++i) {
    const std::string id = "n" + std::to_string(i);
    page.push_back(mailMsg(id));
    script.push_back(mailRaw(u1 + "/messages/" + id + "/$value", mailMIME(id)));
  }
  script.push_back(
      mailEntry(u1 + "/mailFolders/in/messages/delta", 200,
                {{"value", page},
                 {"@odata.deltaLink", "{stub}" + u1 + "/mailFolders/in/messages/delta?token=d1"}},
                {{"query", "$select"}}));
  MailStub s(script, Json{{"backup", true},
                          {"maxItems", 5},
                          {"shared", false},
                          {"calendar", false},
                          {"contacts", false},
                          {"parallel", 1}});
  std::shared_ptr<mbJob> job = s.run();
  EXPECT_EQ(job->Status, "partial") << job->Error;
  EXPECT_EQ(job->Result["mailboxesFound"], 2) << "Raum ohne shared, Gruppe nie";
  EXPECT_EQ(job->Result["mailsNew"], 5);
  EXPECT_EQ(job->Result["mailsPending"], 3);
  EXPECT_EQ(job->Result["skippedMailboxes"], 1);
  EXPECT_EQ(job->Result["partial"], true);
  std::unique_ptr<mbRepo> repo = s.f.svc->openRepo(CancelCtx(), *s.f.svc->tenant("4711"));
  const std::vector<mbSnapshot> snaps = repo->Snapshots(CancelCtx()).snapshots;
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_TRUE(snaps[0].Partial);
  // Pending messages are part of the snapshot's item count. They are known by their metadata, and
  // only their content is still to come.
  EXPECT_EQ(snaps[0].Stats.at("items"), 8);
  std::vector<std::string> pending;
  // The loop runs over a member of the temporary state itself, which keeps the temporary alive
  // until the loop ends. Going through a function that returns a reference would not.
  for (const auto& [id, it] : s.state("u1").Items) {
    if (it.Pending) pending.push_back(id);
  }
  ASSERT_EQ(pending.size(), 3u);

  // The next run fetches the three before it walks the folder.
  const size_t before = s.log().size();
  // The option of this one run takes the place of the policy's limit and is just enough for the
  // three left over. The folder is still walked afterwards although nothing of the limit remains.
  job = s.run(Json{{"maxItems", 3}});
  EXPECT_EQ(job->Result["mailsNew"], 3) << job->Result.dump();
  EXPECT_EQ(job->Result["mailsPending"], 0);
  std::vector<std::string> order;
  const std::vector<Json> log = s.log();
  // Starts behind the requests of the first run, so the order found is that of the second run
  // alone. The log keeps paths without their query, which is why the delta request with its token
  // still ends in /delta.
  for (size_t i = before; i < log.size(); ++i) {
    const std::string p = log[i]["path"];
    if (p.ends_with("/$value")) order.push_back("value");
    if (p.ends_with("/delta")) order.push_back("delta");
  }
  EXPECT_EQ(order, (std::vector<std::string>{"value", "value", "value", "delta"}));
}

Json ieItems(const std::string& prefix, int n, int size = 100) {
  Json v = Json::array();
  for (int i = 1; i <= n; ++i) {
    v.push_back({{"id", prefix + std::to_string(i)},
                 {"type", "IPM.Note"},
                 {"createdDateTime", "2024-01-01T00:00:00Z"},
                 {"size", i == 1 ? 0 : size}});
  }
  return v;
}
// Both ends of the range are included. An item named as failing gets an error in place of its data
// while the others in the same answer succeed.
Json ieExport(const std::string& prefix, int from, int to, const std::string& failing = "") {
  Json v = Json::array();
  for (int i = from; i <= to; ++i) {
    const std::string id = prefix + std::to_string(i);
    if (id == failing) {
      v.push_back({{"itemId", id}, {"error", {{"code", "ErrorItemCorrupt"}}}});
    } else {
      v.push_back({{"itemId", id}, {"data", base64Encode("FTS|" + id)}});
    }
  }
  return {{"value", v}};
}

TEST(MbMailStub, ArchiveExportsInBatches) {
  const std::string arc = kMailG + "/admin/exchange/mailboxes/arc-u1";
  const std::string exp = arc + "/exportItems";
  const Json script = Json::array({
      mailEntry(kMailExo, 200,
                {{"value",
                  {{{"ExternalDirectoryObjectId", "u1"},
                    {"PrimarySmtpAddress", "a@k.de"},
                    {"DisplayName", "Anna"},
                    {"RecipientTypeDetails", "UserMailbox"},
                    {"ArchiveGuid", "1234abcd-0000-0000-0000-000000000001"}}}}},
                {{"times", 2}}),
      mailEntry(kMailG + "/users/u1/settings/exchange", 200,
                {{"primaryMailboxId", "mbx-u1"}, {"archiveMailboxId", "arc-u1"}}, {{"times", 2}}),
      mailEntry(kMailG + "/users/u1/mailFolders", 200, {{"value", Json::array()}}, {{"times", 2}}),
      mailEntry(arc + "/folders", 200,
                {{"value",
                  {{{"id", "af"}, {"displayName", "Archiv 2024"}, {"totalItemCount", 45}},
                   {{"id", "bf"}, {"displayName", "Projekte"}, {"parentFolderId", "af"}}}}},
                {{"times", 2}}),
      mailEntry(arc + "/folders/af/items/delta", 410, {{"error", {{"code", "SyncStateInvalid"}}}},
                {{"query", "token=a1"}}),
      mailEntry(arc + "/folders/bf/items/delta", 200,
                {{"value", Json::array()},
                 {"@odata.deltaLink", "{stub}" + arc + "/folders/bf/items/delta?token=b2"}},
                {{"query", "token=b1"}}),
      mailEntry(arc + "/folders/af/items/delta", 200,
                {{"value", ieItems("a", 45)},
                 {"@odata.deltaLink", "{stub}" + arc + "/folders/af/items/delta?token=a1"}}),
      mailEntry(arc + "/folders/bf/items/delta", 200,
                {{"value", ieItems("b", 20)},
                 {"@odata.deltaLink", "{stub}" + arc + "/folders/bf/items/delta?token=b1"}}),
      // Run 2 walks "af" anew after its link was refused; a45 is gone from it.
      mailEntry(arc + "/folders/af/items/delta", 200,
                {{"value", ieItems("a", 44)},
                 {"@odata.deltaLink", "{stub}" + arc + "/folders/af/items/delta?token=a2"}}),
      mailEntry(exp, 200, ieExport("a", 1, 20)),
      mailEntry(exp, 200, ieExport("a", 21, 40)),
      mailEntry(exp, 200, ieExport("a", 41, 45, "a45")),
      mailEntry(exp, 200, ieExport("b", 1, 3)),
      mailEntry(exp, 200, ieExport("b", 4, 20)),
  });
  MailStub s(script, Json{{"backup", true}, {"calendar", false}, {"contacts", false}});
  // 48 is counted in items asked for. The first folder takes 45 of them in batches of 20, 20 and
  // 5, and three are left for the second. As a45 comes back with an error, only 47 are new, yet it
  // has used its share of the limit.
  std::shared_ptr<mbJob> job = s.run(Json{{"maxItems", 48}});
  EXPECT_EQ(job->Status, "partial") << job->Error;
  EXPECT_EQ(job->Result["mailboxesFound"], 2);
  EXPECT_EQ(job->Result["mailsNew"], 47);
  EXPECT_EQ(job->Result["archiveItems"], 65);
  mbMailState st = s.state("archiv:u1");
  EXPECT_TRUE(st.Items["a45"].Pending);
  // The exported data of a1 is "FTS|a1", six bytes long.
  EXPECT_EQ(st.Items["a1"].Size, 6) << "Größe 0 wird die exportierte Länge";
  EXPECT_EQ(st.Items["a2"].Subject, "(IPM.Note)");
  EXPECT_EQ(st.Items["a2"].Kind, "ie");
  EXPECT_EQ(st.Items["a2"].SHA, sha256Hex("FTS|a2"));
  // The folder names af as its parent, and the path is joined from both display names.
  EXPECT_EQ(st.Folders["bf"].Path, "Archiv 2024/Projekte");
  int pending = 0;
  for (const auto& [id, it] : st.Items) pending += it.Pending;
  // These are a45, whose export failed, and b4 to b20, which the limit kept back: 1 + 17.
  EXPECT_EQ(pending, 18);
  {
    // The block closes this repository again before the second run opens its own.
    std::unique_ptr<mbRepo> repo = s.f.svc->openRepo(CancelCtx(), *s.f.svc->tenant("4711"));
    bool found = false;
    for (const mbSnapshot& sn : repo->Snapshots(CancelCtx()).snapshots) {
      if (sn.Unit != "archiv:u1") continue;
      found = true;
      EXPECT_TRUE(sn.Partial);
      EXPECT_EQ(sn.UnitType, "archive");
      EXPECT_EQ(sn.UnitName, "Anna (Archiv) <a@k.de>");
      EXPECT_EQ(repo->GetBlob(CancelCtx(), st.Items["a2"].Chunks.at(0)), "FTS|a2");
    }
    EXPECT_TRUE(found);
  }

  // Run 2: the pending ones go first in one batch, the refused link is dropped with its
  // warning and the folder's new complete walk drops a45.
  job = s.run();
  EXPECT_EQ(job->Status, "warning") << job->Error;
  EXPECT_EQ(job->Warnings.size(), 1u);
  EXPECT_EQ(warnedWith(*job,
                       "a@k.de (Archiv)/Archiv 2024: Delta-Token ungültig – Ordner wird neu "
                       "aufgezählt"),
            1u);
  st = s.state("archiv:u1");
  EXPECT_FALSE(st.Items.contains("a45"));
  EXPECT_EQ(st.Items.size(), 64u);
  for (const auto& [id, it] : st.Items) EXPECT_FALSE(it.Pending) << id;
  // Covers both runs, since the log is not reset between them: four batches from the first and one
  // from the second. Pending items of both folders share that last batch.
  std::vector<size_t> batches;
  for (const Json& l : s.log()) {
    if (l["path"] == exp)
      batches.push_back(parseJson(l["body"].get<std::string>())["itemIds"].size());
  }
  EXPECT_EQ(batches, (std::vector<size_t>{20, 20, 5, 3, 18}));
}

// A job of its own over the fixture's customer whose Graph client answers in the process:
// the token, and every message's content from `bodies` (sent in pieces of 1 MiB), while it
// counts how many downloads run at once.
struct MailLocal {
  // Stands before the job so that the job, with its repository and client, is destroyed while the
  // service still exists.
  testing::ServiceFixture f;
  mbJob job;
  std::map<std::string, std::string> bodies;
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  // With a width, a download waits until that many run at once (when they never do, until the
  // patience for what must happen has passed once), then a moment more, in which a download
  // beyond the width would show.
  int width = 0;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::chrono::steady_clock::time_point> giveUp;

  void holdForWidth() {
    if (width == 0) return;
    {
      std::unique_lock lock(mu);
      // The first download to arrive sets one deadline for all. If the width is never reached, the
      // whole test waits that long once and not once per download.
      if (!giveUp) giveUp = std::chrono::steady_clock::now() + testing::kEventually;
      cv.notify_all();
      // The caller has already raised the high mark before it takes the lock here, so a waiter
      // cannot miss the change. With a width of 4, three downloads wait, the fourth wakes them,
      // and later ones find the condition met and pass at once.
      cv.wait_until(lock, *giveUp, [&] { return most.load() >= width; });
    }
    // Sleeps without holding the lock, so that a download too many could still enter and raise the
    // high mark.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  explicit MailLocal(mbMailPolicy pol) {
    f.addCustomer("4711", mbDefaultPolicy(), [&](mbTenant& t) {
      t.TenantID = "t-1";
      t.Read = mbCreds{"app", "geheim", "", ""};
      t.Mail = pol;
    });
    // The job is put together by hand because these tests call the steps of a run directly,
    // without starting it through the service.
    job.svc = f.svc.get();
    job.Customer = "4711";
    job.t = f.svc->tenant("4711");
    job.repo = f.svc->openRepo(CancelCtx(), *job.t);
    job.g = mbNewGraph("t-1", 0, job.t->Read);
    // Takes the place of the network. It is called from several download threads at once, so
    // bodies has to be filled before the run and is only read here.
    job.g->transport = [this](const HttpExchange& x) -> HttpReply {
      HttpReply r;
      r.status = 200;
      if (x.url.find("oauth2") != std::string::npos) {
        r.body = R"({"access_token":"t","expires_in":3600,"token_type":"Bearer"})";
        return r;
      }
      const size_t at = x.url.find("/messages/");
      // Cuts the id out of the URL. The text "/messages/" has ten characters, so
      // ".../messages/m3/$value" gives m3.
      const std::string id = x.url.substr(at + 10, x.url.find("/$value") - at - 10);
      const int now = ++running;
      // Keeps the highest number seen. When another thread gets in between, the failed exchange
      // loads the newer value into m, and the loop ends once the mark is at least as high as this
      // thread's number.
      for (int m = most; m < now && !most.compare_exchange_weak(m, now);) {
      }
      holdForWidth();
      const std::string& body = bodies.at(id);
      r.headers.set("Content-Length", std::to_string(body.size()));
      for (size_t off = 0; off < body.size(); off += size_t(1) << 20) {
        // The content goes through the sink piece by piece and the reply's own body stays empty,
        // as with a real streamed download. The number of running downloads falls only after the
        // last piece is handed over.
        x.sink(r, std::string_view(body).substr(off, size_t(1) << 20));
      }
      --running;
      return r;
    };
  }
};

TEST(MbMailLocal, DownloadWidthAndBudget) {
  // The values 0, 7 and -1 all lead to four downloads at once, while 2 is taken as given. A new
  // MailLocal in each round starts the high mark at zero again.
  for (const int64_t par : {0, 7, -1, 2}) {
    mbMailPolicy pol;
    pol.Parallel = par;
    MailLocal l(pol);
    const int width = par == 2 ? 2 : 4;
    l.width = width;
    std::vector<mbMailItem> items(9);
    std::vector<mbMailItem*> ptrs;
    for (size_t i = 0; i < items.size(); ++i) {
      items[i].ID = "m" + std::to_string(i);
      items[i].Pending = true;
      l.bodies[items[i].ID] = mailMIME(items[i].ID);
      // These pointers lead into the vector, so items must not grow after this point.
      ptrs.push_back(&items[i]);
    }
    mbItemBudget budget;
    budget.on = true;
    // Nine messages against eight grants: the last in the list gets none and has to stay pending.
    budget.left = 8;
    const mbMailCount c = mailDownload(l.job, CancelCtx(), "u1", ptrs, budget);
    EXPECT_EQ(c.downloaded, 8) << par;
    EXPECT_EQ(l.most.load(), width) << par;
    EXPECT_EQ(l.job.Items.load(), 8);
    EXPECT_TRUE(items[8].Pending);
    EXPECT_EQ(items[0].SHA, sha256Hex(mailMIME("m0")));
  }
}

TEST(MbMailLocal, LargestSplitMessageAndOneByteMore) {
  MailLocal l{mbMailPolicy{}};
  const std::string head =
      "Subject: gross\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
      "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n";
  const std::string foot = "\r\n--b--\r\n";
  // 96 MiB, the largest message that is still split into a skeleton and parts.
  const size_t limit = size_t(100663296);
  // Sizes the attachment in whole lines: 57 bytes become 76 characters, and with a line break of
  // two bytes a line takes 78. The 4096 bytes held back leave room for the padding that follows.
  std::string att((limit - head.size() - foot.size() - 4096) / 78 * 57, '\0');
  for (size_t i = 0; i < att.size(); ++i) att[i] = char((i * 2654435761u) >> 13);
  std::string msg = head + mbB64Wrap(att, 76, false) + foot;
  // The subtraction below is unsigned, so a message already above the limit would turn the padding
  // into a huge number. The padding goes behind the closing boundary and leaves the attachment as
  // it is.
  ASSERT_LT(msg.size(), limit);
  msg += std::string(limit - msg.size(), 'x');
  l.bodies["exakt"] = msg;
  l.bodies["mehr"] = msg + "y";

  mbMailItem a;
  a.ID = "exakt";
  EXPECT_EQ(mailFetch(l.job, CancelCtx(), "u1", a), int64_t(limit));
  EXPECT_EQ(a.Parts.size(), 1u);
  EXPECT_EQ(a.SHA, sha256Hex(msg));
  mbMailItem b;
  b.ID = "mehr";
  EXPECT_EQ(mailFetch(l.job, CancelCtx(), "u1", b), int64_t(limit) + 1);
  // One byte over the limit, the message is no longer taken apart. It is stored as a plain run of
  // chunks which, joined in order, give the message again.
  EXPECT_TRUE(b.Parts.empty());
  EXPECT_GT(b.Chunks.size(), 20u);
  EXPECT_EQ(b.SHA, sha256Hex(msg + "y"));
  std::string back;
  for (const std::string& c : b.Chunks) back += l.job.repo->GetBlob(CancelCtx(), c);
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both texts on a mismatch, and these
  // are 96 MiB each.
  EXPECT_TRUE(back == msg + "y");
  // The client counts the content of both messages and nothing else: the token reply is not in the
  // sum.
  EXPECT_EQ(l.job.g->BytesIn.load(), int64_t(limit) * 2 + 1);
}

// A mailbox walked over five delta pages of three messages, the first run ending on page 3
// as a crash would (its repository dropped unflushed, or flushed just before), then run again.
// The state must hold the two pages done before the end, and the second run must end with
// every message stored and readable: fetched again where its content never reached the store.
TEST(MbMailLocal, InterruptedRunResumesWithoutLosingMail) {
  for (const bool flushed : {false, true}) {
    SCOPED_TRACE(flushed ? "flushed" : "unflushed");
    MailLocal l{mbMailPolicy{}};
    constexpr int kPages = 5, kPer = 3;
    for (int i = 0; i < kPages * kPer; ++i)
      l.bodies["m" + std::to_string(i)] = mailMIME("m" + std::to_string(i));
    std::mutex fetchedMu;  // the downloads run on several threads
    std::map<std::string, int> fetched;
    std::stop_source stop;
    int crashAt = 3;
    // The transport is copied before it is replaced, so that the new one can pass token and
    // content requests on to it.
    const auto inner = l.job.g->transport;
    auto transport = [&](const HttpExchange& x) -> HttpReply {
      HttpReply r;
      r.status = 200;
      const std::string base = "https://graph.microsoft.com/v1.0/users/u1/mailFolders/in/messages/";
      if (const size_t d = x.url.find("/messages/delta"); d != std::string::npos) {
        const size_t s = x.url.find("seite=");
        // A first request has no page number and counts as page 1. The six characters skipped are
        // "seite=".
        const int page = s == std::string::npos ? 1 : std::stoi(x.url.substr(s + 6));
        // The break comes when page 3 is asked for, with pages 1 and 2 worked off. In one variant
        // their content is flushed to the store just before, in the other it is still only in the
        // memory of the repository.
        if (page == crashAt) {
          if (flushed) l.job.repo->Flush(CancelCtx());
          stop.request_stop();
          throw Error("Verbindung weg");
        }
        Json value = Json::array();
        // Three messages a page: page 2 holds m3 to m5.
        for (int i = (page - 1) * kPer; i < page * kPer; ++i) {
          value.push_back({{"id", "m" + std::to_string(i)}, {"subject", "Betreff"}});
        }
        Json body = {{"value", value}};
        // Only the last page hands out the delta link. A walk that ends earlier has no link to go
        // on from.
        if (page < kPages) {
          body["@odata.nextLink"] = base + "delta?seite=" + std::to_string(page + 1);
        } else {
          body["@odata.deltaLink"] = base + "delta?token=fertig";
        }
        r.body = body.dump();
      } else if (x.url.find("/mailFolders?") != std::string::npos) {
        r.body = R"({"value":[{"id":"in","displayName":"Posteingang","totalItemCount":15}]})";
      } else if (const size_t v = x.url.find("/$value"); v != std::string::npos) {
        const size_t at = x.url.find("/messages/") + 10;
        {
          std::lock_guard lock(fetchedMu);
          ++fetched[x.url.substr(at, v - at)];
        }
        return inner(x);
      } else if (x.url.find("oauth2") != std::string::npos) {
        return inner(x);
      } else {
        r.status = 404;
        r.body = R"({"error":{"code":"ErrorItemNotFound","message":"nicht da"}})";
      }
      return r;
    };
    l.job.g->transport = transport;
    const mbMailbox mb{"u1", "anna@k.de", "anna@k.de", "Anna", "user", ""};
    mbItemBudget budget;
    EXPECT_THROW(backupMailbox(l.job, CancelCtx(stop.get_token()), budget, mb), Error);
    mbMailState st = loadMailState(*l.f.svc, "4711", mb);
    // Two pages of three messages. The folder has no delta link yet, so the next run walks it from
    // the first page again and has to recognise what it already holds.
    EXPECT_EQ(st.Items.size(), size_t(2 * kPer)) << "saved after each page";
    EXPECT_TRUE(st.Folders["in"].Delta.empty());

    // The next run opens the repository anew, as the next process would.
    l.job.repo.reset();
    l.job.repo = l.f.svc->openRepo(CancelCtx(), *l.job.t);
    fetched.clear();
    crashAt = 0;
    backupMailbox(l.job, CancelCtx(), budget, mb);
    // After a flush only pages 3 to 5 are left to fetch, nine messages. Without it the state names
    // six messages whose content was lost with the repository, so all fifteen are fetched.
    // Trusting the state alone would leave those six unreadable.
    EXPECT_EQ(fetched.size(), size_t(flushed ? 3 * kPer : kPages * kPer));
    for (const auto& [id, n] : fetched) EXPECT_EQ(n, 1) << id;
    // Opens the repository once more, so that the content below is read from the store and not
    // from what the writing repository still had in memory.
    l.job.repo.reset();
    std::unique_ptr<mbRepo> repo = l.f.svc->openRepo(CancelCtx(), *l.job.t);
    st = loadMailState(*l.f.svc, "4711", mb);
    ASSERT_EQ(st.Items.size(), size_t(kPages * kPer));
    EXPECT_THAT(st.Folders["in"].Delta, HasSubstr("token=fertig"));
    for (const auto& [id, it] : st.Items) {
      EXPECT_FALSE(it.Pending) << id;
      std::string back;
      for (const std::string& c : it.Chunks) back += repo->GetBlob(CancelCtx(), c);
      EXPECT_EQ(back, l.bodies[id]) << id;
    }
    std::vector<std::string> files;
    for (const auto& e :
         std::filesystem::directory_iterator(l.f.svc->tdir("4711") + "/postfaecher")) {
      files.push_back(e.path().filename().string());
    }
    EXPECT_EQ(files, std::vector<std::string>{"u1.enc"}) << "page files go with the whole save";
  }
}

// A mailbox job against a target that refuses every pack ends with the store's error soon
// after its first pack could not be written, instead of fetching every message into memory
// and ending with a note that no mailbox could be saved; the repository holds less than
// twice what it holds against a good target.
TEST(MbMailLocal, ATargetThatRefusesEveryWriteEndsTheJobInBoundedMemory) {
  constexpr int kMessages = 40;
  // 1.5 MiB of random bytes each as a base64 attachment, stored decoded: about four packs.
  auto message = [](int i) {
    // The seed depends on the number of the message. The runs therefore send identical bytes,
    // while no two messages share content that could be stored once for both.
    std::mt19937 rng(uint32_t(4000 + i));
    std::string att(size_t(3) << 19, '\0');
    for (char& c : att) c = char(rng());
    return "Subject: Anhang " + std::to_string(i) +
           "\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
           "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
           mbB64Wrap(att, 76, false) + "\r\n--b--\r\n";
  };
  struct Run {
    std::string error;
    size_t peak = 0;
    int fetched = 0;
    testing::MemoryPeak mem;
  };
  auto run = [&](bool refuse) {
    mbMailPolicy pol;
    // With these parts off, the requests left are those for the mailbox list, its folder and its
    // messages, which the transport below can answer.
    pol.Calendar = pol.Contacts = pol.ArchiveMbx = false;
    MailLocal l{pol};
    for (int i = 0; i < kMessages; ++i) l.bodies["m" + std::to_string(i)] = message(i);
    // Counted from several download threads at once.
    std::atomic<int> fetched{0};
    const auto inner = l.job.g->transport;
    l.job.g->transport = [&](const HttpExchange& x) -> HttpReply {
      HttpReply r;
      r.status = 200;
      if (x.url.find("/$value") != std::string::npos) {
        ++fetched;
        return inner(x);
      }
      if (x.url.find("oauth2") != std::string::npos) return inner(x);
      if (x.url.find("/messages/delta") != std::string::npos) {
        Json value = Json::array();
        for (int i = 0; i < kMessages; ++i) {
          value.push_back({{"id", "m" + std::to_string(i)}, {"subject", "Anhang"}});
        }
        r.body = Json{{"value", value}, {"@odata.deltaLink", "https://graph/d?token=1"}}.dump();
      } else if (x.url.find("/mailFolders?") != std::string::npos) {
        r.body = R"({"value":[{"id":"in","displayName":"Posteingang","totalItemCount":40}]})";
      } else if (x.url.find("/users?") != std::string::npos) {
        r.body = R"({"value":[{"id":"u1","userPrincipalName":"anna@k.de","displayName":"Anna",)"
                 R"("mail":"anna@k.de"}]})";
      } else {
        r.status = 404;
        r.body = R"({"error":{"code":"ErrorItemNotFound","message":"nicht da"}})";
      }
      return r;
    };
    // The hook has to be set before the repository is opened, as it wraps the store on opening.
    // That is why the repository made by the constructor is replaced a few lines on.
    l.f.svc->repoStoreHook = [refuse](std::shared_ptr<mbStore> st) {
      auto faults = std::make_shared<testing::FaultStore>(std::move(st));
      // Only writes of packs fail. Other keys are still written, so opening the repository
      // succeeds and the error first appears once a pack is full.
      if (refuse) faults->failKeys(testing::FaultStore::Op::Put, "*/packs/*");
      return faults;
    };
    l.job.repo = l.f.svc->openRepo(CancelCtx(), *l.job.t);
    l.job.repo->comp = "fast";
    Run out;
    out.mem = testing::measurePeak(
        [&] { out.error = testing::errorOf([&] { runMailbox(l.job, CancelCtx()); }); });
    // Read here because the repository ends with this function.
    out.peak = l.job.repo->peakPackBytes();
    out.fetched = fetched.load();
    return out;
  };
  // A first run fills the process's shelf of working buffers, so that the two measured runs
  // find it alike.
  run(false);
  const Run bad = run(true);
  const Run good = run(false);
  EXPECT_EQ(good.error, "");
  EXPECT_EQ(good.fetched, kMessages);
  // The job has to report the store's own error and not a summary about mailboxes.
  EXPECT_EQ(bad.error, "Schreiben ins Sicherungsziel fehlgeschlagen: Speicherfehler (Test)");
  // The job stops while messages are still outstanding, which keeps the memory bound below from
  // resting on the size of the mailbox.
  EXPECT_LT(bad.fetched, kMessages);
  EXPECT_LT(bad.peak, 2 * good.peak) << bad.peak << " gegen " << good.peak;
  // The process's figures are reported only: buffers come from the shelf and go back to it,
  // and the chunks waiting for the compression workers (bounded alike in both runs) come and
  // go with the load of the machine.
  std::cout << "Postfach gegen verweigerndes Ziel: Repository " << (bad.peak >> 20) << " MiB, Heap "
            << (bad.mem.heap >> 20) << " MiB, RSS " << (bad.mem.rss >> 20)
            << " MiB; gegen gutes Ziel: Repository " << (good.peak >> 20) << " MiB, Heap "
            << (good.mem.heap >> 20) << " MiB, RSS " << (good.mem.rss >> 20) << " MiB\n";
}

// The page files beside a whole state: those at or below the whole file's mark are taken in
// already, the others replay in order, and a damaged one ends the replay. The next whole save
// takes them in and deletes them.
TEST(MbMailLocal, PageFilesReplayAboveTheMark) {
  testing::ServiceFixture f;
  f.addCustomer("4711");
  mbService& svc = *f.svc;
  const mbMailbox mb{"u1", "anna@k.de", "anna@k.de", "Anna", "user", ""};
  auto item = [](const std::string& id, const std::string& subject) {
    return Json{{"s", subject}, {"c", Json::array({id + "-blob"})}};
  };
  // The whole file says that the pages up to 2 are already part of it.
  svc.writeEnc("4711", "postfaecher/u1.enc",
               Json{{"items", {{"a", item("a", "alt")}, {"b", item("b", "b")}}},
                    {"folders", Json::object()},
                    {"seiten", 2}}
                   .dump());
  // Lies at the mark and must be ignored, so x may not turn up in the state.
  svc.writeEnc("4711", "postfaecher/u1.seite-2.enc",
               Json{{"items", {{"x", item("x", "schon drin")}}}}.dump());
  // The first page above the mark: it replaces a, adds c, removes b and brings the folder with its
  // delta link.
  svc.writeEnc("4711", "postfaecher/u1.seite-3.enc",
               Json{{"items", {{"a", item("a", "neu")}, {"c", item("c", "c")}}},
                    {"folders", {{"in", {{"path", "Posteingang"}, {"delta", "link-3"}}}}},
                    {"removed", {"b"}}}
                   .dump());
  // Pages are taken by number. In order of text, 10 would come before 3, and d would be in the
  // state before the damaged page is reached.
  svc.writeEnc("4711", "postfaecher/u1.seite-10.enc",
               Json{{"items", {{"d", item("d", "d")}}}, {"folders", Json::object()}}.dump());
  // Written as plain text past the encryption, so it cannot be read. Page 10 lies behind it and is
  // not replayed, as it may build on what page 4 held.
  writeFileAtomic(svc.tdir("4711") + "/postfaecher/u1.seite-4.enc", "kaputt");
  // Another mailbox's files stay out of it.
  svc.writeEnc("4711", "postfaecher/u12.seite-3.enc",
               Json{{"items", {{"z", item("z", "z")}}}}.dump());

  mbMailState st = loadMailState(svc, "4711", mb);
  std::vector<std::string> ids;
  for (const auto& [id, it] : st.Items) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(st.Items["a"].Subject, "neu");
  EXPECT_EQ(st.Folders["in"].Delta, "link-3");
  // The whole file names no mailbox, so the state takes it from the one it was asked for.
  EXPECT_EQ(st.Mailbox.Mail, "anna@k.de");

  saveMailState(svc, "4711", st);
  const Json whole = svc.readEncJson("4711", "postfaecher/u1.enc");
  // The mark goes up to the highest page file there was, including those that could not be
  // replayed. With a mark of 3, a page 10 left in place would later be replayed onto a state it
  // does not belong to.
  EXPECT_EQ(whole["seiten"], 10);
  for (const char* n : {"2", "3", "4", "10"}) {
    EXPECT_FALSE(std::filesystem::exists(svc.tdir("4711") + "/postfaecher/u1.seite-" + n + ".enc"))
        << n;
  }
  // The name u12 begins with u1, so matching page files by that prefix alone would delete another
  // mailbox's page.
  EXPECT_TRUE(std::filesystem::exists(svc.tdir("4711") + "/postfaecher/u12.seite-3.enc"));
  ids.clear();
  // Loading once more shows that the saved file alone gives the same items, now that the pages are
  // gone.
  for (const auto& [id, it] : loadMailState(svc, "4711", mb).Items) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "c"}));
}

}  // namespace
}  // namespace pelkar
