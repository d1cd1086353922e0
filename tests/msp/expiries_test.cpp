// The expiry watch in process: what the list gathers from each source, the reading of stored
// dates, the list route's limit, the list of every customer in short reads, and the incidents of
// the job through the job pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "../server/server_support.h"
#include "base/json.h"
#include "model/history.h"
#include "msp/expiries.h"
#include "msp/module.h"
#include "store/read_slices.h"
#include "support/scoped_tz.h"

namespace pelkar::testing {
namespace {

using std::chrono::hours;

// Fixture for the expiry watch. Its clock is the member "now", so a test moves time by assigning
// to it. Tests store records, then either collect the list directly, call the list route's
// handler, or let the job pass open incidents and look at those.
class Expiries : public ::testing::Test {
 protected:
  void SetUp() override {
    app = dir.app(modules());
    // The lambda reads "now" anew at each call, so a later change of the member takes effect at
    // once.
    app->store().setClock([this] { return now; });
    // The job's incidents name this user as the affected one.
    add("User", "u-watch", {{"userName", "ueberwachung"}, {"displayName", "Überwachung"}});
    add("Organisation", "org1", {{"displayName", "Kanzlei Berg"}});
  }
  static Modules modules() {
    static const Module* const kModules[] = {&modelModule(), &serverModule(), &mspModule()};
    return kModules;
  }
  // Takes a fixed id, so tests can check references and keys. Without an organisation the relation
  // is left out entirely, which makes an orphan.
  void add(const char* cls, const std::string& id, Props p, const std::string& org = "") {
    app->store().Write([&](Tx& tx) {
      Obj o;
      o.ID = id;
      o.Class = cls;
      o.P = std::move(p);
      if (!org.empty()) o.Rel["org"] = {org};
      tx.Add(std::move(o));
    });
  }
  void setOn(const std::string& id, const std::string& key, Json v) {
    app->store().Write([&](Tx& tx) { tx.Mut(id)->P[key] = std::move(v); });
  }
  // The list from one single read, with a predicate that lets every customer through. It is also
  // the yardstick for the list in short reads.
  std::vector<expItem> collect() {
    return app->store().Read([&](const Tx& tx) {
      return collectExpiries(
          tx, [](std::string_view) { return true; }, "");
    });
  }
  // Returns a pointer into the vector it is given, so that vector has to stay alive and unchanged
  // while the pointer is in use; nullptr if the kind does not occur.
  const expItem* find(const std::vector<expItem>& items, std::string_view kind) {
    for (const expItem& e : items) {
      if (e.Kind == kind) return &e;
    }
    return nullptr;
  }
  // Copies the objects, since the store's pointers are only used within the read.
  std::vector<Obj> incidents() {
    return app->store().Read([&](const Tx& tx) {
      std::vector<Obj> out;
      for (const Obj* o : tx.Live("Incident")) out.push_back(*o);
      return out;
    });
  }
  // A time relative to "now" at the moment of the call, negative hours for the past. Once stored,
  // the date stays put when "now" moves on.
  std::string iso(hours h) { return formatRFC3339(now.add(h)); }
  // Fixes the local zone, which decides how dates without a zone are read. It is declared first so
  // that it holds before the app is made and until after it is gone.
  ScopedTZ tz{"Europe/Berlin"};
  ServerTestDir dir;
  std::unique_ptr<App> app;
  Time now = *parseRFC3339("2025-06-01T10:00:00Z");
};

TEST_F(Expiries, EverySourceGivesItsItem) {
  // The first certificate ends in 30 days and 20 hours, which is 30 full days but falls on 2 July:
  // 1 July 10:00 UTC plus 20 hours. The second has an error and no end date, so it gives no item.
  setOn(
      "org1", "certs",
      Json::array(
          {Json{{"host", "www.x.test"}, {"notAfter", iso(hours(30 * 24 + 20))}, {"issuer", "R11"}},
           Json{{"host", "kaputt.test"}, {"error", "Zeitüberschreitung"}}}));
  setOn("org1", "contractEnd", "2025-12-31T00:00:00+01:00");
  setOn("org1", "noticeMonths", 3.0);
  // Only the first subscription gives an item: the second is free and the third has no renewal
  // date.
  setOn(
      "org1", "subscriptions",
      Json::array({Json{{"name", "Business Premium"},
                        {"total", 25.0},
                        {"assigned", 2.5},
                        {"renewal", "2025-09-01"},
                        {"trial", true},
                        {"free", false}},
                   Json{{"name", "Frei"}, {"total", 1}, {"renewal", "2025-09-01"}, {"free", true}},
                   Json{{"name", "Ohne"}, {"total", 1}}}));
  add("Credential", "cred1",
      {{"displayName", "Firewall"},
       {"username", "admin"},
       {"rotateMonths", 1.0},
       {"lastRotated", "2025-01-31T09:00:00Z"}},
      "org1");
  // A rotation interval of 0 means that no rotation is due, whatever the last date was.
  add("Credential", "cred0",
      {{"displayName", "Nie"}, {"rotateMonths", 0.0}, {"lastRotated", "2025-01-31T09:00:00Z"}},
      "org1");
  // A device marked as removed gives no warranty item.
  add("WindowsComputer", "pc-gone",
      {{"displayName", "PC alt"}, {"warrantyEnd", "2025-07-01T00:00:00Z"}, {"m365Removed", true}},
      "org1");
  add("MobileDevice", "phone",
      {{"displayName", "iPhone"},
       {"manufacturer", " Apple"},
       {"model", ""},
       {"warrantyEnd", "2025-07-01T00:00:00Z"}},
      "org1");
  // A contract without a customer gives no item.
  add("ProviderContract", "pc-orphan", {{"contractEnd", "2025-08-01T00:00:00Z"}});
  // The deadline is the end minus the notice: 31 March less one month would be 31 February, which
  // rolls over to 3 March 2026. The whole number 1 works here just like the 3.0 above.
  add("ProviderContract", "line",
      {{"provider", "Netz AG"},
       {"displayName", "Glasfaser"},
       {"contractEnd", "2026-03-31T00:00:00+02:00"},
       {"noticeMonths", 1}},
      "org1");
  // Expired since January, and still in the list.
  add("AuditDocument", "avv", {{"displayName", "AVV"}, {"validUntil", "2025-01-15T00:00:00Z"}},
      "org1");

  const auto items = collect();
  std::map<std::string, int> kinds;
  for (const expItem& e : items) kinds[e.Kind]++;
  // Comparing the full map catches both a source that gives nothing and a record that should have
  // been skipped.
  EXPECT_EQ(kinds, (std::map<std::string, int>{{"cert", 1},
                                               {"contract", 1},
                                               {"sub", 1},
                                               {"rotate", 1},
                                               {"warranty", 1},
                                               {"provider", 1},
                                               {"doc", 1}}));
  for (size_t i = 1; i < items.size(); ++i) EXPECT_LE(items[i - 1].Date, items[i].Date);

  const expItem* cert = find(items, "cert");
  EXPECT_EQ(cert->Days, 30);
  EXPECT_EQ(cert->Title, "www.x.test");
  EXPECT_EQ(cert->Detail, "Aussteller: R11");
  EXPECT_EQ(cert->Ref, "");
  EXPECT_EQ(cert->Key, "cert|www.x.test|2025-07-02");

  const expItem* contract = find(items, "contract");
  // 31 December less three months would be 31 September, which rolls over to 1 October. The offset
  // of the stored date is kept.
  EXPECT_EQ(formatRFC3339(contract->Date), "2025-10-01T00:00:00+01:00");
  EXPECT_EQ(contract->Detail, "Vertragsende 31.12.2025");
  EXPECT_EQ(contract->Key, "contract|org1|2025-10-01");
  EXPECT_EQ(contract->Ref, "org1");

  const expItem* rotate = find(items, "rotate");
  // 31 January plus one month would be 31 February, which in 2025 rolls over to 3 March.
  EXPECT_EQ(formatRFC3339(rotate->Date), "2025-03-03T09:00:00Z");
  EXPECT_EQ(rotate->Detail, "admin");

  // A whole number is written without decimals and a fraction keeps its own: 25.0 becomes "25" and
  // 2.5 stays "2.5".
  EXPECT_EQ(find(items, "sub")->Detail, "25 Lizenzen · 2.5 zugewiesen · Testversion");
  // The empty model and the blank before the manufacturer leave no trace in the detail.
  EXPECT_EQ(find(items, "warranty")->Detail, "Apple");
  EXPECT_EQ(find(items, "warranty")->Ref, "phone");
  // A date without zone is local: the key keeps the written day.
  const expItem* line = find(items, "provider");
  EXPECT_EQ(line->Title, "Netz AG – Glasfaser");
  EXPECT_EQ(line->Detail, "Vertragsende 31.03.2026, Kündigungsfrist 1 Monat(e)");
  EXPECT_EQ(line->Key, "provider|line|2026-03-03");
  EXPECT_EQ(formatRFC3339(find(items, "doc")->Date), "2025-01-15T00:00:00Z");
}

// The list of every customer in short reads is the one-read list: the objects of a deleted
// customer keep their items, and equal dates stay in the order of the collection (the customers'
// records, then class by class, each in Live order: Created, then id).
class ExpiriesInShortReads : public Expiries {
 protected:
  // Gives nearly every record the same date, 50 days ahead, so that the order of the list is
  // decided by the rule for ties. Only d-d, due after 10 days, sorts by its date.
  void SetUp() override {
    Expiries::SetUp();
    const std::string due = iso(hours(24 * 50));
    put("Organisation", "org2", {{"displayName", "Bäckerei Korn"}}, "", 1);
    // A deleted customer whose document and credential must still give items.
    put("Organisation", "org3", {{"displayName", "Metzgerei Wurst"}}, "", 2, true);
    // Written to org2 first on purpose: org1 must still come first in the list, as it was created
    // one second earlier.
    for (const char* org : {"org2", "org1"}) {
      setOn(org, "certs",
            Json::array({Json{{"host", std::string("www.") + org}, {"notAfter", due}}}));
    }
    put("WindowsComputer", "pc", {{"displayName", "PC"}, {"warrantyEnd", due}}, "org2", 0);
    // Created after d-b and d-c, so among the documents A comes last although its id is the
    // smallest. B and C were created together and go by id.
    put("AuditDocument", "d-a", {{"displayName", "A"}, {"validUntil", due}}, "org1", 2);
    put("AuditDocument", "d-b", {{"displayName", "B"}, {"validUntil", due}}, "org2", 1);
    put("AuditDocument", "d-c", {{"displayName", "C"}, {"validUntil", due}}, "org3", 1);
    put("AuditDocument", "d-d", {{"displayName", "D"}, {"validUntil", iso(hours(24 * 10))}}, "org2",
        3);
    // Its customer does not exist, so it gives no item, but it still has to be read.
    put("AuditDocument", "d-x", {{"displayName", "X"}, {"validUntil", due}}, "org9", 0);
    // Last rotated on 21 June at 10:00 UTC, plus one month, is 21 July at 10:00, exactly the
    // common date of 1 June plus 50 days.
    put("Credential", "cr",
        {{"displayName", "Router"}, {"rotateMonths", 1.0}, {"lastRotated", iso(hours(24 * 20))}},
        "org3", 0);
  }
  // Created `later` seconds after now.
  void put(const char* cls, const std::string& id, Props p, const std::string& org, int later,
           bool deleted = false) {
    app->store().Write([&](Tx& tx) {
      Obj o;
      o.ID = id;
      o.Class = cls;
      o.P = std::move(p);
      o.Created = now.add(std::chrono::seconds(later));
      o.Deleted = deleted;
      if (!org.empty()) o.Rel["org"] = {org};
      tx.Add(std::move(o));
    });
  }
  // Turns each item into its JSON, so a comparison covers all the fields written there and a
  // mismatch is readable.
  static std::vector<std::string> texts(const std::vector<expItem>& items) {
    std::vector<std::string> out;
    for (const expItem& e : items) {
      std::string t;
      JsonWriter j(t);
      writeExpItem(j, e);
      out.push_back(std::move(t));
    }
    return out;
  }
  // The reads keep a pointer to the seams, so those must live until the collection is finished.
  std::vector<expItem> sliced(const SliceSeams& seams) {
    return collectExpiries(SlicedReads(app->store(), &seams),
                           [](std::string_view) { return true; });
  }
};

TEST_F(ExpiriesInShortReads, AnswerAsOneRead) {
  SliceSeams seams;
  seams.slice = {};  // an object a read
  // Starts at 1 because the hook runs between reads, one time fewer than there are reads.
  size_t reads = 1;
  seams.between = [&] { ++reads; };
  const std::vector<expItem> items = sliced(seams);
  // One read, plus two more for the three customers and four more for the five documents, makes 7.
  // The single computer and the single credential add none.
  EXPECT_EQ(reads, 7u);  // a read more for every object of a class after its first
  EXPECT_EQ(texts(items), texts(collect()));
  std::vector<std::string> order;  // title, customer
  for (const expItem& e : items) order.push_back(e.Title + " " + e.OrgName);
  EXPECT_EQ(order, (std::vector<std::string>{"D Bäckerei Korn", "www.org1 Kanzlei Berg",
                                             "www.org2 Bäckerei Korn", "PC Bäckerei Korn",
                                             "Router Metzgerei Wurst", "B Bäckerei Korn",
                                             "C Metzgerei Wurst", "A Kanzlei Berg"}));
  // Seen by a caller of one customer, the same as in one read.
  const SeesOrg one = [](std::string_view id) { return id == "org2"; };
  EXPECT_EQ(texts(collectExpiries(SlicedReads(app->store(), &seams), one)),
            texts(app->store().Read([&](const Tx& tx) { return collectExpiries(tx, one, ""); })));
}

// A writer between the reads: each item shows its object and customer as the read that found
// them saw them, and the list stays in order of date.
TEST_F(ExpiriesInShortReads, EachItemAsItsReadFoundIt) {
  SliceSeams seams;
  seams.slice = {};
  // Counts the writes made between the reads. Write k names the documents "k", the customer "Korn
  // k" and sets the date to 100 - k days ahead, so each state can be recognised by its number.
  int k = 0;
  seams.between = [&] {
    ++k;
    app->store().Write([&](Tx& tx) {
      for (const char* id : {"d-a", "d-b", "d-c", "d-d"}) {
        Obj* o = tx.Mut(id);
        o->P["displayName"] = std::to_string(k);
        // Later reads find earlier dates, so merely appending the items in reading order would
        // leave the list unsorted.
        o->P["validUntil"] = iso(hours(24 * (100 - k)));
      }
      tx.Mut("org2")->P["displayName"] = "Korn " + std::to_string(k);
    });
  };
  const std::vector<expItem> items = sliced(seams);
  std::set<std::string> versions;
  for (const expItem& e : items) {
    if (e.Kind != "doc") continue;
    // The title is a number by now: the reads of the three customers come before the documents and
    // already led to writes.
    const int v = std::stoi(e.Title);
    versions.insert(e.Title);
    EXPECT_EQ(formatRFC3339(e.Date), iso(hours(24 * (100 - v)))) << e.Ref;
    if (e.Org == "org2") {
      // The customer's name must come from the same state as the document, not from the earlier
      // read of the customers.
      EXPECT_EQ(e.OrgName, "Korn " + e.Title) << e.Ref;
    }
  }
  // Each of the four documents was found by a read of its own, with a write before each, so all
  // four numbers differ.
  EXPECT_EQ(versions.size(), 4u);
  EXPECT_TRUE(std::is_sorted(items.begin(), items.end(),
                             [](const expItem& a, const expItem& b) { return a.Date < b.Date; }));
}

TEST_F(Expiries, AnyTimeReadsTextAndNumbers) {
  // A written offset is kept. A date without a time is midnight in Berlin, +02:00 in June, and a
  // time without seconds is accepted. A number, a word, a JSON null and a null pointer all give
  // the zero time.
  const Json v[] = {
      "2025-06-01T10:00:00+02:00", "2025-06-01", "2025-06-01T07:30", 2025, "morgen", nullptr};
  EXPECT_EQ(formatRFC3339(anyTime(&v[0])), "2025-06-01T10:00:00+02:00");
  EXPECT_EQ(formatRFC3339(anyTime(&v[1])), "2025-06-01T00:00:00+02:00");
  EXPECT_EQ(formatRFC3339(anyTime(&v[2])), "2025-06-01T07:30:00+02:00");
  EXPECT_TRUE(anyTime(&v[3]).isZero());
  EXPECT_TRUE(anyTime(&v[4]).isZero());
  EXPECT_TRUE(anyTime(&v[5]).isZero());
  EXPECT_TRUE(anyTime(nullptr).isZero());
}

TEST_F(Expiries, ListRouteLimitsButKeepsThePast) {
  add("AuditDocument", "old", {{"displayName", "Alt"}, {"validUntil", iso(hours(-24 * 400))}},
      "org1");
  add("AuditDocument", "soon", {{"displayName", "Bald"}, {"validUntil", iso(hours(24 * 40))}},
      "org1");
  add("AuditDocument", "far", {{"displayName", "Fern"}, {"validUntil", iso(hours(24 * 400))}},
      "org1");
  // Calls the handler directly with a ready-made permission, so no session or sign-in is needed.
  const auto get = [&](const std::string& target, const Perm& p) {
    Request q = makeRequest("GET", target);
    return parseJson(record([&](ResponseWriter& w) { hExpiries(*app, w, q, p); }).body);
  };
  const Perm admin = caller("a", {"admin"}, true);
  const auto titles = [](const Json& a) {
    std::vector<std::string> out;
    for (const Json& i : a["items"]) out.push_back(i["title"]);
    return out;
  };
  // A "days" that is not a number falls back to the default, which takes in 40 days but not 400.
  EXPECT_EQ(titles(get("/api/expiries?days=abc", admin)),
            (std::vector<std::string>{"Alt", "Bald"}));
  // The limit only cuts off the future: the document that expired 400 days ago stays in the list.
  EXPECT_EQ(titles(get("/api/expiries?days=30", admin)), (std::vector<std::string>{"Alt"}));
  // 0 also means the default and not "nothing ahead", so both Alt and Bald are there.
  EXPECT_EQ(titles(get("/api/expiries?days=0", admin)).size(), 2u);
  const Json all = get("/api/expiries", admin);
  // The labels of all kinds are sent along, whichever kinds occur among the items.
  EXPECT_EQ(all["kinds"].size(), 11u);
  EXPECT_EQ(all["kinds"]["cert"], "SSL-Zertifikat");
  EXPECT_EQ(all["items"][0]["ref"], "old");
  // A caller limited to another customer gets an empty list, not an error.
  EXPECT_TRUE(get("/api/expiries", caller("x", {"incident"}, false, {"org9"}))["items"].empty());
}

TEST_F(Expiries, JobOpensOneIncidentPerItem) {
  setOn("org1", "certs",
        Json::array({Json{
            {"host", "www.x.test"}, {"notAfter", iso(hours(5 * 24 + 1))}, {"issuer", "R11"}}}));
  setOn("org1", "m365Expiry",
        Json::array({Json{{"kind", "apns"},
                          {"title", "Apple-MDM-Push-Zertifikat"},
                          {"detail", "Apple-ID: it@berg.test"},
                          {"date", iso(hours(8 * 24 + 1))}},
                     Json{{"kind", "secret"},
                          {"title", "App „Pelkar“"},
                          {"detail", "x"},
                          {"date", iso(hours(-60 * 24 - 1))}},
                     Json{{"kind", "vpp"},
                          {"title", "VPP-Token alt"},
                          {"detail", ""},
                          {"date", iso(hours(-61 * 24 - 1))}}}));
  app->runJobs(now);
  auto inc = incidents();
  ASSERT_EQ(inc.size(), 3u);
  std::map<std::string, const Obj*> byTitle;
  // The map points into inc, which must not change from here on. A title that is missing reads as
  // nullptr and is caught by the ASSERT_TRUE below.
  for (const Obj& o : inc) byTitle[o.S("title")] = &o;
  const Obj* cert = byTitle["Läuft ab: SSL-Zertifikat – www.x.test (Kanzlei Berg)"];
  ASSERT_TRUE(cert) << inc[0].S("title");
  EXPECT_EQ(cert->S("source"), "src.om");
  // Urgency follows the days left: 1 with five days to go and for the expired secret, 2 with eight
  // days to go.
  EXPECT_EQ(cert->S("urgency"), "1");
  EXPECT_EQ(cert->S("impact"), "2");
  EXPECT_EQ(cert->S("classification"), "cls.sec");
  EXPECT_EQ(cert->R1("affectedUser"), "u-watch");
  EXPECT_EQ(cert->S("description"),
            "SSL-Zertifikat läuft am 06.06.2025 ab (noch 5 Tage).\nAussteller: R11\n\nZu tun: "
            "Zertifikat erneuern bzw. automatische Verlängerung (Let's Encrypt/Hoster) prüfen");
  // The title stands alone here, while the certificate and the secret have the name of their kind
  // in front.
  const Obj* apns = byTitle["Läuft ab: Apple-MDM-Push-Zertifikat (Kanzlei Berg)"];
  ASSERT_TRUE(apns);
  EXPECT_EQ(apns->S("urgency"), "2");
  EXPECT_EQ(apns->S("classification"), "cls.m365");
  const Obj* secret = byTitle["Läuft ab: App-Geheimnis – App „Pelkar“ (Kanzlei Berg)"];
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->S("urgency"), "1");
  EXPECT_NE(secret->S("description").find("(bereits abgelaufen)"), std::string::npos);
  // The customer keeps a map from item key to ticket number. The key holds the date, so a renewed
  // certificate with a new end date is a new item.
  const Json tickets =
      app->store().Read([](const Tx& tx) { return tx.Get("org1")->P.at("expiryTickets"); });
  EXPECT_EQ(tickets.size(), 3u);
  EXPECT_EQ(tickets["cert|www.x.test|2025-06-06"], displayID(*cert));

  // Within the hour no expiry job runs; a later pass opens nothing twice.
  add("AuditDocument", "avv", {{"displayName", "AVV"}, {"validUntil", iso(hours(24 * 3))}}, "org1");
  // Exactly 3600 seconds after the last run is still too soon; one second more and the job runs.
  // The fourth incident is the new document, and the three earlier items are not opened again.
  now = now.add(std::chrono::seconds(3600));
  app->runJobs(now);
  EXPECT_EQ(incidents().size(), 3u);
  now = now.add(std::chrono::seconds(1));
  app->runJobs(now);
  EXPECT_EQ(incidents().size(), 4u);
  // Well past the hour, so the job runs again and finds every item already recorded.
  now = now.add(hours(2));
  app->runJobs(now);
  EXPECT_EQ(incidents().size(), 4u);
}

// The pass collects customer by customer, and an item whose incident was opened between the
// pass's look and its write gets no second one.
TEST_F(Expiries, PassDecidesEachItemAgainAsItsWriteFindsTheCustomer) {
  add("Organisation", "org2", {{"displayName", "Bäckerei Korn"}});
  add("AuditDocument", "tom", {{"displayName", "TOM"}, {"validUntil", iso(hours(24 * 4))}}, "org2");
  add("AuditDocument", "avv", {{"displayName", "AVV"}, {"validUntil", iso(hours(24 * 3))}}, "org1");
  // The first pass opens one incident for each customer, so that below just the new document is
  // undecided.
  expiryPass(app->store());
  ASSERT_EQ(incidents().size(), 2u);
  add("AuditDocument", "dsfa", {{"displayName", "DSFA"}, {"validUntil", iso(hours(24 * 5))}},
      "org2");
  // The callback runs after the pass has looked and before it writes. The job inside it opens the
  // incident for DSFA, so the pass must notice the recorded key when it writes and leave the count
  // at 3.
  expiryPass(app->store(), [&] {
    app->store().Write([&](Tx& tx) { expiryJob(*app, tx, now); });
    ASSERT_EQ(incidents().size(), 3u);
  });
  EXPECT_EQ(incidents().size(), 3u);
  app->store().Read([](const Tx& tx) {
    // One recorded item for org1 and two for org2: the doubled work left no extra entry.
    EXPECT_EQ(tx.Get("org1")->P.at("expiryTickets").size(), 1u);
    EXPECT_EQ(tx.Get("org2")->P.at("expiryTickets").size(), 2u);
  });
}

TEST_F(Expiries, SettingSwitchesTheJobOff) {
  add("AuditDocument", "avv", {{"displayName", "AVV"}, {"validUntil", iso(hours(24 * 3))}}, "org1");
  // Only the exact value "off" stops the job; "aus", set below, lets it run.
  app->store().Write([](Tx& tx) { tx.Settings()["expiryTickets"] = "off"; });
  app->runJobs(now);
  EXPECT_TRUE(incidents().empty());
  app->store().Write([](Tx& tx) { tx.Settings()["expiryTickets"] = "aus"; });
  // Moves past the hourly limit, so the second pass cannot be held back by the first one.
  now = now.add(hours(2));
  app->runJobs(now);
  EXPECT_EQ(incidents().size(), 1u);
}

}  // namespace
}  // namespace pelkar::testing
