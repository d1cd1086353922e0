// Legal holds, retention extension, private marking and deletion with four eyes through the
// signed API on a local archive store, and the holds on S3 with Object Lock (moto behind the
// retention shim) when the storage refuses to change a legal hold.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/http/http.h"
#include "base/local_time.h"
#include "m365backup/archive/api.h"
#include "m365backup/archive/core.h"
#include "m365backup/backend/s3.h"
#include "m365backup/mail/model.h"
#include "m365backup/service/process.h"
#include "mb_api_support.h"
#include "mb_moto.h"
#include "mb_service_fixture.h"
#include "support/python_peer.h"
#include "support/s3_peer.h"
#include "support/temp_dir.h"

namespace pelkar {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using testing::MbAnswer;

// Requests go through HoldsApi, which signs them and hands them to the service's own handler; the
// assertions then open the archive afresh, so they see what was saved rather than what an
// operation held in memory. The same change is usually checked in several places: the index entry,
// the lock records of the stored objects, the answer and the last audit line. HoldsFixture
// supplies the messages most of the local tests start from, and the tests with failing writes fill
// an archive of their own. On S3 the hold operation is called directly, because the test has to
// replace the waiting between attempts on the opened archive.
const std::string kHoldsSecret(40, 'h');
const CancelCtx kHoldsCtx;
const std::string kFourEyesText =
    "Löschung nur mit Grund und Freigabe durch eine zweite Person (Vier-Augen-Prinzip)";

// The Message-Id is derived from the subject and the body is fixed, so equal subject and date give
// the same bytes and the same SHA; messages of one archive therefore need different subjects. The
// date decides the retention: 1 June 2024 with ten years ends on 31 December 2034.
std::string holdsMsg(const std::string& subject, const std::string& date) {
  return "From: x@extern.de\r\nTo: a@firma.de\r\nSubject: " + subject + "\r\nDate: " + date +
         "\r\nMessage-Id: <" + sha256Hex(subject) + "@firma.de>\r\n\r\nText\r\n";
}

// A customer with archiving on an archive store of its own, and its signed API.
class HoldsApi {
 public:
  // The policy is built first and the storage callback runs last on it, so a caller can replace
  // the local store with another one. A file system passed in has to outlive this object, which is
  // why the tests declare it before the HoldsApi.
  explicit HoldsApi(FileSystem* fs = nullptr,
                    const std::function<void(mbMailPolicy&)>& storage = nullptr)
      : f(fs, kHoldsSecret) {
    mbRegisterArchive(f.svc->reg);
    h = f.svc->handler();
    f.addCustomer("k1", mbDefaultPolicy(), [&](mbTenant& t) {
      t.Domain = "firma.de";
      mbMailPolicy mail;
      mail.Archiving = true;
      mail.Storage.Kind = "local";
      mail.Storage.Path = f.dir.file("archiv");
      if (storage) storage(mail);
      t.Mail = mail;
    });
    // Initialises the archive from the policy as the service stored it, so this has to follow
    // addCustomer; before that there is no customer to look up.
    f.svc->arcInit(kHoldsCtx, "k1", parseJson(mbMailPolicyJSON(*tenant().Mail)));
  }

  const mbTenant& tenant() { return *f.svc->tenant("k1"); }

  // Fills in Anna as the actor only when the body names none, so the four-eyes cases can send
  // their own. The query becomes part of the signed target and must arrive percent-encoded, as in
  // a%40firma.de. The signing time comes from the service's clock, so requests stay valid after a
  // test has moved it with setNow.
  MbAnswer call(const std::string& op, Json body = Json::object(), const std::string& query = "") {
    if (!body.contains("actor")) body["actor"] = "Anna";
    const std::string target = "/api/tenants/k1/" + op + (query.empty() ? "" : "?" + query);
    return testing::mbSignedCall(h, kHoldsSecret, f.svc->clock().sec, "POST", target, toJson(body));
  }

  // Imports the messages into the mailbox; their SHA values in order.
  std::vector<std::string> add(const std::vector<std::string>& msgs, const std::string& mailbox) {
    Json emls = Json::array();
    std::vector<std::string> shas;
    for (const std::string& m : msgs) {
      emls.push_back(base64Encode(m));
      shas.push_back(sha256Hex(m));
    }
    // The returned hashes are computed here from the raw messages, not read from the answer; a
    // lookup by them later also shows that the import kept the bytes unchanged.
    const MbAnswer a = call("archive/import", {{"emls", emls}, {"mailbox", mailbox}});
    EXPECT_EQ(a.code, 200) << a.body;
    return shas;
  }

  // The stored entry, as the archive reads it after the request.
  mbArcEntry entry(const std::string& sha) {
    // Opens the archive anew on each call and returns a copy, because the found entry belongs to
    // the archive that is closed on return. An unknown SHA fails the test but still yields an
    // empty entry, so the caller's next checks don't dereference null.
    std::unique_ptr<mbArc> arc = f.svc->arcOpen(kHoldsCtx, tenant());
    const mbArcEntry* e = arc->find(sha);
    EXPECT_TRUE(e) << sha;
    return e ? *e : mbArcEntry{};
  }
  // Copies the state out of an archive that lives only for this expression; a later request does
  // not show up in the copy, so tests call this again after each change.
  mbArcState state() { return f.svc->arcOpen(kHoldsCtx, tenant())->state; }
  // The lock record of one of the message's objects in the local store.
  mbLockInfo lock(const std::string& sha, const std::string& ext = ".eml") {
    // The message must be in the archive, as the entry found is used unchecked to build the object
    // key. The extension selects the object: the message itself, its metadata or its journal part,
    // each with a lock record of its own.
    std::unique_ptr<mbArc> arc = f.svc->arcOpen(kHoldsCtx, tenant());
    return arc->lockInfo(kHoldsCtx, arc->objKey(*arc->find(sha), ext));
  }
  // Event and detail of every audit entry, one a line.
  std::vector<std::string> protocol() { return testing::mbAuditLines(call("protocol").json()); }
  // Reads the log through the API. Reading adds no entry itself, which PrivateMarkChangesOnce
  // relies on when it compares the number of lines before and after.
  std::string lastAudit() {
    const std::vector<std::string> p = protocol();
    return p.empty() ? "" : p.back();
  }

  // Declared before the handler, so the service is built first and outlives the handler taken from
  // it.
  testing::ServiceFixture f;
  std::function<void(ResponseWriter&, Request&)> h;
};

// Three messages of June 2024 and March 2025 in two mailboxes, kept until the end of 2034
// and 2035.
struct HoldsFixture {
  // The import order fixes the numbers that later messages quote: Rechnung is Nr. 1, Angebot Nr. 2
  // and Mahnung Nr. 3. Adding a message before one of these would change the expected audit lines
  // and refusal texts.
  HoldsFixture() {
    a = api.add({holdsMsg("Rechnung", "Sat, 01 Jun 2024 10:00:00 +0000"),
                 holdsMsg("Angebot", "Mon, 03 Mar 2025 10:00:00 +0000")},
                "a@firma.de");
    b = api.add({holdsMsg("Mahnung", "Sat, 15 Jun 2024 10:00:00 +0000")}, "b@firma.de");
  }
  HoldsApi api;
  std::vector<std::string> a, b;
};

// The reason is checked before the scope: the first case has a valid scope and is still refused
// for its missing reason. Blank text counts as missing, and scope names are matched with their
// case, so "Mailbox" is unknown.
TEST(MbArcHolds, RefusedHoldsStoreNothing) {
  HoldsFixture x;
  struct Case {
    Json body;
    std::string error;
  };
  // One text covers three kinds of bad range: a malformed date (2024-6-01 lacks a digit), a day
  // that does not exist (2024-02-30) and a start after the end (2 June to 1 June).
  const std::string range = "Löschsperre für einen Zeitraum: Datum (JJJJ-MM-TT) ungültig";
  const Case cases[] = {
      {{{"scope", "all"}}, "Grund fehlt"},
      {{{"reason", "  "}}, "Grund fehlt"},
      {{{"reason", "Prüfung"}, {"scope", "alles"}},
       "Umfang der Löschsperre unbekannt (all, mailbox, range oder items)"},
      {{{"reason", "Prüfung"}, {"scope", "Mailbox"}, {"value", "a@firma.de"}},
       "Umfang der Löschsperre unbekannt (all, mailbox, range oder items)"},
      {{{"reason", "Prüfung"}, {"scope", "mailbox"}},
       "Löschsperre für ein Postfach: Postfach fehlt"},
      {{{"reason", "Prüfung"}, {"scope", "mailbox"}, {"value", " "}},
       "Löschsperre für ein Postfach: Postfach fehlt"},
      {{{"reason", "Prüfung"}, {"scope", "range"}, {"from", "2024-6-01"}}, range},
      {{{"reason", "Prüfung"}, {"scope", "range"}, {"to", "2024-02-30"}}, range},
      {{{"reason", "Prüfung"}, {"scope", "range"}, {"from", "2024-06-02"}, {"to", "2024-06-01"}},
       range},
      {{{"reason", "Prüfung"}, {"scope", "items"}},
       "Löschsperre für Nachrichten: keine Nachricht angegeben"},
      {{{"reason", "Prüfung"}, {"scope", "items"}, {"items", {"", " "}}},
       "Löschsperre für Nachrichten: keine Nachricht angegeben"},
  };
  for (const Case& c : cases) {
    const MbAnswer r = x.api.call("archive/hold", c.body);
    EXPECT_EQ(r.code, 400) << c.body;
    EXPECT_EQ(r.error(), c.error) << c.body;
  }
  // A refusal must come before anything is recorded: neither the list of holds nor a message's
  // flag may show a trace of the cases above.
  EXPECT_TRUE(x.api.state().Holds.empty());
  EXPECT_FALSE(x.api.entry(x.a[0]).Hold);
  // A query value wins over the body, as for every text value.
  EXPECT_EQ(x.api.call("archive/hold", {{"reason", "Prüfung"}}, "scope=alles").code, 400);
}

// A message's flag is the union of the holds still in force, while "changed" counts flags that
// switched, not messages covered. With three overlapping holds the counts run 3, 0, 0 on setting,
// and then 1 and 1 when two of them are released.
TEST(MbArcHolds, SetCoverAndRelease) {
  HoldsFixture x;
  HoldsApi& api = x.api;

  // An empty scope is every message; "changed" counts the flags that went on.
  MbAnswer r = api.call("archive/hold", {{"reason", " Betriebsprüfung 2025 "}, {"scope", ""}});
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_EQ(r.body, "{\"changed\":3,\"ok\":true}\n");
  std::vector<mbArcHold> holds = api.state().Holds;
  ASSERT_EQ(holds.size(), 1u);
  const std::string all = holds[0].ID;
  // Eight lower-case hex digits; that makes "00000000" below a well-formed id that simply belongs
  // to no hold.
  EXPECT_THAT(all, ::testing::MatchesRegex("[0-9a-f]{8}"));
  EXPECT_EQ(holds[0].Scope, "all");
  EXPECT_EQ(holds[0].Reason, "Betriebsprüfung 2025");
  EXPECT_EQ(holds[0].Actor, "Anna");
  EXPECT_EQ(holds[0].Created, api.f.svc->clock().utc());
  EXPECT_EQ(api.lastAudit(),
            "archive.hold Löschsperre " + all + " (all ) gesetzt; Grund: Betriebsprüfung 2025");
  // The hold has to reach the index entry and the lock records of both objects. A flag on the
  // entry alone would leave the stored files deletable as far as their own records tell.
  for (const std::string& sha : {x.a[0], x.a[1], x.b[0]}) {
    EXPECT_TRUE(api.entry(sha).Hold);
    EXPECT_TRUE(api.lock(sha, ".eml").Hold);
    EXPECT_TRUE(api.lock(sha, ".meta").Hold);
  }
  EXPECT_EQ(api.call("archive/status").json()["onHold"], 3);

  // A second hold over mailbox b and one over June 2024: nothing new to flag.
  r = api.call("archive/hold",
               {{"reason", "Klage"}, {"scope", "mailbox"}, {"value", "B@Firma.de"}});
  EXPECT_EQ(r.json()["changed"], 0);
  // The range includes its first day, as Rechnung is dated 1 June, and stops before Mahnung of 15
  // June. So each of the two later holds covers exactly one message, and Angebot of March 2025 is
  // covered by neither.
  r = api.call(
      "archive/hold",
      {{"reason", "Zeitraum"}, {"scope", "range"}, {"from", "2024-06-01"}, {"to", "2024-06-10"}});
  EXPECT_EQ(r.json()["changed"], 0);
  holds = api.state().Holds;
  ASSERT_EQ(holds.size(), 3u);
  EXPECT_EQ(api.lastAudit(), "archive.hold Löschsperre " + holds[2].ID +
                                 " (range 2024-06-012024-06-10) gesetzt; Grund: Zeitraum");

  // Releasing "all" leaves what the other two cover; a release needs no reason.
  r = api.call("archive/hold", {{"release", all}});
  ASSERT_EQ(r.code, 200) << r.body;
  // Of three flagged messages only Angebot loses its flag: the range still covers Rechnung and the
  // mailbox hold still covers Mahnung. Clearing flags by the released hold's own scope would
  // wrongly have freed all three.
  EXPECT_EQ(r.json()["changed"], 1);
  EXPECT_EQ(api.lastAudit(), "archive.hold.release Löschsperre " + all + " aufgehoben; Grund: ");
  EXPECT_TRUE(api.entry(x.a[0]).Hold);   // June 1st
  EXPECT_FALSE(api.entry(x.a[1]).Hold);  // March 2025
  EXPECT_FALSE(api.lock(x.a[1], ".eml").Hold);
  EXPECT_FALSE(api.lock(x.a[1], ".meta").Hold);
  EXPECT_TRUE(api.entry(x.b[0]).Hold);  // mailbox b
  holds = api.state().Holds;
  // A released hold stays in the stored state with the time and the actor of its release, so the
  // history is kept; the status answer below lists just the two still in force.
  ASSERT_EQ(holds.size(), 3u);
  EXPECT_EQ(holds[0].Released, formatRFC3339(api.f.svc->clock().utc()));
  EXPECT_EQ(holds[0].RelBy, "Anna");
  const Json status = api.call("archive/status").json();
  ASSERT_EQ(status["holds"].size(), 2u);
  EXPECT_EQ(status["holds"][0]["id"], holds[1].ID);

  // Released is released: the same id again, and an id of no hold.
  for (const std::string& id : {all, std::string("00000000"), all.substr(0, 7)}) {
    // The last id is the first seven of the eight characters, so a prefix must not be taken for
    // the hold. Releasing a hold twice gets the same 404 as an unknown id.
    r = api.call("archive/hold", {{"release", id}, {"reason", "x"}});
    EXPECT_EQ(r.code, 404) << id;
    EXPECT_EQ(r.error(), "Löschsperre nicht gefunden");
  }

  // Mahnung was held by the mailbox hold alone, since the range ends on 10 June; releasing it
  // therefore switches exactly one flag.
  r = api.call("archive/hold", {{"release", holds[1].ID}, {"reason", "Klage beendet"}});
  EXPECT_EQ(r.json()["changed"], 1);
  EXPECT_FALSE(api.entry(x.b[0]).Hold);
  r = api.call("archive/hold", {{"reason", "eine"}, {"scope", "items"}, {"items", {x.a[1]}}});
  EXPECT_EQ(r.json()["changed"], 1);
  EXPECT_TRUE(api.entry(x.a[1]).Hold);
  // The two are Rechnung, through the range hold, and Angebot, through the hold that names it.
  EXPECT_EQ(api.call("archive/status").json()["onHold"], 2);
}

// A ".journal" object's lock follows its message; a message without one gets no record for it.
TEST(MbArcHolds, JournalObjectsFollowTheirMessage) {
  HoldsApi api;
  const std::string plain =
      api.add({holdsMsg("Rechnung", "Sat, 01 Jun 2024 10:00:00 +0000")}, "a@firma.de")[0];
  const std::string raw = holdsMsg("Journal", "Sat, 01 Jun 2024 11:00:00 +0000");
  {
    // Ingests directly, because the journal text is set on the source and not sent with an import
    // request. The inner block closes the archive and gives up the lock before the next request,
    // which works on the same archive.
    std::lock_guard lock(mbArcLock(*api.f.svc, "k1").mu);
    std::unique_ptr<mbArc> arc = api.f.svc->arcOpen(kHoldsCtx, api.tenant());
    mbArcSource src;
    src.Source = "journal";
    src.Journal = "Sender: x@extern.de\r\n";
    ASSERT_EQ(arc->ingest(kHoldsCtx, api.tenant(), raw, src).result, "added");
    arc->save(kHoldsCtx);
  }
  const std::string journaled = sha256Hex(raw);
  // Two messages are counted, although the journaled one has an object more to lock; "changed"
  // never counts objects.
  EXPECT_EQ(api.call("archive/hold", {{"reason", "Prüfung"}}).body,
            "{\"changed\":2,\"ok\":true}\n");
  EXPECT_TRUE(api.lock(journaled, ".journal").Hold);
  std::unique_ptr<mbArc> arc = api.f.svc->arcOpen(kHoldsCtx, api.tenant());
  // The path where a lock record would lie: the object key with ".sperre" appended, in the store's
  // folder. The plain message has no journal object, so a file here would be a record for nothing.
  // It is looked for again after the extension and the release, which write lock records too.
  const std::string orphan =
      api.f.dir.file("archiv") + "/" + arc->objKey(*arc->find(plain), ".journal") + ".sperre";
  EXPECT_FALSE(std::filesystem::exists(orphan)) << orphan;

  api.call("archive/extend", {{"until", "2040-12-31"}, {"reason", "Verfahren"}});
  // A day given as the end lasts until its final second in UTC.
  EXPECT_EQ(api.lock(journaled, ".journal").Until, *parseRFC3339("2040-12-31T23:59:59Z"));
  api.call("archive/hold", {{"release", api.state().Holds[0].ID}});
  EXPECT_FALSE(api.lock(journaled, ".journal").Hold);
  EXPECT_FALSE(std::filesystem::exists(orphan));
}

TEST(MbArcHolds, ExtendOnlyLengthens) {
  HoldsFixture x;
  HoldsApi& api = x.api;
  // In order: a thirteenth month, a one-digit day, 29 February of a year that is no leap year, a
  // leading blank, nothing, and a word. The date is not trimmed, unlike the reason further down,
  // whose outer blanks disappear.
  for (const char* until : {"2040-13-01", "2040-12-3", "2041-02-29", " 2040-12-31", "", "morgen"}) {
    const MbAnswer r = api.call("archive/extend", {{"until", until}, {"reason", "GoBD"}});
    EXPECT_EQ(r.code, 400) << until;
    EXPECT_EQ(r.error(), "Datum (JJJJ-MM-TT) und Grund angeben") << until;
  }
  EXPECT_EQ(api.call("archive/extend", {{"until", "2040-12-31"}, {"reason", " "}}).code, 400);
  EXPECT_EQ(api.entry(x.a[0]).RetainUntil, *parseRFC3339("2034-12-31T23:59:59Z"));

  // Chosen by list: unknown texts are passed over.
  MbAnswer r = api.call("archive/extend", {{"until", "2040-12-31"},
                                           {"reason", " Verfahren 12 "},
                                           {"items", {x.a[0], "unbekannt", x.b[0]}}});
  ASSERT_EQ(r.code, 200) << r.body;
  // Three texts were listed but two messages changed; the unknown one neither fails the request
  // nor counts.
  EXPECT_EQ(r.body, "{\"changed\":2,\"ok\":true}\n");
  for (const std::string& sha : {x.a[0], x.b[0]}) {
    EXPECT_THAT(mbArcEntryJSON(api.entry(sha)),
                HasSubstr("\"retainUntil\":\"2040-12-31T23:59:59Z\""));
    EXPECT_EQ(api.lock(sha, ".eml").Until, *parseRFC3339("2040-12-31T23:59:59Z"));
    EXPECT_EQ(api.lock(sha, ".meta").Until, *parseRFC3339("2040-12-31T23:59:59Z"));
  }
  // The message left off the list keeps its own end. For the extended one the years stay at ten:
  // an extension moves the end date and leaves the retention rule it came from as it was.
  EXPECT_EQ(api.entry(x.a[1]).RetainUntil, *parseRFC3339("2035-12-31T23:59:59Z"));
  EXPECT_EQ(api.entry(x.a[0]).Years, 10);
  EXPECT_EQ(api.lastAudit(),
            "archive.extend Aufbewahrung von 2 Nachrichten bis 31.12.2040 verlängert; Grund: "
            "Verfahren 12");

  // An earlier end shortens nothing; without a list the filter chooses, from the query first.
  r = api.call("archive/extend", {{"until", "2035-06-30"}, {"reason", "kürzer"}});
  // The ends stand at 2040, 2035-12-31 and 2040, all later than 30 June 2035, so nothing changes
  // and the request is still no error.
  EXPECT_EQ(r.json()["changed"], 0);
  EXPECT_EQ(api.entry(x.a[0]).RetainUntil, *parseRFC3339("2040-12-31T23:59:59Z"));
  EXPECT_EQ(api.entry(x.a[1]).RetainUntil, *parseRFC3339("2035-12-31T23:59:59Z"));
  r = api.call("archive/extend",
               {{"until", "2041-01-31"}, {"reason", "Postfach"}, {"mailbox", "b@firma.de"}},
               "mailbox=a%40firma.de");
  // The query names mailbox a and the body mailbox b. Two changes and an untouched Mahnung show
  // that the query won; with the body's filter the count would have been one.
  EXPECT_EQ(r.json()["changed"], 2);
  EXPECT_EQ(api.entry(x.b[0]).RetainUntil, *parseRFC3339("2040-12-31T23:59:59Z"));
  // No list and no filter: every message.
  r = api.call("archive/extend", {{"until", "2044-02-29"}, {"reason", "alle"}});
  // The ends before this were January 2041 twice and December 2040 once, so each of the three
  // moves. 2044 is a leap year, which makes this 29 February valid where that of 2041 was refused.
  EXPECT_EQ(r.json()["changed"], 3);
  EXPECT_EQ(api.lock(x.b[0]).Until, *parseRFC3339("2044-02-29T23:59:59Z"));
}

TEST(MbArcHolds, PrivateMarkChangesOnce) {
  HoldsFixture x;
  HoldsApi& api = x.api;
  EXPECT_EQ(api.call("archive/private", {{"private", true}, {"items", {x.a[0]}}}).error(),
            "Grund fehlt");

  // The reason is trimmed before it is stored, and "fremd" matches no message and is passed over.
  // The same body is sent twice to show that marking is idempotent.
  const Json mark = {{"private", true}, {"reason", " privat "}, {"items", {x.a[0], "fremd"}}};
  MbAnswer r = api.call("archive/private", mark);
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_EQ(r.body, "{\"changed\":1,\"ok\":true}\n");
  mbArcEntry e = api.entry(x.a[0]);
  EXPECT_TRUE(e.Private);
  EXPECT_EQ(e.PrivateNote, "manuell: privat (Anna, " + localDateDE(api.f.svc->clock()) + ")");
  // The state keeps a count of private messages beside the entries' flags. The two have to move
  // together: a repeated mark must not raise it to 2, and clearing must bring it back to 0.
  EXPECT_EQ(api.state().Private, 1);
  const size_t audited = api.protocol().size();
  EXPECT_EQ(api.lastAudit(), "archive.private Nr. 1 als privat gekennzeichnet; Grund: privat");

  // Twice: nothing changes, nothing is audited.
  r = api.call("archive/private", mark);
  EXPECT_EQ(r.json()["changed"], 0);
  EXPECT_EQ(api.state().Private, 1);
  EXPECT_EQ(api.protocol().size(), audited);

  // "private" other than JSON true clears the mark.
  r = api.call("archive/private", {{"private", "true"}, {"reason", "Irrtum"}, {"items", {x.a[0]}}});
  // The string "true" is not the JSON value true, so this request clears the mark, together with
  // the note and the count.
  EXPECT_EQ(r.json()["changed"], 1);
  e = api.entry(x.a[0]);
  EXPECT_FALSE(e.Private);
  EXPECT_EQ(e.PrivateNote, "");
  EXPECT_EQ(api.state().Private, 0);
  EXPECT_EQ(api.lastAudit(),
            "archive.private Nr. 1 Kennzeichnung „privat“ entfernt; Grund: Irrtum");
}

TEST(MbArcHolds, DeleteWithFourEyesAndTheLog) {
  HoldsFixture x;
  HoldsApi& api = x.api;
  MbAnswer r = api.call("archive/deletions");
  ASSERT_EQ(r.code, 200);
  // Before the first deletion the list is null, not an empty array; clients have to accept both
  // forms.
  EXPECT_EQ(r.body, "{\"entries\":null}\n");

  struct Case {
    std::string actor, approver, reason;
  };
  // Requester and approver are compared trimmed and without regard to case, so "Anna" and "anna "
  // are one person. A blank approver, requester or reason is refused with the same text.
  const Case refused[] = {
      {"Anna", "anna ", "Frist abgelaufen"},
      {" Anna", "ANNA", "Frist abgelaufen"},
      {"Anna", "", "Frist abgelaufen"},
      {" ", "Bernd", "Frist abgelaufen"},
      {"Anna", "Bernd", " "},
  };
  for (const Case& c : refused) {
    r = api.call("archive/delete", {{"actor", c.actor},
                                    {"approvedBy", c.approver},
                                    {"reason", c.reason},
                                    {"items", {x.a[0]}},
                                    {"private", true}});
    EXPECT_EQ(r.code, 400) << c.approver;
    EXPECT_EQ(r.error(), kFourEyesText) << c.approver;
  }
  // A request that fails the four-eyes check leaves no record, whereas a valid request whose
  // messages are all refused is recorded, as the next step shows.
  EXPECT_EQ(api.call("archive/deletions").body, "{\"entries\":null}\n");

  // Every listed message refused: the proof all the same.
  r = api.call("archive/delete",
               {{"approvedBy", " Bernd "}, {"reason", " Anfrage 7 "}, {"items", {x.a[0], x.b[0]}}});
  ASSERT_EQ(r.code, 200) << r.body;
  const Json first = r.json();
  const std::string id = api.state().ID;
  // The record is compared whole, so a new or renamed field breaks this test. Approver and reason
  // are trimmed, the refusals follow the order of the list, and the time is that of the service's
  // clock to the nanosecond.
  EXPECT_EQ(first, Json::parse(R"({"approvedBy":"Bernd","archive":")" + id +
                               R"(","customer":"k1","deleted":0,"expiredOnly":false,)"
                               R"("private":false,"reason":"Anfrage 7","refused":[)"
                               R"("Nr. 1: Aufbewahrungsfrist läuft bis 31.12.2034",)"
                               R"("Nr. 3: Aufbewahrungsfrist läuft bis 31.12.2034"],)"
                               R"("requestedBy":"Anna","stillLocked":0,"time":")" +
                               formatRFC3339Nano(api.f.svc->clock().utc()) +
                               R"(","verfahren":"Kryptolöschung: Datenschlüssel der Nachrichten )"
                               R"(vernichtet, Index-Einträge auf Nummer/Hash/Datum reduziert )"
                               R"((Siegelkette bleibt prüfbar); Objekte im Speicher gelöscht bzw. )"
                               R"(nach Ablauf von Object Lock entfernt"})"));
  EXPECT_EQ(api.lastAudit(),
            "archive.delete 0 Nachrichten gelöscht (Kryptolöschung), 2 abgelehnt; freigegeben "
            "von Bernd; Grund: Anfrage 7");

  // A private message before its end: deleted, its objects kept by their lock for now; a held
  // one refused.
  api.call("archive/private",
           {{"private", true}, {"reason", "privat"}, {"items", {x.a[1], x.b[0]}}});
  api.call("archive/hold", {{"reason", "Klage"}, {"scope", "items"}, {"items", {x.b[0]}}});
  // Moves the clock on so that the two records in the log carry different times.
  api.f.setNow(api.f.svc->clock().add(std::chrono::seconds(5)));
  r = api.call("archive/delete", {{"approvedBy", "Bernd"},
                                  {"reason", "Privat"},
                                  {"items", {x.a[1], x.b[0]}},
                                  {"private", true}});
  ASSERT_EQ(r.code, 200) << r.body;
  const Json second = r.json();
  // Both messages are marked private and the request asks for private ones, which lifts the
  // running retention of Angebot. Mahnung is held as well, and the hold outweighs the private
  // mark. The deleted message's objects stay for now because their lock runs until the end of
  // 2035.
  EXPECT_EQ(second["deleted"], 1);
  EXPECT_EQ(second["stillLocked"], 1);
  EXPECT_EQ(second["private"], true);
  EXPECT_EQ(second["refused"], Json::array({"Nr. 3: Löschsperre (Legal Hold)"}));
  // The entry itself remains, marked as deleted and without its data key. With the key gone the
  // stored content can no longer be decrypted, even while the locked objects are still there.
  const mbArcEntry gone = api.entry(x.a[1]);
  EXPECT_TRUE(gone.Deleted);
  EXPECT_EQ(gone.DEK, "");
  EXPECT_EQ(gone.DeleteNote, "Privat; beantragt Anna, freigegeben Bernd");
  EXPECT_FALSE(api.entry(x.b[0]).Deleted);

  r = api.call("archive/deletions");
  ASSERT_EQ(r.code, 200);
  // The log returns the same records the two requests answered with, oldest first.
  EXPECT_EQ(r.json(), (Json{{"entries", {first, second}}}));

  // A deleted message is held by nothing: "all" flags the one live message not yet held.
  EXPECT_EQ(api.call("archive/hold", {{"reason", "alles"}}).json()["changed"], 1);
  EXPECT_FALSE(api.entry(x.a[1]).Hold);
  EXPECT_TRUE(api.entry(x.a[0]).Hold);
}

// A log that no longer opens is never written over: the deletion stops before any key goes.
TEST(MbArcHolds, UnreadableLogStopsTheDeletion) {
  HoldsFixture x;
  HoldsApi& api = x.api;
  const std::string path = api.f.svc->tdir("k1") + "/archiv/loeschprotokoll.enc";
  // The private mark makes the message deletable, so the unreadable log is the one thing that can
  // stop the request below.
  api.call("archive/private", {{"private", true}, {"reason", "privat"}, {"items", {x.a[0]}}});
  writeFileAtomic(api.f.svc->fs, path, "kaputt", 0600);
  MbAnswer r = api.call(
      "archive/delete",
      {{"approvedBy", "Bernd"}, {"reason", "Privat"}, {"items", {x.a[0]}}, {"private", true}});
  EXPECT_EQ(r.code, 500);
  EXPECT_THAT(r.error(), ::testing::StartsWith("Löschprotokoll nicht lesbar: "));
  EXPECT_FALSE(api.entry(x.a[0]).Deleted);
  // The damaged file must still have its old content; a fresh log written in its place would
  // destroy the earlier proofs.
  EXPECT_EQ(api.f.svc->fs.readFile(path), "kaputt");
  r = api.call("archive/deletions");
  EXPECT_EQ(r.code, 500);
  EXPECT_THAT(r.error(), ::testing::StartsWith("Löschprotokoll nicht lesbar: "));
}

// A save that fails after the storage changed: holds answer 500 with their audit entry
// written; a deletion whose keys went is proved although its index could not be written.
TEST(MbArcHolds, FailedSaves) {
  // Writes below the index folder are the ones meant to fail, and only once the switch is on, so
  // the import and the private mark before it still succeed. The deletion log lies beside that
  // folder and remains writable.
  testing::FileFailFS fs("archiv/index/");
  HoldsApi api(&fs);
  const std::vector<std::string> shas =
      api.add({holdsMsg("Rechnung", "Sat, 01 Jun 2024 10:00:00 +0000")}, "a@firma.de");
  api.call("archive/private", {{"private", true}, {"reason", "privat"}, {"items", shas}});
  fs.failing = true;
  MbAnswer r = api.call("archive/hold", {{"reason", "Prüfung"}});
  EXPECT_EQ(r.code, 500);
  EXPECT_THAT(r.error(), HasSubstr("kein Platz auf dem Gerät"));
  EXPECT_THAT(api.lastAudit(), ::testing::StartsWith("archive.hold Löschsperre "));
  // The hold never reached the stored state, so the message counts as not held. That is why the
  // deletion that follows is not refused for it.
  EXPECT_TRUE(api.state().Holds.empty());

  r = api.call("archive/delete",
               {{"approvedBy", "Bernd"}, {"reason", "Privat"}, {"items", shas}, {"private", true}});
  EXPECT_EQ(r.code, 500);
  EXPECT_THAT(r.error(), HasSubstr("kein Platz auf dem Gerät"));
  fs.failing = false;
  const Json log = api.call("archive/deletions").json();
  ASSERT_EQ(log["entries"].size(), 1u);
  // The request answered 500, yet the record says one message was deleted: its key is gone, and
  // the proof must not depend on the index being saved afterwards.
  EXPECT_EQ(log["entries"][0]["deleted"], 1);
  EXPECT_THAT(api.lastAudit(), ::testing::StartsWith("archive.delete 1 Nachrichten gelöscht"));
}

// Lock records that cannot be written: the extension is taken all the same and reported.
TEST(MbArcHolds, RefusedExtensionIsKeptAndReported) {
  testing::FileFailFS fs(".sperre");
  HoldsApi api(&fs);
  const std::string sha =
      api.add({holdsMsg("Rechnung", "Sat, 01 Jun 2024 10:00:00 +0000")}, "a@firma.de")[0];
  // Switched on after the import, so the lock records of the original retention exist and keep
  // their old end when the new one cannot be written.
  fs.failing = true;
  const MbAnswer r = api.call("archive/extend", {{"until", "2040-12-31"}, {"reason", "Verfahren"}});
  ASSERT_EQ(r.code, 200) << r.body;
  const Json a = r.json();
  EXPECT_EQ(a["ok"], false);
  EXPECT_EQ(a["changed"], 1);
  // One message, but two failures, since its .eml and .meta objects each have a lock record. They
  // are reported under their object keys.
  ASSERT_EQ(a["failed"].size(), 2u) << a;
  EXPECT_THAT(a["failed"]["k1/mail/2024/06/" + sha + ".meta"].get<std::string>(),
              HasSubstr("kein Platz auf dem Gerät"));
  // Index and storage now disagree on purpose: the entry carries the longer end of 2040, while the
  // object's own lock still names 2034.
  EXPECT_EQ(api.entry(sha).RetainUntil, *parseRFC3339("2040-12-31T23:59:59Z"));
  EXPECT_EQ(api.lock(sha).Until, *parseRFC3339("2034-12-31T23:59:59Z"));
  EXPECT_EQ(api.lastAudit(),
            "archive.extend Aufbewahrung von 1 Nachrichten bis 31.12.2040 verlängert; Grund: "
            "Verfahren; 2 Objekte im Speicher nicht geändert");
}

// ---- on S3 with Object Lock: a storage that refuses to change a legal hold ----

class MbArcHoldsMoto : public testing::MbMotoSuite {
 protected:
  // The shim is started with the path of a file that does not exist yet; creating it later makes
  // legal holds fail. The folder must therefore exist before the peers start, and on the way down
  // it is removed after the base class has finished.
  static void SetUpTestSuite() {
    dir_ = std::make_unique<testing::TempDir>();
    startPeers({"--fail-legal-hold", dir_->file("fehler")});
  }
  static void TearDownTestSuite() {
    MbMotoSuite::TearDownTestSuite();
    dir_.reset();
  }
  // Creates or removes the file the shim was given. The switch is shared by the whole suite, so a
  // test has to turn it off again before it ends.
  static void failing(bool on) {
    if (on) {
      std::ofstream(dir_->file("fehler")) << "1";
    } else {
      std::filesystem::remove(dir_->file("fehler"));
    }
  }
  // The running number gives each archive a bucket of its own, so locked objects of one cannot get
  // in the way of another. The name is also kept for legalHold, which therefore asks about the
  // archive created last.
  std::unique_ptr<HoldsApi> archive() {
    static int n = 0;
    bucket_ = "halten" + std::to_string(++n);
    const mbStorageCfg cfg = lockedBucket(bucket_, 1);
    return std::make_unique<HoldsApi>(nullptr, [&](mbMailPolicy& m) { m.Storage = cfg; });
  }
  // Asks the storage itself and not the archive, so the answer is independent of the flag in the
  // index. The key is given as in the answers' "failed" list; the "archiv/" prefix is added here.
  std::string legalHold(const std::string& key) {
    const auto r =
        moto_->s3api("get-object-legal-hold --bucket " + bucket_ + " --key 'archiv/" + key + "'");
    // An object never held has no legal hold record at all.
    if (r.status != 0) return "OFF";
    return parseJson(r.out)["LegalHold"].value("Status", "OFF");
  }
  // The hold operation called as the dispatch calls it, on an archive whose storage is not
  // waited for between its attempts.
  Json hold(HoldsApi& api, const Json& body) {
    // The lock is taken before the archive is opened, so the operation works on the latest state
    // and no other writer can save in between.
    std::lock_guard lock(mbArcLock(*api.f.svc, "k1").mu);
    std::unique_ptr<mbArc> arc = api.f.svc->arcOpen(kHoldsCtx, api.tenant());
    arc->s3->wait = [](const CancelCtx&, std::chrono::seconds) {};
    Request r("POST", "/api/tenants/k1/archive/hold");
    ResponseRecorder w;
    const Values q;
    // The call refers to the locals above, so they must live until arcHold returns. The actor is
    // passed here directly; a body for this helper needs none.
    mbArcCall c{*api.f.svc, w, r, api.tenant(), body, q, kHoldsCtx, "Anna", mbView{}, *arc};
    arcHold(c);
    EXPECT_EQ(w.code(), 200) << w.body();
    return parseJson(w.body());
  }
  static inline std::unique_ptr<testing::TempDir> dir_;
  std::string bucket_;
};

// When storage and index can't agree, the flag stays on: a hold that could not be set in the
// storage still counts, and one that could not be lifted there is not lifted in the index either.
TEST_F(MbArcHoldsMoto, RefusedHoldChangesKeepTheProtectiveSide) {
  std::unique_ptr<HoldsApi> api = archive();
  const std::string sha =
      api->add({holdsMsg("Rechnung", "Sat, 01 Jun 2024 10:00:00 +0000")}, "a@firma.de")[0];
  const std::string eml = "k1/mail/2024/06/" + sha + ".eml";
  const std::string meta = "k1/mail/2024/06/" + sha + ".meta";

  // Refused when set: the flag goes on all the same, and the answer says what did not.
  failing(true);
  Json r = hold(*api, {{"reason", "Prüfung"}});
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["changed"], 1);
  ASSERT_EQ(r["failed"].size(), 2u) << r;
  EXPECT_THAT(r["failed"]["k1/mail/2024/06/" + sha + ".eml"].get<std::string>(),
              HasSubstr("S3 500"));
  EXPECT_TRUE(r["failed"].contains(meta));
  EXPECT_TRUE(api->entry(sha).Hold);
  EXPECT_EQ(legalHold(eml), "OFF");
  EXPECT_THAT(api->lastAudit(), EndsWith("; Grund: Prüfung; 2 Objekte im Speicher nicht geändert"));
  failing(false);
  const std::string first = api->state().Holds[0].ID;
  // Released while the storage accepts changes, so the second half starts with a message that is
  // free again.
  hold(*api, {{"release", first}});

  // Refused when released: the flag stays on until the storage lets go.
  r = hold(*api, {{"reason", "Klage"}});
  EXPECT_EQ(r, (Json{{"changed", 1}, {"ok", true}}));
  EXPECT_EQ(legalHold(eml), "ON");
  EXPECT_EQ(legalHold(meta), "ON");
  const std::string second = api->state().Holds[1].ID;
  failing(true);
  r = hold(*api, {{"release", second}});
  EXPECT_EQ(r["ok"], false);
  // Nothing changed because the flag stays on, although the hold itself is recorded as released
  // and the audit line says so. The flag alone then blocks the deletion that follows, even with
  // the private switch set.
  EXPECT_EQ(r["changed"], 0);
  EXPECT_EQ(r["failed"].size(), 2u);
  EXPECT_TRUE(api->entry(sha).Hold);
  EXPECT_EQ(legalHold(eml), "ON");
  EXPECT_THAT(api->lastAudit(),
              EndsWith("aufgehoben; Grund: ; 2 Objekte im Speicher nicht geändert"));
  // The refused deletion of a message still flagged.
  EXPECT_EQ(
      api->call("archive/delete",
                {{"approvedBy", "Bernd"}, {"reason", "x"}, {"items", {sha}}, {"private", true}})
          .json()["refused"][0],
      "Nr. 1: Löschsperre (Legal Hold)");

  // The next hold operation, whatever it covers, tries again.
  failing(false);
  // The new hold names a message that does not exist and so covers nothing. The one change is the
  // leftover flag of the earlier release, now lifted in the storage and then in the index.
  r = hold(*api, {{"reason", "andere"}, {"scope", "items"}, {"items", {"0000"}}});
  EXPECT_EQ(r, (Json{{"changed", 1}, {"ok", true}}));
  EXPECT_FALSE(api->entry(sha).Hold);
  EXPECT_EQ(legalHold(eml), "OFF");
  EXPECT_EQ(legalHold(meta), "OFF");
}

}  // namespace
}  // namespace pelkar
