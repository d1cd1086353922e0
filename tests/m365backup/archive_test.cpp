/*
 * Follows a mail archive through its life: encoding of its records, creation, ingest, locks,
 * take-over, injected faults, deletion and emergency export, on a local store and on S3 with
 * Object Lock. ArcFixture prepares the customer but leaves init() to the test; open() then gives
 * an mbArc that collects changes in memory until save() writes index copies and state. The tests
 * reopen the archive to see what was really written, and look at objects and their ".sperre"
 * sidecars directly in the store. ArcDelFixture adds four messages for the deletion tests, and the
 * moto suite repeats the central paths on a bucket. The variables for test lock days apply to the
 * whole process, so a test that sets them has to unset them before it ends.
 */
#include "m365backup/archive/core.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "m365backup/archive/emergency.h"
#include "m365backup/backend/s3.h"
#include "m365backup/mail/model.h"
#include "m365backup/repository/keys.h"
#include "mb_moto.h"
#include "mb_service_fixture.h"
#include "mb_test.h"
#include "support/fault_store.h"
#include "support/python_peer.h"
#include "support/run_tool.h"
#include "support/s3_peer.h"

namespace pelkar {
namespace {

using std::chrono::hours;
using testing::errorOf;
using testing::FaultStore;
using testing::MotoServer;
using testing::PythonPeer;
using testing::ServiceFixture;

const CancelCtx kArcCtx;

// The text must be a valid RFC 3339 time, because the result is dereferenced without a check.
Time arcAt(std::string_view rfc) {
  return *parseRFC3339(rfc);
}

// The default date is chosen to cross a month: 31 May 23:30 at -0200 is 1 June 01:30 UTC, so these
// messages belong to 2024-06. An empty `to` drops the header line altogether. As the text depends
// on the arguments alone, the same arguments give the same SHA, which the tests use for duplicates
// and retries.
std::string arcMsg(const std::string& from, const std::string& to, const std::string& subject,
                   const std::string& date = "Fri, 31 May 2024 23:30:00 -0200",
                   const std::string& body = "Guten Tag") {
  std::string m = "From: " + from + "\r\n";
  if (!to.empty()) m += "To: " + to + "\r\n";
  m += "Subject: " + subject + "\r\nDate: " + date + "\r\nMessage-Id: <" + sha256Hex(subject) +
       "@firma.de>\r\n\r\n" + body + "\r\n";
  return m;
}

// A customer with the mail add-on and archiving on a local archive store of its own.
struct ArcFixture {
  // `edit` runs after the defaults are in place, so it can rely on t.Mail being set and may
  // override any of them.
  explicit ArcFixture(const std::function<void(mbTenant&)>& edit = nullptr) {
    f.addCustomer("k1", mbDefaultPolicy(), [&](mbTenant& t) {
      t.Domain = "firma.de";
      mbMailPolicy mail;
      mail.Archiving = true;
      // Without this, mail that does not cross the customer's border would be excluded, as the
      // direction table below shows.
      mail.Internal = true;
      mail.Storage.Kind = "local";
      mail.Storage.Path = f.dir.file("archiv");
      t.Mail = mail;
      if (edit) edit(t);
    });
  }
  const mbTenant& tenant() { return *f.svc->tenant("k1"); }
  // Returns the recovery code of a new archive, or an empty string when an existing one is taken
  // over again. The constructor does not call it, because some tests have to prepare or check
  // things before the archive exists.
  std::string init() {
    return f.svc->arcInit(kArcCtx, "k1", parseJson(mbMailPolicyJSON(*tenant().Mail)));
  }
  std::unique_ptr<mbArc> open() { return f.svc->arcOpen(kArcCtx, tenant()); }
  std::string store(const std::string& key) { return f.dir.file("archiv") + "/" + key; }
  // The decrypted state file as it lies on disk, which may differ from the `state` of an mbArc
  // that has not been saved.
  std::string stateJSON() { return f.svc->readEnc("k1", kMbArcStateFile); }

  ServiceFixture f;
};

// ---- records ----

TEST(MbArcRecords, FixedOrdersOmissionsAndTypedDecoding) {
  mbArcEntry e;
  e.No = 7;
  e.SHA = std::string(64, 'a');
  e.Date = arcAt("2024-06-01T01:30:00.120000000Z");
  e.Size = 12;
  e.Source = "import";
  e.Archived = arcAt("2024-06-02T00:00:00Z");
  // Retention runs to the end of a calendar year: a date in 2024 plus 10 years gives
  // 2034-12-31T23:59:59Z, not 1 June 2034.
  e.RetainUntil = mbArcUntil(e.Date, 10);
  e.Years = 10;
  e.DEK = "d2s=";
  e.Text = "suche";
  e.Month = "2024-06";
  // The whole string is compared because the order of the fields is part of the format. Empty
  // fields are missing from it, and the fraction .120000000 is written as .12.
  EXPECT_EQ(mbArcEntryJSON(e),
            R"({"no":7,"sha":")" + e.SHA +
                R"(","date":"2024-06-01T01:30:00.12Z","size":12,"source":"import",)"
                R"("archived":"2024-06-02T00:00:00Z","retainUntil":"2034-12-31T23:59:59Z",)"
                R"("years":10,"dek":"d2s=","text":"suche","month":"2024-06"})");
  // The second argument leaves out the message key, so the result can be kept where the key must
  // not appear.
  EXPECT_EQ(mbArcEntryJSON(e, true).find("dek"), std::string::npos);
  e.To = {"a@x.de"};
  e.Hold = e.Journal = true;
  e.Stored = 40;
  // Reading and writing again must give the same text, now with a list, two flags and the stored
  // size that the first comparison left empty.
  const mbArcEntry back = mbParseArcEntries("[" + mbArcEntryJSON(e) + "]").at(0);
  EXPECT_EQ(mbArcEntryJSON(back), mbArcEntryJSON(e));
  // Field names are matched whatever their case, and null leaves the default in place.
  EXPECT_EQ(mbParseArcEntry(R"({"NO":3,"Sha":"x","hold":null})").No, 3);

  mbArcState s;
  s.Holds.push_back(mbArcHold{.ID = "h", .Scope = "all", .Reason = "r", .Actor = "a"});
  s.ShaIdx["b"] = "2024-01";
  s.Pending = {"b"};
  s.PendingNo = {1};
  const std::string sj = mbArcStateJSON(s);
  // A state that was never filled has the year 1 as its creation time, and numbers start at 1.
  EXPECT_TRUE(sj.starts_with(R"({"id":"","created":"0001-01-01T00:00:00Z","next":1,"count":0,)"))
      << sj;
  EXPECT_NE(sj.find(R"("holds":[{"id":"h","scope":"all","reason":"r","actor":"a",)"
                    R"("created":"0001-01-01T00:00:00Z"}])"),
            std::string::npos);
  EXPECT_EQ(mbArcStateJSON(mbParseArcState(sj)), sj);
  EXPECT_EQ(mbLockInfoJSON({arcAt("2034-12-31T23:59:59Z"), true}),
            R"({"until":"2034-12-31T23:59:59Z","hold":true})");

  // A wrong type has to be an error. If "next":"1" fell back to a default instead, a damaged state
  // would be taken for a good one and numbers would be given out twice.
  for (const char* bad : {R"({"next":"1"})", R"({"months":[1]})", R"({"created":"gestern"})",
                          R"({"holds":[3]})", R"({"shaIdx":[]})", "[]", "{"}) {
    EXPECT_THROW(mbParseArcState(bad), Error) << bad;
  }
  EXPECT_THROW(mbParseLockInfo(R"({"hold":"ja"})"), Error);
  EXPECT_THROW(mbParseArcEntries(R"({"no":1})"), Error);
  EXPECT_THROW(mbParseArcHead(R"({"salt":"nicht base64!"})"), Error);
  // Stamps are in UTC with nine digits of fraction: 01:02:03.5 at +02:00 is 23:02:03.5 on the day
  // before. With their fixed width they sort as text in the order of time, which the names of the
  // index copies rely on.
  EXPECT_EQ(mbArcStamp(arcAt("2024-06-01T01:02:03.5+02:00")), "20240531T230203.500000000");
}

// ---- creation ----

TEST(MbArcInit, CreatesHeadKeysAndLockedObjects) {
  ArcFixture a;
  EXPECT_FALSE(a.f.svc->arcExists("k1"));
  const std::string code = a.init();
  // Six groups of five characters from the base32 alphabet, thirty in all.
  EXPECT_TRUE(RE2::FullMatch(code, "([A-Z2-7]{5}-){5}[A-Z2-7]{5}")) << code;
  EXPECT_TRUE(a.f.svc->arcExists("k1"));

  const std::string head = readFile(a.store("k1/archiv.json"));
  EXPECT_NE(head.back(), '\n');
  const Json doc = parseJson(head);
  std::vector<std::string> keys;
  // The parser has lost the order of the file, so it yields the names sorted; the loop below reads
  // the real order from the text.
  for (const auto& [k, v] : doc.items()) keys.push_back(k);  // nlohmann sorts them
  std::vector<std::string> order;
  // A name on the top level follows a line break, two blanks and a quote, four characters in all,
  // so it starts at `at + 4` and runs to the next quote. Deeper levels are indented further and do
  // not match. The ++at steps off the current match, without which the search would find it again
  // forever.
  for (size_t at = 0; (at = head.find("\n  \"", at)) != std::string::npos; ++at) {
    order.push_back(head.substr(at + 4, head.find('"', at + 4) - at - 4));
  }
  EXPECT_EQ(order, keys);  // the table's order is alphabetical
  EXPECT_EQ(order.size(), 13u);
  EXPECT_EQ(doc["format"], "tolvi-mail-archiv/1");
  EXPECT_EQ(doc["iter"], 600000);
  EXPECT_EQ(doc["kdf"], "pbkdf2-sha256");
  EXPECT_EQ(doc["note"], std::string(kMbArcNote));
  EXPECT_EQ(doc["customer"], "k1");
  struct stat sb {};
  ASSERT_EQ(::stat(a.store("k1/archiv.json").c_str(), &sb), 0);
  // The file is readable by its owner and writable by no one, not even the owner.
  EXPECT_EQ(sb.st_mode & 0777, 0400u);
  const Time created = *parseRFC3339(doc["created"].get<std::string>());
  const mbLockInfo lock = mbParseLockInfo(readFile(a.store("k1/archiv.json.sperre")));
  // The head is locked for 360 months, or thirty years, counted from the creation time written in
  // it.
  EXPECT_EQ(lock.Until, addMonths(created, 360));
  EXPECT_FALSE(lock.Hold);
  const std::string pub = readFile(a.store("k1/siegel/schluessel.pub"));
  // An Ed25519 public key has 32 bytes, which are 44 characters in base64, plus the line feed.
  EXPECT_EQ(pub.size(), 45u);
  EXPECT_EQ(pub.back(), '\n');

  // The code alone opens the archive key, which signs as the stored public key says.
  const std::string rk = mbRecoveryKey(code, *base64Decode(doc["salt"].get<std::string>()), 600000);
  const std::string ak =
      mbOpen(rk, *base64Decode(doc["wrapRecovery"].get<std::string>()), "archiv-key|recovery");
  const std::string sign =
      mbOpen(ak, *base64Decode(doc["wrapSign"].get<std::string>()), "archiv-sign");
  // Only the first 44 characters are decoded, leaving out the line feed. The signature check
  // proves that the unwrapped key and the stored public key are a pair.
  EXPECT_TRUE(ed25519Verify(*base64Decode(pub.substr(0, 44)), "x", ed25519Sign(sign, "x")));
  const std::unique_ptr<mbArc> arc = a.open();
  // The service opens the archive without the code and must arrive at the same archive key.
  EXPECT_EQ(arc->ak, ak);
  EXPECT_EQ(arc->state.ID, doc["id"]);
  EXPECT_FALSE(a.f.svc->fs.exists(a.f.svc->tdir("k1") + "/archiv/neu.enc"));

  bool logged = false;
  // Other events may stand in the log too, so they are skipped, and `logged` catches the case that
  // no creation was recorded at all.
  for (const Json& e : a.f.svc->readEncJson("k1", "protokoll.enc")) {
    if (e["event"] != "archive.init") continue;
    logged = true;
    EXPECT_EQ(e["detail"], "GoBD-Archiv " + doc["id"].get<std::string>() +
                               " angelegt (Verzeichnis " + a.f.dir.file("archiv") + ")");
  }
  EXPECT_TRUE(logged);
}

// ---- ingest ----

TEST(MbArcIngest, StoresOnceWithRetentionAndSealedObjects) {
  ArcFixture a;
  a.init();
  std::unique_ptr<mbArc> arc = a.open();
  const std::string raw = arcMsg("kunde@extern.de", "chef@firma.de", "Angebot");
  const mbArcIngest first = arc->ingest(kArcCtx, a.tenant(), raw, {.Mailbox = "Chef@firma.de"});
  ASSERT_EQ(first.result, "added");
  // This is the entry as it was after the first ingest, held by `first`. It stays valid when `arc`
  // is replaced below, but mailboxes added later do not show in it.
  const mbArcEntry& e = *first.entry;
  // The folder follows the UTC month and the name is the SHA of the raw message, so equal messages
  // meet under the same key.
  EXPECT_EQ(arc->objKey(e, ".eml"), "k1/mail/2024/06/" + sha256Hex(raw) + ".eml");
  EXPECT_EQ(formatRFC3339(e.RetainUntil), "2034-12-31T23:59:59Z");
  EXPECT_EQ(e.Month, "2024-06");
  EXPECT_EQ(e.Dir, "in");
  EXPECT_EQ(e.No, 1);

  EXPECT_EQ(arc->ingest(kArcCtx, a.tenant(), raw, {.Mailbox = "chef@FIRMA.de"}).result, "dup");
  const mbArcIngest dup = arc->ingest(kArcCtx, a.tenant(), raw, {.Mailbox = "info@firma.de"});
  EXPECT_EQ(dup.result, "dup");
  EXPECT_EQ(dup.entry->Mailboxes, (std::vector<std::string>{"Chef@firma.de", "info@firma.de"}));
  // Both repeats count, also the one that added no mailbox.
  EXPECT_EQ(arc->state.Dups, 2);
  arc->save(kArcCtx);

  const std::string dek = arc->dekOf(e);
  // The ".meta" object is sealed with the message's own key, under a label that contains its SHA.
  // It holds neither that key nor the search text.
  const std::string meta = mbOpen(dek, readFile(a.store(arc->objKey(e, ".meta"))), "meta|" + e.SHA);
  EXPECT_EQ(meta.find("\"dek\""), std::string::npos);
  EXPECT_EQ(meta.find("\"text\""), std::string::npos);
  EXPECT_EQ(mbParseArcEntry(meta).SHA, e.SHA);
  EXPECT_EQ(arc->raw(kArcCtx, e), raw);

  // Reopened: the saved index and state carry the entry and its mailboxes.
  arc = a.open();
  EXPECT_EQ(arc->state.Count, 1);
  // Saving does not seal: the message remains pending, since seal() was not called.
  EXPECT_EQ(arc->state.Pending, std::vector<std::string>{e.SHA});
  ASSERT_NE(arc->find(e.SHA), nullptr);
  EXPECT_EQ(arc->find(e.SHA)->Mailboxes.size(), 2u);
  EXPECT_EQ(mbArcIndexKeys(kArcCtx, *arc->st, arc->prefix).count("2024-06"), 1u);

  // A deleted entry takes no further mailbox; a save without changes still writes the state,
  // and another holder sees that the archive changed since it opened it.
  arc->find(e.SHA)->Deleted = true;
  // The repeat is counted, but the deleted entry stays as it is and its month is not marked as
  // changed.
  EXPECT_EQ(arc->ingest(kArcCtx, a.tenant(), raw, {.Mailbox = "neu@firma.de"}).result, "dup");
  EXPECT_EQ(arc->find(e.SHA)->Mailboxes.size(), 2u);
  EXPECT_TRUE(arc->dirty.empty());
  // Opened before the save, so that it holds the older state and has something to notice. The
  // archive that saved must not take its own write for a foreign change.
  std::unique_ptr<mbArc> other = a.open();
  arc->save(kArcCtx);
  // Two repeats from before and the one on the deleted entry.
  EXPECT_EQ(a.open()->state.Dups, 3);
  EXPECT_TRUE(other->changedSinceOpen());
  EXPECT_FALSE(arc->changedSinceOpen());
}

TEST(MbArcIngest, DirectionExclusionAndPrivacyRules) {
  struct Row {
    std::vector<std::string> domains;
    bool internal;
    std::string from, to, folder, subject;
    std::string result, dir, note;
  };
  // The sender's domain decides first: an own sender with an outside recipient, or with none
  // named, gives "out", and one outsider among several is enough (s2). Subdomains are own as well,
  // so s4 stays inside and is excluded while `internal` is off; s5 and s6, where no own domain is
  // given, follow the same switch. A private folder must match a whole part of the path, trimmed
  // and whatever the case: " privat " matches "Posteingang/Privat" but not "Privatsachen". In s8
  // both folder and subject would match, and the note names the folder.
  const std::vector<Row> rows = {
      {{"firma.de"}, false, "x@extern.de", "a@firma.de", "", "s1", "added", "in", ""},
      {{"firma.de"}, false, "a@firma.de", "b@firma.de, c@extern.de", "", "s2", "added", "out", ""},
      {{"firma.de"}, false, "a@firma.de", "", "", "s3", "added", "out", ""},
      {{"firma.de"}, false, "a@firma.de", "b@sub.firma.de", "", "s4", "excluded", "", ""},
      {{}, false, "x@extern.de", "y@woanders.de", "", "s5", "excluded", "", ""},
      {{}, true, "x@extern.de", "y@woanders.de", "", "s6", "added", "intern", ""},
      {{"firma.de"}, true, "news@newsletter.de", "a@firma.de", "", "s7", "excluded", "", ""},
      {{"firma.de"},
       true,
       "x@extern.de",
       "a@firma.de",
       "Posteingang/Privat",
       "[privat] s8",
       "added",
       "in",
       "Regel: Ordner „Posteingang/Privat“"},
      {{"firma.de"}, true, "x@extern.de", "a@firma.de", "Privatsachen", "s9", "added", "in", ""},
      {{"firma.de"},
       true,
       "x@extern.de",
       "a@firma.de",
       "Inbox",
       "[Privat] s10",
       "added",
       "in",
       "Regel: Betreff"},
      {{"firma.de"},
       true,
       "privat@extern.de",
       "a@firma.de",
       "",
       "s11",
       "added",
       "in",
       "Regel: Absender"},
  };
  ArcFixture a;
  a.init();
  std::unique_ptr<mbArc> arc = a.open();
  for (const Row& r : rows) {
    // The rules are read from the tenant handed to ingest, so changing a copy for each row is
    // enough, and one archive can serve them all.
    mbTenant t = a.tenant();
    // With Domain empty, the list in Domains alone says which addresses are the customer's own.
    t.Domain.clear();
    t.Domains = r.domains;
    t.Mail->Internal = r.internal;
    t.Mail->ExcludeSenders = {"NEWSLETTER"};
    t.Mail->PrivateFolders = {" privat "};
    t.Mail->PrivateSenders = {"privat@"};
    const mbArcIngest got =
        arc->ingest(kArcCtx, t, arcMsg(r.from, r.to, r.subject), {.Folder = r.folder});
    EXPECT_EQ(got.result, r.result) << r.subject;
    // An excluded message has no entry, so there is nothing further to compare.
    if (!got.entry) continue;
    EXPECT_EQ(got.entry->Dir, r.dir) << r.subject;
    EXPECT_EQ(got.entry->PrivateNote, r.note) << r.subject;
    EXPECT_EQ(got.entry->Private, !r.note.empty()) << r.subject;
  }
  // Excluded are s4, s5 and s7; private are s8, s10 and s11.
  EXPECT_EQ(arc->state.Excluded, 3);
  EXPECT_EQ(arc->state.Private, 3);
}

TEST(MbArcIngest, DatesHoldsJournalAndOlderForms) {
  ArcFixture a;
  a.init();
  std::unique_ptr<mbArc> arc = a.open();
  const Time now = a.f.svc->clock().utc();
  const Time received = arcAt("2024-03-01T08:00:00Z");
  // The date is also put into the subject, which makes each message different even where its date
  // cannot be read.
  const auto dateOf = [&](const std::string& date, const Time& rec) {
    const std::string raw = arcMsg("x@extern.de", "a@firma.de", "Datum " + date, date);
    return arc->ingest(kArcCtx, a.tenant(), raw, {.Received = rec}).entry->Date;
  };
  // Cuts the header date out of the RFC 3339 text: 2024-03-01T08:00:00Z becomes "01 Mar 2024
  // 08:00:00 +0000". The weekday may be missing in a mail header. Fractions of a second are lost,
  // so the comparison for the accepted date truncates too.
  const auto rfc2822 = [](const Time& t) {
    static const char* kMon[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::string s = formatRFC3339(t);
    return s.substr(8, 2) + " " + kMon[std::stoi(s.substr(5, 2)) - 1] + " " + s.substr(0, 4) + " " +
           s.substr(11, 8) + " +0000";
  };
  // A header date three days ahead is not believed and the time of receipt is taken; one day ahead
  // still passes.
  EXPECT_EQ(dateOf(rfc2822(now.add(hours(72))), received), received);
  EXPECT_EQ(dateOf(rfc2822(now.add(hours(24))), received), now.add(hours(24)).truncateToSeconds());
  // Without a readable date and without a time of receipt, the service's clock is the last resort.
  EXPECT_EQ(dateOf("kein Datum", Time{}), now);
  const mbArcIngest ny = arc->ingest(
      kArcCtx, a.tenant(),
      arcMsg("x@extern.de", "a@firma.de", "Neujahr", "Sun, 31 Dec 2023 23:30:00 -0100"), {});
  // 23:30 at -0100 is already 00:30 on 1 January 2024 in UTC. Month and retention both follow
  // that, so the mail is kept until the end of 2034 and not of 2033.
  EXPECT_EQ(ny.entry->Month, "2024-01");
  EXPECT_EQ(formatRFC3339(ny.entry->RetainUntil), "2034-12-31T23:59:59Z");

  mbArcEntry e;
  e.SHA = "ABC";
  e.Date = arcAt("2024-01-01T00:00:00Z");
  e.Mailboxes = {"Chef@firma.de"};
  // Listed items match the SHA whatever the case. Both ends of a range include their day, and an
  // end left empty sets no limit. An unknown scope such as "Alle" covers nothing, so a hold with a
  // misspelt scope has no effect.
  const std::vector<std::pair<mbArcHold, bool>> holds = {
      {{.Scope = "all"}, true},
      {{.Scope = "items", .Items = {"x", "abc"}}, true},
      {{.Scope = "range", .From = "2024-01-01"}, true},
      {{.Scope = "range", .From = "2024-01-02"}, false},
      {{.Scope = "range", .To = "2023-12-31"}, false},
      {{.Scope = "mailbox", .Value = "chef@FIRMA.de"}, true},
      {{.Scope = "Alle"}, false},
  };
  for (const auto& [h, want] : holds) EXPECT_EQ(mbHoldCovers(e, h), want) << h.Scope;

  // A released hold marks nothing; a journal report brings its envelope recipients and an
  // object of its own.
  arc->state.Holds.push_back({.Scope = "all", .Released = "2024-01-02T00:00:00Z"});
  const std::string report = "Sender: x@extern.de\r\nRecipient: geheim@extern.de\r\n";
  const mbArcIngest j = arc->ingest(
      kArcCtx, a.tenant(), arcMsg("chef@firma.de", "b@firma.de", "Journal"),
      {.Source = "journal", .Journal = report, .EnvRcpts = {" Geheim@Extern.de ", "b@firma.de"}});
  ASSERT_EQ(j.result, "added");
  EXPECT_FALSE(j.entry->Hold);
  EXPECT_TRUE(j.entry->Journal);
  // The header names an own recipient only, which would make the message internal; the outside
  // address from the envelope turns it into outgoing mail.
  EXPECT_EQ(j.entry->Dir, "out");
  // Envelope addresses are trimmed and put in lower case before they are added, and one the header
  // already has is not listed twice.
  EXPECT_EQ(j.entry->To, (std::vector<std::string>{"b@firma.de", "geheim@extern.de"}));
  const std::string dek = arc->dekOf(*j.entry);
  // The label names the kind of object beside the SHA, so the report is opened as "journal" and
  // the message itself as "eml".
  EXPECT_EQ(mbArcOpenObj(dek, arc->st->Get(kArcCtx, arc->objKey(*j.entry, ".journal")), "journal",
                         j.entry->SHA),
            report);

  // The older form without compression still opens; a destroyed key is said so.
  EXPECT_EQ(mbArcOpenObj(dek, mbSeal(dek, "alt", "eml|" + e.SHA), "eml", e.SHA), "alt");
  // The key is right and the label is not, which has to fail like a wrong key: otherwise one kind
  // of object could be passed off as another.
  EXPECT_EQ(errorOf([&] { mbArcOpenObj(dek, mbSeal(dek, "alt", "meta|x"), "eml", "x"); }),
            "Entschlüsselung fehlgeschlagen");
  // Clearing the key in a copy shows the error without touching the archive. It must name the
  // destroyed key, not report a failed decryption.
  mbArcEntry erased = *j.entry;
  erased.DEK.clear();
  EXPECT_EQ(errorOf([&] { arc->raw(kArcCtx, erased); }),
            "Schlüssel der Nachricht vernichtet (Kryptolöschung)");
}

// ---- locks ----

// The lock operations of one archive, the same on every store.
void arcLockRows(mbArc& arc, const std::function<mbLockInfo(const std::string&)>& lockOf) {
  // `lockOf` reads a lock in the way of the store under test, a sidecar locally and the object's
  // own retention on S3, so that both must show the same behaviour.
  const std::string held = arc.prefix + "mail/2024/06/gehalten.eml";
  const std::string locked = arc.prefix + "mail/2024/06/gesperrt.eml";
  const Time until = arcAt("2034-12-31T23:59:59Z");
  arc.put(kArcCtx, held, "1", false, until);
  // The hold is added to an object that is also locked until 2034. The error below names the hold,
  // so it is checked before the date.
  arc.setHold(kArcCtx, held, true);
  arc.put(kArcCtx, locked, "2", false, until);
  EXPECT_EQ(errorOf([&] { arc.del(kArcCtx, held); }), "Löschsperre (Legal Hold) aktiv");
  EXPECT_EQ(errorOf([&] { arc.del(kArcCtx, locked); }), "gesperrt bis 31.12.2034");
  // A lock can be prolonged but not shortened: 2030 lies before the present end and changes
  // nothing, 2036 lies after it and is taken.
  arc.extend(kArcCtx, locked, arcAt("2030-01-01T00:00:00Z"));
  EXPECT_EQ(lockOf(locked).Until, until);
  arc.extend(kArcCtx, locked, arcAt("2036-01-01T00:00:00Z"));
  EXPECT_EQ(lockOf(locked).Until, arcAt("2036-01-01T00:00:00Z"));
  EXPECT_TRUE(lockOf(held).Hold);
  EXPECT_FALSE(lockOf(locked).Hold);
}

TEST(MbArcLocks, LocalStoreRecordsAndTestDays) {
  ArcFixture a;
  a.init();
  std::unique_ptr<mbArc> arc = a.open();
  arcLockRows(*arc, [&](const std::string& key) { return arc->lockInfo(kArcCtx, key); });
  const std::string free = arc->prefix + "frei.bin";
  // Written past mbArc::put, so the object has no lock and can be deleted.
  arc->st->Put(kArcCtx, free, "x");
  arc->del(kArcCtx, free);
  EXPECT_FALSE(a.f.svc->fs.exists(a.store(free)));

  // Both variables are needed for short locks, and blanks around the number are ignored.
  setenv("M365B_ALLOW_SIM", "1", 1);
  setenv("M365B_TEST_ARCHIV_SPERRTAGE", " 2 ", 1);
  arc = a.open();
  // Two days from the service's clock, whenever the write comes.
  const Time now = Time::now().truncateToSeconds();
  a.f.setNow(now);
  arc->put(kArcCtx, arc->prefix + "kurz.eml", "k", false, arcAt("2034-12-31T23:59:59Z"));
  // The put asked for 2034, but the test value takes its place: two days, 48 hours from the set
  // clock.
  EXPECT_EQ(arc->lockInfo(kArcCtx, arc->prefix + "kurz.eml").Until, now.add(hours(48)));
  unsetenv("M365B_ALLOW_SIM");
  // The number of days is still set at this point; without the first variable it counts for
  // nothing.
  EXPECT_EQ(mbArcTestLockDays(), 0);
  unsetenv("M365B_TEST_ARCHIV_SPERRTAGE");
}

// The short test locks must not reach a real store: they apply to an endpoint on the local machine
// and are otherwise ignored with a warning.
TEST(MbArcLocks, StoreConfigKeepsLockDaysOffThisMachine) {
  setenv("M365B_ALLOW_SIM", "1", 1);
  setenv("M365B_TEST_ARCHIV_SPERRTAGE", "2", 1);
  ServiceFixture f;
  mbStorageCfg c;
  c.Kind = "s3";
  c.Endpoint = "https://s3.example";
  c.LockMode = "COMPLIANCE";
  c.LockDays = 400;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(f.svc->arcStoreCfg(c).LockDays, 400);
  // The second call is there for the warning, which must not appear again. Searching from the
  // front and from the back finds the same place when it occurs once.
  f.svc->arcStoreCfg(c);
  const std::string log = ::testing::internal::GetCapturedStderr();
  const std::string line =
      "Testwert M365B_TEST_ARCHIV_SPERRTAGE ignoriert: nur für lokale Testspeicher";
  EXPECT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line), log.rfind(line));  // once
  // A loopback address counts as a local test store, so the 2 from the environment replaces the
  // 400 of the configuration.
  c.Endpoint = "http://127.0.0.1:9000";
  EXPECT_EQ(f.svc->arcStoreCfg(c).LockDays, 2);
  c.LockDays = 0;
  unsetenv("M365B_TEST_ARCHIV_SPERRTAGE");
  // Lock mode without a number of days falls back to 35; without a mode, further down, there are
  // no lock days at all.
  EXPECT_EQ(f.svc->arcStoreCfg(c).LockDays, 35);
  c.LockMode.clear();
  EXPECT_EQ(f.svc->arcStoreCfg(c).LockDays, 0);
  EXPECT_EQ(f.svc->arcStoreCfg(c).area, "archiv");
  unsetenv("M365B_ALLOW_SIM");
}

// ---- take-over ----

TEST(MbArcTakeOver, ForeignArchiveRefusedOwnOneRebuiltWithState) {
  ArcFixture a;
  a.init();
  std::unique_ptr<mbArc> arc = a.open();
  const std::string idOfHead = arc->state.ID;
  const std::string rawHeld = arcMsg("x@extern.de", "a@firma.de", "gehalten");
  // The hold names the SHA before the message is in the archive. Ingest has to apply it on
  // arrival, which the assertion after it confirms.
  arc->state.Holds.push_back({.ID = "h1",
                              .Scope = "items",
                              .Items = {sha256Hex(rawHeld)},
                              .Reason = "Prüfung",
                              .Actor = "Prüferin"});
  ASSERT_TRUE(arc->ingest(kArcCtx, a.tenant(), rawHeld, {}).entry->Hold);
  arc->ingest(kArcCtx, a.tenant(), arcMsg("x@extern.de", "a@firma.de", "frei"), {});
  // A message of July gives the archive a second month, so that the rebuild has to combine several
  // index files.
  arc->ingest(kArcCtx, a.tenant(),
              arcMsg("x@extern.de", "a@firma.de", "Juli", "Mon, 1 Jul 2024 10:00:00 +0000"), {});
  arc->save(kArcCtx);
  // Two older copies of June, holding less; the rebuild must take the newest.
  for (const char* stamp : {"20000101T000000.000000001", "20000101T000000.000000002"}) {
    arc->st->Put(kArcCtx, arc->prefix + "index/2024-06/" + stamp,
                 mbSeal(arc->ak, "[]", "index|2024-06"));
  }

  // Another service (another master key) over the same storage.
  ServiceFixture other;
  other.addCustomer("k1", mbDefaultPolicy(), [&](mbTenant& t) { t.Mail = a.tenant().Mail; });
  // The storage is listed before the attempt, so that a refusal can be shown to have written and
  // removed nothing. It must not leave a local folder either, or the customer would seem to have
  // an archive.
  const std::vector<std::string> before = arc->st->List(kArcCtx, "");
  EXPECT_EQ(errorOf([&] {
              other.svc->arcInit(kArcCtx, "k1", parseJson(mbMailPolicyJSON(*a.tenant().Mail)));
            }),
            std::string(kMbArcForeign));
  EXPECT_EQ(arc->st->List(kArcCtx, ""), before);
  EXPECT_FALSE(other.svc->arcExists("k1"));
  EXPECT_FALSE(std::filesystem::exists(other.svc->tdir("k1") + "/archiv"));

  // Removes the service's own files about the archive, the state among them, while the storage and
  // the service's master key remain. What follows has to be rebuilt from the storage alone.
  std::filesystem::remove_all(a.f.svc->tdir("k1") + "/archiv");
  // No code is returned: the archive exists already, and its code was handed out at the first
  // creation.
  EXPECT_EQ(a.init(), "");
  arc = a.open();
  EXPECT_EQ(arc->state.ID, idOfHead);
  EXPECT_EQ(arc->state.Count, 3);
  // The next number is one above the highest found in the index. All three messages were never
  // sealed, so they are pending again.
  EXPECT_EQ(arc->state.Next, 4);
  EXPECT_EQ(arc->state.PendingNo, (std::vector<int64_t>{1, 2, 3}));
  // The hold itself was lost with the state. Its effect survives in the flag on the entry, from
  // which one hold over the marked items is made, with a reason and actor of its own in place of
  // "h1".
  ASSERT_EQ(arc->state.Holds.size(), 1u);
  const mbArcHold& h = arc->state.Holds[0];
  EXPECT_EQ(h.Scope, "items");
  EXPECT_EQ(h.Items, std::vector<std::string>{sha256Hex(rawHeld)});
  EXPECT_EQ(h.Reason, "Bei Übernahme aus dem Index übernommen");
  EXPECT_EQ(h.Actor, "System");
  EXPECT_TRUE(h.Released.empty());
  // The held and the free message; had an empty copy been read, there would be none.
  EXPECT_EQ(arc->shard("2024-06").size(), 2u);

  const mbArcIngest next =
      arc->ingest(kArcCtx, a.tenant(), arcMsg("x@extern.de", "a@firma.de", "danach"), {});
  EXPECT_EQ(next.entry->No, 4);
  arc->save(kArcCtx);
  // Saving a month leaves its new copy alone in the storage: the one saved earlier and the two
  // planted ones are gone.
  EXPECT_EQ(arc->st->List(kArcCtx, arc->prefix + "index/2024-06/").size(), 1u);
}

// ---- faults ----

TEST(MbArcFaults, FailedMetaWriteThenRetryOpens) {
  // A failed step must leave the archive so that simply repeating the call succeeds.
  ArcFixture a;
  a.init();
  std::unique_ptr<mbArc> arc = a.open();
  // Wraps the archive's store and passes calls on, except those chosen to fail.
  auto fault = std::make_shared<FaultStore>(arc->st);
  arc->st = fault;
  fault->failKeys(FaultStore::Op::Put, "*.meta");
  const std::string raw = arcMsg("x@extern.de", "a@firma.de", "Rechnung");
  EXPECT_EQ(errorOf([&] { arc->ingest(kArcCtx, a.tenant(), raw, {}); }), "Speicherfehler (Test)");
  // The failed attempt must not use up a number or note the SHA. If the SHA were noted, the retry
  // would be taken for a duplicate and the message would never get an entry.
  EXPECT_EQ(arc->state.Next, 1);
  EXPECT_TRUE(arc->state.ShaIdx.empty());
  EXPECT_TRUE(arc->dirty.empty());
  // An empty pattern ends the failures.
  fault->failKeys(FaultStore::Op::Put, "");
  const mbArcIngest again = arc->ingest(kArcCtx, a.tenant(), raw, {});
  ASSERT_EQ(again.result, "added");
  // The retry meets whatever the first attempt already stored. The key in the new entry must open
  // the message all the same.
  EXPECT_EQ(arc->raw(kArcCtx, *again.entry), raw);
  arc->save(kArcCtx);
  // Once the entry is saved, the file kept for the unfinished message is no longer needed and must
  // be gone.
  EXPECT_FALSE(
      a.f.svc->fs.exists(a.f.svc->tdir("k1") + "/archiv/offen/" + sha256Hex(raw) + ".enc"));

  // A failing index copy: the month stays changed and the state file as it was.
  arc->ingest(kArcCtx, a.tenant(), arcMsg("x@extern.de", "a@firma.de", "zweite"), {});
  const std::string stateBefore = a.stateJSON();
  fault->failKeys(FaultStore::Op::Put, "*/index/*");
  // Index copies are written before the state file. If the state went first, a failure here would
  // leave it counting a message that no stored index holds.
  EXPECT_EQ(errorOf([&] { arc->save(kArcCtx); }),
            "Index 2024-06 im Speicher: Speicherfehler (Test)");
  // The month stays marked, so the next save tries it again; without the mark the new entry would
  // be missing from the index for good.
  EXPECT_EQ(arc->dirty, std::set<std::string>{"2024-06"});
  EXPECT_EQ(a.stateJSON(), stateBefore);
  fault->failKeys(FaultStore::Op::Put, "");
  arc->save(kArcCtx);
  EXPECT_TRUE(arc->dirty.empty());
  EXPECT_EQ(a.open()->state.Count, 2);
}

TEST(MbArcFaults, FailedKeyFileKeepsTheCodeForOneTakeOver) {
  ArcFixture a;
  const std::string keyFile = a.f.svc->tdir("k1") + "/archiv/schluessel.enc";
  // Renaming or writing a file over a folder fails, so the creation breaks off at its key file.
  std::filesystem::create_directories(keyFile);  // a folder where the file must go
  std::string code;
  try {
    a.init();
    ADD_FAILURE() << "arcInit succeeded";
  } catch (const mbArcInitError& e) {
    // By then the archive's head has been made for this code, so the exception has to carry it: it
    // is the one way the caller learns it.
    code = e.recoveryCode;
  }
  EXPECT_TRUE(RE2::FullMatch(code, "([A-Z2-7]{5}-){5}[A-Z2-7]{5}")) << code;
  std::filesystem::remove(keyFile);
  // The repeated call completes the creation with the same code, since a new one would not open
  // the head already stored. The call after it returns an empty string, because the code has been
  // delivered by then.
  EXPECT_EQ(a.init(), code);
  EXPECT_TRUE(a.f.svc->arcExists("k1"));
  EXPECT_EQ(a.init(), "");
  EXPECT_NO_THROW(a.open());
}

// ---- deletion ----

// Four messages: 1 and 2 of 2023, whose retention has ended at the clock the test sets, 3 and
// 4 of 2024, kept until 31.12.2034; 2 is on hold, 4 is private.
struct ArcDelFixture : ArcFixture {
  // The messages enter at the fixture's ordinary clock, and the clock moves to 2034 as the last
  // step. `now` and the other members are ready before this body runs, and `arc` is destroyed
  // before the service in the base class.
  ArcDelFixture() {
    init();
    arc = open();
    const char* dates[] = {"Mon, 15 May 2023 10:00:00 +0000", "Tue, 16 May 2023 10:00:00 +0000",
                           "Wed, 15 May 2024 10:00:00 +0000", "Thu, 16 May 2024 10:00:00 +0000"};
    for (int i = 0; i < 4; ++i) {
      const std::string raw =
          arcMsg("x@extern.de", "a@firma.de", "Nachricht " + std::to_string(i + 1), dates[i],
                 "Inhalt " + std::to_string(i + 1));
      const mbArcIngest r =
          arc->ingest(kArcCtx, tenant(), raw, {.Mailbox = "a@firma.de", .Folder = "Posteingang"});
      sha.push_back(r.entry->SHA);
    }
    arc->find(sha[1])->Hold = true;
    arc->find(sha[3])->Private = true;
    // Changing an entry through find() does not mark its month, so the months are marked by hand;
    // save() would otherwise not write the two flags.
    arc->dirty.insert({"2023-05", "2024-05"});
    arc->save(kArcCtx);
    f.setNow(now);
  }
  std::unique_ptr<mbArc> arc;
  std::vector<std::string> sha;
  // Between the two ends of retention: mail of 2023 is free after 31.12.2033, mail of 2024 after
  // 31.12.2034.
  const Time now = arcAt("2034-06-01T12:00:00Z");
};

TEST(MbArcDelete, RetentionHoldsAndPrivateDecideEachCandidate) {
  const std::string running = "Aufbewahrungsfrist läuft bis 31.12.2034";
  struct Row {
    std::string name;
    std::vector<int> listed;
    bool expired, allowPrivate, holdAll;
    std::set<int> deleted;
    std::vector<std::string> refused;
    int64_t locked = 0;
  };
  // The hold is checked first and nothing lifts it: with a hold over all, even message 1, long
  // past its retention, is refused. Only then does the retention count, and allowPrivate sets that
  // aside for private messages alone, so message 4 goes while message 3 is still refused. Messages
  // asked for by name get a note when they are refused.
  const std::vector<Row> rows = {
      {"ended", {1}, false, false, false, {1}, {}},
      {"on hold", {2}, false, false, false, {}, {"Nr. 2: Löschsperre (Legal Hold)"}},
      {"running", {3}, false, false, false, {}, {"Nr. 3: " + running}},
      {"private", {4}, false, false, false, {}, {"Nr. 4: " + running}},
      // Its key goes, its objects stay locked until 2034.
      {"private allowed", {4}, false, true, false, {4}, {}, 1},
      {"allowPrivate, not private", {3}, false, true, false, {}, {"Nr. 3: " + running}},
      {"hold over all",
       {1, 3, 4},
       false,
       true,
       true,
       {},
       {"Nr. 1: Löschsperre (Legal Hold)", "Nr. 3: Löschsperre (Legal Hold)",
        "Nr. 4: Löschsperre (Legal Hold)"}},
      {"expired, empty list", {}, true, false, false, {1}, {"Nr. 2: Löschsperre (Legal Hold)"}},
      // With `expired` the list does not narrow the candidates, and running ones, private or
      // not, are passed over without a note.
      {"expired, list aside", {3, 4}, true, true, false, {1}, {"Nr. 2: Löschsperre (Legal Hold)"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Deleting changes the archive, so each row starts with a new one.
    ArcDelFixture a;
    if (row.holdAll) a.arc->state.Holds.push_back({.ID = "h", .Scope = "all"});
    std::vector<std::string> listed;
    // The rows use the archive's numbers, which start at 1, while `sha` starts at 0.
    for (int n : row.listed) listed.push_back(a.sha[n - 1]);
    listed.push_back(std::string(64, 'f'));  // not in the archive: passed over
    std::map<int, mbArcEntry> before;
    // These are copies; a pointer into the index would show the entries after the deletion.
    for (int n = 1; n <= 4; ++n) before[n] = *a.arc->find(a.sha[n - 1]);

    const mbArcDeletion d =
        a.arc->deleteEntries(kArcCtx, listed, row.expired, row.allowPrivate, "Frist abgelaufen");
    EXPECT_EQ(d.deleted, int64_t(row.deleted.size()));
    EXPECT_EQ(d.locked, row.locked);
    EXPECT_EQ(d.refused, row.refused);
    EXPECT_EQ(d.error, "");
    // `locked` counts messages while the list holds objects, so one locked message leaves two keys
    // behind.
    EXPECT_EQ(a.arc->state.Leftover.size(), 2 * size_t(row.locked));  // ".eml" and ".meta"

    std::unique_ptr<mbArc> arc = a.open();  // what was saved
    EXPECT_EQ(arc->state.Count, 4 - int64_t(row.deleted.size()));
    EXPECT_EQ(arc->state.Deleted, int64_t(row.deleted.size()));
    for (int n = 1; n <= 4; ++n) {
      const mbArcEntry& was = before[n];
      const mbArcEntry& e = *arc->find(a.sha[n - 1]);
      const bool gone = row.deleted.contains(n);
      // A deleted message keeps its objects when they are still locked; its entry is emptied in
      // either case.
      const bool kept = !gone || row.locked > 0;
      EXPECT_EQ(e.Deleted, gone) << n;
      EXPECT_EQ(a.f.svc->fs.exists(a.store(arc->objKey(e, ".eml"))), kept) << n;
      EXPECT_EQ(a.f.svc->fs.exists(a.store(arc->objKey(e, ".meta"))), kept) << n;
      if (!gone) {
        // Comparing the JSON covers all stored fields at once, so a refusal may not have changed
        // anything in the entry.
        EXPECT_EQ(mbArcEntryJSON(e), mbArcEntryJSON(was)) << n;
        continue;
      }
      // Number, SHA, dates, size and mailboxes remain, so the archive can still show that the
      // message existed and when it was due.
      EXPECT_EQ(std::tie(e.No, e.SHA, e.Date, e.Size, e.Mailboxes, e.RetainUntil, e.Private),
                std::tie(was.No, was.SHA, was.Date, was.Size, was.Mailboxes, was.RetainUntil,
                         was.Private));
      EXPECT_TRUE(e.DEK.empty() && e.From.empty() && e.To.empty() && e.Subject.empty() &&
                  e.Atts.empty() && e.MsgID.empty() && e.Folder.empty() && e.Text.empty())
          << mbArcEntryJSON(e);
      // Makes sure that the fields had something in them before, without which finding them empty
      // would prove nothing.
      EXPECT_FALSE(was.From.empty() || was.Subject.empty() || was.MsgID.empty() ||
                   was.Folder.empty() || was.Text.empty());
      EXPECT_EQ(e.DeletedAt, "2034-06-01T12:00:00Z");
      EXPECT_EQ(e.DeleteNote, "Frist abgelaufen");
      // This holds for the locked message as well: its object is still in the storage, but nothing
      // can open it without the key.
      EXPECT_EQ(errorOf([&] { arc->raw(kArcCtx, e); }),
                "Schlüssel der Nachricht vernichtet (Kryptolöschung)");
    }
  }
}

TEST(MbArcDelete, LockedObjectsAreLeftOverUntilTheirLockEnds) {
  ArcDelFixture a;
  // Refers into the index and stays usable after the deletion, because the object key is formed
  // from fields that the deletion keeps.
  mbArcEntry& e = *a.arc->find(a.sha[0]);
  const std::string eml = a.arc->objKey(e, ".eml");
  const Time lockEnd = e.RetainUntil.add(hours(24 * 7));
  // Overwrites the sidecar so that the lock outlasts the retention by a week: the retention ends
  // on 31.12.2033, the lock on 07.01.2034. The clock is then set one day past the retention, where
  // the entry may go but its ".eml" may not.
  a.arc->putSidecar(kArcCtx, eml, mbLockInfoJSON({lockEnd, false}));
  a.f.setNow(e.RetainUntil.add(hours(24)));

  const mbArcDeletion d = a.arc->deleteEntries(kArcCtx, {a.sha[0]}, false, false, "");
  EXPECT_EQ(d.deleted, 1);
  EXPECT_EQ(d.locked, 1);
  // Just the locked object is noted. The ".meta" kept its ordinary lock, which has ended, and
  // could be removed at once.
  EXPECT_EQ(a.arc->state.Leftover, std::vector<std::string>{eml});
  EXPECT_TRUE(a.f.svc->fs.exists(a.store(eml)));
  EXPECT_FALSE(a.f.svc->fs.exists(a.store(a.arc->objKey(e, ".meta"))));
  EXPECT_NE(a.stateJSON().find(R"("leftover":[")" + eml + R"("])"), std::string::npos);

  std::unique_ptr<mbArc> arc = a.open();
  EXPECT_EQ(arc->state.Leftover, std::vector<std::string>{eml});
  // The result is the number of objects removed. One that is still locked stays on the list for a
  // later attempt.
  EXPECT_EQ(arc->removeLeftover(kArcCtx), 0);
  EXPECT_EQ(arc->state.Leftover, std::vector<std::string>{eml});
  a.f.setNow(lockEnd.add(hours(1)));
  EXPECT_EQ(arc->removeLeftover(kArcCtx), 1);
  EXPECT_TRUE(arc->state.Leftover.empty());
  EXPECT_FALSE(a.f.svc->fs.exists(a.store(eml)));
  // The file has to be written again to match; an empty list is left out of it, so the word itself
  // disappears.
  arc->writeState();
  EXPECT_EQ(a.stateJSON().find("leftover"), std::string::npos);
}

TEST(MbArcDelete, FailedSaveIsReportedWithTheCounts) {
  ArcDelFixture a;
  // The hook runs before each write and fails for the index copies alone, so the messages are
  // deleted before the save breaks off.
  a.arc->beforePut = [](const std::string& key) {
    if (key.find("/index/") != std::string::npos) throw Error("Speicherfehler (Test)");
  };
  const mbArcDeletion d = a.arc->deleteEntries(kArcCtx, {}, true, false, "");
  EXPECT_EQ(d.deleted, 1);
  // The error is returned and not thrown, because the caller still has to learn how many messages
  // are gone for good.
  EXPECT_EQ(d.error, "Index 2023-05 im Speicher: Speicherfehler (Test)");
  // The key is gone from the entry in memory; the message object is gone from the storage.
  EXPECT_TRUE(a.arc->find(a.sha[0])->DEK.empty());
  EXPECT_FALSE(a.f.svc->fs.exists(a.store(a.arc->objKey(*a.arc->find(a.sha[0]), ".eml"))));
}

// ---- emergency export ----

TEST(MbArcEmergency, ArgumentsArePairsOfNameAndNextWord) {
  struct Row {
    Words args;
    mbArcEmergencyArgs want;
  };
  // The number of dashes before a name does not matter; one, two, three or none are accepted.
  const std::vector<Row> rows = {
      {{"--kunde", "4711", "-code", "abc", "ziel", "out"},
       {.kunde = "4711", .code = "abc", .ziel = "out"}},
      {{"---speicher", "/s", "--s3-endpunkt", "https://h", "--s3-bucket", "b", "--s3-region", "r"},
       {.speicher = "/s", .endpoint = "https://h", .bucket = "b", .region = "r"}},
      // A later pair wins; the value may itself look like a name.
      {{"--kunde", "1", "--kunde", "2", "--code", "--ziel"}, {.kunde = "2", .code = "--ziel"}},
      // Unknown names are passed over as pairs; a last name without value is ignored.
      {{"--unbekannt", "x", "--kunde", "3", "--ziel"}, {.kunde = "3"}},
      // "name=value" is no pair: it takes the next word as its value, and the shift leaves
      // every real name in a value's place.
      {{"--kunde=4711", "--code", "c", "--ziel", "z"}, {}},
      {{}, {}},
  };
  for (const Row& row : rows) {
    const mbArcEmergencyArgs got = mbReadArcEmergencyArgs(row.args);
    // Turns the fields into a list, which can be compared and printed in one go.
    const auto fields = [](const mbArcEmergencyArgs& a) {
      return std::vector<std::string>{a.kunde,    a.code,   a.ziel,  a.speicher,
                                      a.endpoint, a.bucket, a.region};
    };
    EXPECT_EQ(fields(got), fields(row.want)) << ::testing::PrintToString(row.args);
  }
  EXPECT_EQ(mbArcPackageName("4711"), "Archiv-4711.zip");
  // The slash is replaced, so a customer name cannot lead out of the target folder; the dots alone
  // do no harm and stay.
  EXPECT_EQ(mbArcPackageName("../x"), "Archiv-.._x.zip");
}

TEST(MbArcEmergency, OpensWithTheCodeAloneAndRefusesAWrongOne) {
  ArcFixture a;
  const std::string code = a.init();
  std::unique_ptr<mbArc> arc = a.open();
  // Numbers 1 to 3 dated so that the months list them as 2, 3, 1.
  const char* dates[] = {"Sat, 01 Jun 2024 10:00:00 +0000", "Mon, 01 Jan 2024 10:00:00 +0000",
                         "Fri, 01 Mar 2024 10:00:00 +0000"};
  for (int i = 0; i < 3; ++i) {
    arc->ingest(kArcCtx, a.tenant(),
                arcMsg("x@extern.de", "a@firma.de", "N" + std::to_string(i), dates[i]), {});
  }
  arc->save(kArcCtx);
  std::string typed;
  // People copy the code from paper, so it is entered here in small letters, without dashes and
  // with a blank inside; it must still give the same key.
  for (char c : code) {
    if (c != '-') typed += char(std::tolower(c));
  }
  typed.insert(7, " ");

  const CancelCtx ctx;
  const std::string store = a.f.dir.file("archiv");
  mbArcEmergencyOpened o =
      mbArcEmergencyOpen(ctx, {.kunde = "k1", .code = typed, .ziel = "z", .speicher = store});
  std::vector<int64_t> nos;
  for (const mbArcEntry& e : o.entries) nos.push_back(e.No);
  // Sorted by number, although the entries are collected month by month.
  EXPECT_EQ(nos, (std::vector<int64_t>{1, 2, 3}));
  // The archive opened this way has no service behind it and no signing key: it can read and
  // check, but not seal.
  EXPECT_EQ(o.arc->svc, nullptr);
  EXPECT_TRUE(o.arc->sign.empty());
  EXPECT_EQ(o.arc->pub, arc->pub);
  // The second entry is number 2, the message with index 1.
  EXPECT_EQ(o.arc->raw(ctx, o.entries[1]), arcMsg("x@extern.de", "a@firma.de", "N1", dates[1]));

  struct Row {
    mbArcEmergencyArgs args;
    std::string want;
  };
  const std::string usage =
      "--kunde, --code und --ziel angeben (und --speicher DIR bzw. --s3-endpunkt/--s3-bucket mit "
      "S3_ACCESS_KEY/S3_SECRET_KEY)";
  // The wrong code replaces the first group and its dash, six characters, and so keeps the right
  // form; what fails is the opening of the wrapped key. The first row lacks the target and gets
  // the usage text, and "k2" has no archive in this store.
  const std::vector<Row> rows = {
      {{.kunde = "k1", .code = code, .speicher = store}, usage},
      {{.kunde = "k1", .code = "AAAAA-" + code.substr(6), .ziel = "z", .speicher = store},
       "Wiederherstellungsschlüssel falsch"},
      {{.kunde = "k2", .code = code, .ziel = "z", .speicher = store},
       "archiv.json: Objekt nicht gefunden"},
      {{.kunde = "k1", .code = code, .ziel = "z", .endpoint = "http://127.0.0.1:9", .bucket = "b"},
       "S3-Ziel unvollständig (Endpunkt, Bucket, Zugangsschlüssel, Geheimnis)"},
  };
  // Keeps the last row incomplete even when the environment of the test run holds credentials.
  unsetenv("S3_ACCESS_KEY");
  for (const Row& row : rows) {
    EXPECT_EQ(errorOf([&] { mbArcEmergencyOpen(ctx, row.args); }), row.want) << row.want;
  }

  // Only the newest copy of a month is read; one the archive key did not seal names its month.
  arc->st->Put(ctx, "k1/index/2024-03/99990101T000000.000000000",
               mbSeal(randomBytes(32), "[]", "index|2024-03"));
  EXPECT_TRUE(errorOf([&] {
                mbArcEmergencyOpen(ctx,
                                   {.kunde = "k1", .code = code, .ziel = "z", .speicher = store});
              }).starts_with("Index 2024-03: "));
}

// The command as a process of its own over a local archive store: three live messages (one of
// them private, numbers not in month order) and one deleted.
TEST(MbArcEmergency, CommandWritesTheWholeArchiveAsOnePackage) {
  ArcFixture a([](mbTenant& t) { t.Mail->PrivateFolders = {"Privat"}; });
  const std::string code = a.init();
  std::unique_ptr<mbArc> arc = a.open();
  // In the order of the numbers the months are June 2024, November 2023, May 2023 and January
  // 2024. Just the two of 2023 are past their retention when the third is deleted in June 2034.
  const char* dates[] = {"Sat, 01 Jun 2024 10:00:00 +0000", "Wed, 01 Nov 2023 10:00:00 +0000",
                         "Mon, 15 May 2023 10:00:00 +0000", "Mon, 01 Jan 2024 10:00:00 +0000"};
  std::vector<mbArcEntry> entries;
  for (int i = 0; i < 4; ++i) {
    const std::string raw =
        arcMsg("x@extern.de", "a@firma.de", "Nachricht " + std::to_string(i + 1), dates[i]);
    // Copies the entry, key included, so the contents can still be read for comparison at the end.
    entries.push_back(*arc->ingest(kArcCtx, a.tenant(), raw,
                                   {.Mailbox = "a@firma.de",
                                    .Folder = i == 1 ? "Posteingang/Privat" : "Posteingang"})
                           .entry);
  }
  ASSERT_TRUE(entries[1].Private);
  arc->save(kArcCtx);
  a.f.setNow(arcAt("2034-06-01T00:00:00Z"));
  ASSERT_EQ(arc->deleteEntries(kArcCtx, {entries[2].SHA}, false, false, "").deleted, 1);
  // The three live messages; the deleted one must not appear in the reported size.
  const int64_t bytes = entries[0].Size + entries[1].Size + entries[3].Size;

  std::string typed;
  for (char c : code) {
    if (c != '-') typed += char(std::tolower(c));
  }
  const std::string dir = a.f.dir.path();
  const std::string store = a.f.dir.file("archiv");
  const auto run = [&](const std::string& args) {
    // PELKAR_BIN has to name the program. The fixed umask makes the file modes checked below
    // predictable, and standard error goes to a file so that it can be compared apart from the
    // output.
    return testing::runTool("(cd " + dir + " && umask 022 && " + std::getenv("PELKAR_BIN") +
                                " m365-backup archiv-export " + args + " 2>" + dir + "/err)",
                            false);
  };
  const std::string usage =
      "--kunde, --code und --ziel angeben (und --speicher DIR bzw. --s3-endpunkt/--s3-bucket mit "
      "S3_ACCESS_KEY/S3_SECRET_KEY)";
  struct Row {
    std::string args;
    int status;
    std::string text;  // standard output on success, the error otherwise
  };
  const std::string okLine = fmt::format("3 Nachrichten ({}) exportiert nach ", mbSize(bytes));
  // The second row mixes the ways of writing names and must succeed like the first. In the third,
  // "--kunde=k1" takes the next word as its value, which shifts all later pairs, so the usage text
  // appears. The typed code has no dashes, so its first group is replaced after five characters,
  // not six.
  const std::vector<Row> rows = {
      {"--kunde k1 --code " + typed + " --ziel aus/a --speicher " + store, 0,
       okLine + "aus/a/Archiv-k1.zip\n"},
      {"-kunde k1 code " + typed + " ---ziel aus/b speicher " + store, 0,
       okLine + "aus/b/Archiv-k1.zip\n"},
      {"--kunde=k1 --code " + typed + " --ziel aus/c --speicher " + store, 1, usage},
      {"--kunde k1 --code AAAAA" + typed.substr(5) + " --ziel aus/d --speicher " + store, 1,
       "Wiederherstellungsschlüssel falsch"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args);
    const testing::ToolResult r = run(row.args);
    EXPECT_EQ(r.status, row.status) << r.out;
    const std::string err = readFile(dir + "/err");
    if (row.status == 0) {
      EXPECT_EQ(r.out, row.text);
      EXPECT_EQ(err, "");
    } else {
      EXPECT_EQ(r.out, "");
      // The process log's date and time, then the text.
      EXPECT_TRUE(RE2::FullMatch(err.substr(0, 20), R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )")) << err;
      // Date, time and the blanks after them take twenty characters. The min keeps substr from
      // throwing when the error output is shorter than that.
      EXPECT_EQ(err.substr(std::min<size_t>(20, err.size())), row.text + "\n");
    }
  }
  // Nothing but the package: a failed run leaves no folder behind.
  EXPECT_FALSE(std::filesystem::exists(dir + "/aus/d"));
  struct stat folder {
  }, file{};
  ASSERT_EQ(::stat((dir + "/aus/a").c_str(), &folder), 0);
  ASSERT_EQ(::stat((dir + "/aus/a/Archiv-k1.zip").c_str(), &file), 0);
  // The folder is closed to other users, although the umask would have allowed them to read it;
  // the file inside has ordinary permissions and relies on that.
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_EQ(file.st_mode & 0777, 0644u);

  const std::string x = dir + "/aus/a/x";
  EXPECT_EQ(testing::runTool("unzip -tq " + dir + "/aus/a/Archiv-k1.zip").status, 0);
  ASSERT_EQ(testing::runTool("unzip -q " + dir + "/aus/a/Archiv-k1.zip -d " + x).status, 0);
  const testing::ToolResult sums = testing::runTool("cd " + x + " && sha256sum -c hashes.sha256");
  EXPECT_EQ(sums.status, 0) << sums.out;
  std::string csv = readFile(x + "/index.csv");
  ASSERT_TRUE(csv.starts_with("\xEF\xBB\xBF"));
  std::vector<std::vector<std::string>> lines;
  // Starts at 3 to skip the byte order mark. Splitting at each semicolon is enough here, because
  // no cell of these messages contains one.
  for (size_t at = 3, end; (end = csv.find("\r\n", at)) != std::string::npos; at = end + 2) {
    std::vector<std::string> cells;
    std::stringstream line(csv.substr(at, end - at));
    for (std::string cell; std::getline(line, cell, ';');) cells.push_back(cell);
    lines.push_back(cells);
  }
  ASSERT_EQ(lines.size(), 4u);
  std::vector<std::string> numbers, privat, files;
  for (size_t i = 1; i < lines.size(); ++i) {
    // getline yields no cell for an empty end of line, so a row may have fewer than its sixteen
    // cells. The columns used here go up to index 12.
    ASSERT_GE(lines[i].size(), 13u);
    numbers.push_back(lines[i][0]);
    privat.push_back(lines[i][12]);
    files.push_back(lines[i][9]);
  }
  EXPECT_EQ(numbers, (std::vector<std::string>{"1", "2", "4"}));
  // Plain "ja" without the note about locked contents: the emergency export is not an auditor's
  // view and includes private messages in full, as the file compared below shows.
  EXPECT_EQ(privat, (std::vector<std::string>{"nein", "ja", "nein"}));
  EXPECT_EQ(files[1], "eml/2023-11/00000002_" + entries[1].SHA.substr(0, 12) + ".eml");
  EXPECT_EQ(readFile(x + "/" + files[1]), arc->raw(kArcCtx, entries[1]));
  // May 2023 held nothing but the deleted message, so its folder must not exist.
  EXPECT_FALSE(std::filesystem::exists(x + "/eml/2023-05"));
}

// ---- on S3 with Object Lock (moto behind the retention shim) ----

class MbArcMoto : public testing::MbMotoSuite {
 protected:
  // A customer whose archive lies in a new Object Lock bucket.
  std::unique_ptr<ArcFixture> archive() {
    // A new bucket for each call, because locked objects of an earlier test could not be cleared
    // away.
    static int n = 0;
    bucket_ = "archiv" + std::to_string(++n);
    const mbStorageCfg cfg = lockedBucket(bucket_, 1);
    auto a = std::make_unique<ArcFixture>([&](mbTenant& t) { t.Mail->Storage = cfg; });
    code_ = a->init();
    return a;
  }
  // Asks the server directly, past the tested code. The archive's keys lie below "archiv/" in the
  // bucket. `sub` can name another s3api command for the same object, and an empty answer becomes
  // an empty object.
  Json head(const std::string& key, const std::string& sub = "head-object") {
    const auto r = moto_->s3api(sub + " --bucket " + bucket_ + " --key 'archiv/" + key + "'");
    EXPECT_EQ(r.status, 0) << r.out;
    return r.out.empty() ? Json::object() : parseJson(r.out);
  }
  std::string bucket_;
  std::string code_;
};

TEST_F(MbArcMoto, LocksHoldsAndTestDays) {
  std::unique_ptr<ArcFixture> a = archive();
  std::unique_ptr<mbArc> arc = a->open();
  ASSERT_TRUE(arc->s3);
  // The same steps as on the local store, with the locks read back from the objects in the bucket.
  arcLockRows(*arc, [&](const std::string& key) {
    const mbObjectRetention r = arc->s3->objectRetention(kArcCtx, key);
    return mbLockInfo{r.until, r.hold};
  });
  const Json h = head("k1/mail/2024/06/gesperrt.eml");
  EXPECT_EQ(h.value("ObjectLockMode", ""), "GOVERNANCE");
  // The date to which the shared steps prolonged the lock, not the original end of 2034.
  EXPECT_EQ(h.value("ObjectLockRetainUntilDate", "").substr(0, 10), "2036-01-01");
  EXPECT_EQ(head("k1/mail/2024/06/gehalten.eml", "get-object-legal-hold")["LegalHold"]["Status"],
            "ON");

  setenv("M365B_ALLOW_SIM", "1", 1);
  setenv("M365B_TEST_ARCHIV_SPERRTAGE", "2", 1);
  // The lock days are worked out when the archive is opened, so it has to be reopened after the
  // variables are set. The test value applies because the server runs on this machine.
  arc = a->open();
  EXPECT_EQ(arc->cfg.LockDays, 2);
  const Time now = Time::now().truncateToSeconds();
  a->f.setNow(now);
  arc->put(kArcCtx, arc->prefix + "kurz.eml", "k", false, arcAt("2034-12-31T23:59:59Z"));
  const Time end = *parseRFC3339(head("k1/kurz.eml").value("ObjectLockRetainUntilDate", ""));
  EXPECT_EQ(end, now.add(hours(48)));
  unsetenv("M365B_TEST_ARCHIV_SPERRTAGE");
  unsetenv("M365B_ALLOW_SIM");
}

TEST_F(MbArcMoto, FailedMetaWriteThenRetryOpens) {
  std::unique_ptr<ArcFixture> a = archive();
  std::unique_ptr<mbArc> arc = a->open();
  bool failMeta = true;
  // The hook makes the write fail before it reaches the server, and the flag, captured by
  // reference, lets the retry through.
  arc->beforePut = [&](const std::string& key) {
    if (failMeta && key.ends_with(".meta")) throw Error("Speicherfehler (Test)");
  };
  const std::string raw = arcMsg("x@extern.de", "a@firma.de", "Rechnung");
  EXPECT_EQ(errorOf([&] { arc->ingest(kArcCtx, a->tenant(), raw, {}); }), "Speicherfehler (Test)");
  EXPECT_TRUE(arc->state.ShaIdx.empty());
  failMeta = false;
  const mbArcIngest again = arc->ingest(kArcCtx, a->tenant(), raw, {});
  ASSERT_EQ(again.result, "added");
  EXPECT_EQ(arc->raw(kArcCtx, *again.entry), raw);
  arc->save(kArcCtx);
  // Two attempts but one save, so there is a single copy of the month.
  EXPECT_EQ(mbArcIndexKeys(kArcCtx, *arc->st, arc->prefix).size(), 1u);
}

TEST_F(MbArcMoto, EmergencyExportFromTheBucket) {
  std::unique_ptr<ArcFixture> a = archive();
  std::unique_ptr<mbArc> arc = a->open();
  const std::string raw = arcMsg("x@extern.de", "a@firma.de", "Im Eimer");
  ASSERT_EQ(arc->ingest(kArcCtx, a->tenant(), raw, {}).result, "added");
  arc->save(kArcCtx);
  const std::string dir = a->f.dir.path();
  const std::string cmd = std::string(std::getenv("PELKAR_BIN")) +
                          " m365-backup archiv-export --kunde k1 --code " + code_ + " --ziel " +
                          dir +
                          "/aus --s3-endpunkt http://127.0.0.1:" + std::to_string(shim_->port()) +
                          " --s3-bucket " + bucket_;
  // Removes the access key even if the test environment has one; the secret alone must not be
  // enough. Standard error is part of the captured output here, as the message is looked for in
  // it.
  const testing::ToolResult bare =
      testing::runTool("env -u S3_ACCESS_KEY S3_SECRET_KEY=test " + cmd);
  EXPECT_EQ(bare.status, 1);
  EXPECT_NE(bare.out.find("S3-Ziel unvollständig (Endpunkt, Bucket, Zugangsschlüssel, Geheimnis)"),
            std::string::npos)
      << bare.out;
  // The server is reached by its IP address, which allows no bucket name in front of it, so the
  // bucket has to go into the path.
  const testing::ToolResult r =
      testing::runTool("env S3_ACCESS_KEY=test S3_SECRET_KEY=test S3_PATHSTYLE=1 " + cmd, false);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, fmt::format("1 Nachrichten ({}) exportiert nach {}/aus/Archiv-k1.zip\n",
                               mbSize(int64_t(raw.size())), dir));
  ASSERT_EQ(testing::runTool("unzip -q " + dir + "/aus/Archiv-k1.zip -d " + dir + "/x").status, 0);
  EXPECT_EQ(testing::runTool("cd " + dir + "/x && sha256sum -c hashes.sha256").status, 0);
  // The public key travels with the package, so the seals can be checked without access to the
  // bucket.
  EXPECT_TRUE(std::filesystem::exists(dir + "/x/siegel/schluessel.pub"));
}

}  // namespace
}  // namespace pelkar
