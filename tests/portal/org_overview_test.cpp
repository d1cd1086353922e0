// The organisation portal's overview.
#include <gtest/gtest.h>

#include "base/error.h"
#include "base/json.h"
#include "compliance/documents.h"
#include "portal/org_fixture.h"
#include "portal/org_portal.h"
#include "portal/tables/org_tables.h"
#include "server/perm.h"

namespace pelkar::testing {
namespace {

// Reads the customer's overview through the whole route table and compares its figures with
// objects the tests put straight into the store. SetUp lets the base class run first, because
// login() needs the contact and the routes it creates, and keeps the session token in sid_, which
// overview() sends with its request. The last test also calls the handler directly with a
// hand-made Perm, so no session is involved there.
class OrgOverviewTest : public OrgPortalTest {
 protected:
  Json overview() {
    const Answer a = send("GET", "/api/portal/org/overview", "", sid_);
    EXPECT_EQ(a.code, 200) << a.body;
    return parseJson(a.body);
  }
  // A default argument cannot name the member bakery, so an empty org stands for it.
  Obj* ticket(Tx& tx, const char* cls, const char* status, std::string org = "") {
    return add(tx, cls, {{"status", status}}, {{"org", {org.empty() ? bakery : org}}});
  }
  static LogEntry minutesAt(const char* at, int64_t minutes, bool priv = false) {
    LogEntry e;
    e.At = *parseRFC3339(at);
    e.Kind = "analyst";
    e.Minutes = minutes;
    e.Private = priv;
    return e;
  }
  void SetUp() override {
    OrgPortalTest::SetUp();
    sid_ = login();
  }
  std::string sid_;
};

TEST_F(OrgOverviewTest, EmptyCustomer) {
  store().Write([&](Tx& tx) {
    add(tx, "Printer", {{"displayName", "Drucker"}}, {{"org", {bakery}}});
    // The stored value is handed on unchanged as "backup", even a bare 7 that is no status object.
    tx.Mut(bakery)->P["hornetStatus"] = 7;
  });
  const Json o = overview();
  EXPECT_EQ(o["org"], "Bäckerei Test");
  ASSERT_EQ(o["kinds"].size(), orgtab::orgTableKinds().size());
  EXPECT_EQ(o["kinds"][0], (Json{{"Key", "tickets"}, {"Title", "Tickets"}}));
  ASSERT_EQ(o["counts"].size(), o["kinds"].size());
  for (const Json& k : o["kinds"]) {
    const std::string key = k["Key"];
    // The one printer gives 1, and the backup table has two rows even without data. The contact is
    // a user without an entraId, so "benutzer" stays at 0. "baseline" is not compared, as its rows
    // come from the catalogue and not from the customer's objects.
    const int expected = key == "drucker" ? 1 : key == "backup" ? 2 : -1;
    if (expected >= 0) {
      EXPECT_EQ(o["counts"][key], expected) << key;
    } else if (key != "baseline") {
      EXPECT_EQ(o["counts"][key], 0) << key;
    }
  }
  EXPECT_EQ(o["backup"], 7);
  EXPECT_EQ(o["lastSync"], "");
  EXPECT_EQ(o["openTickets"], 0);
  EXPECT_FALSE(o["scores"].empty());
  EXPECT_TRUE(o["scores"][0].contains("percent"));

  const auto& docs = auditDocs();
  ASSERT_EQ(o["documents"].size(), docs.size());
  // Pins the size of the catalogue: adding or removing a document means changing this number too.
  ASSERT_EQ(docs.size(), 62u);
  for (size_t i = 0; i < docs.size(); ++i) {
    const Json& d = o["documents"][i];
    EXPECT_EQ(d["key"], docs[i].Key);
    EXPECT_EQ(d["status"], docs[i].Auto.empty() ? "missing" : "auto") << docs[i].Key;
    EXPECT_EQ(d["template"], docs[i].Template);
    EXPECT_EQ(d["auto"], docs[i].Auto);
    EXPECT_EQ(d["responsible"], docs[i].Resp);
    EXPECT_EQ(d["scope"], docs[i].Scope);
  }
  EXPECT_FALSE(o.contains("todos"));  // nobody filled the extras
}

TEST_F(OrgOverviewTest, ServiceDeskFigures) {
  // Now is 10.03.2026 11:00 in Berlin; March began at 2026-02-28T23:00:00Z.
  store().Write([&](Tx& tx) {
    ticket(tx, "Incident", "Resolved")->Log = {minutesAt("2026-02-28T23:00:00Z", 10),
                                               minutesAt("2026-02-28T22:59:59Z", 100)};
    // Minutes of a private entry count like those of a public one.
    ticket(tx, "ServiceRequest", "Completed")->Log = {minutesAt("2026-03-05T10:00:00Z", 5, true)};
    ticket(tx, "ChangeRequest", "Cancelled");
    ticket(tx, "Problem", "Closed");
    ticket(tx, "Incident", "New", "anderer")->Log = {minutesAt("2026-03-05T10:00:00Z", 1000)};
    Obj* gone = ticket(tx, "Incident", "New");
    gone->Deleted = true;
    gone->Log = {minutesAt("2026-03-05T10:00:00Z", 1000)};
    // The first org entry decides whose ticket it is, so naming the bakery second does not count.
    Obj* later = ticket(tx, "Incident", "New", "anderer");
    later->Rel["org"].push_back(bakery);
    // Two of these three count as open: the status is compared exactly, so neither the lower-case
    // spelling nor a missing status passes for resolved.
    add(tx, "SecurityIncident", {{"secStatus", "Resolved"}}, {{"org", {bakery}}});
    add(tx, "SecurityIncident", {{"secStatus", "resolved"}}, {{"org", {bakery}}});
    add(tx, "SecurityIncident", {}, {{"org", {bakery}}});
  });
  const Json o = overview();
  EXPECT_EQ(o["openTickets"], 1);
  // 10 + 100 + 5; the 1000 minutes of the foreign and of the deleted ticket stay out. The month
  // drops the 100 as well, which leaves 10 + 5.
  EXPECT_EQ(o["minutes"], 115);
  EXPECT_EQ(o["monthMinutes"], 15);  // the entry at 00:00:00 on the 1st counts
  EXPECT_EQ(o["secOpen"], 2);
  EXPECT_EQ(o["counts"]["tickets"], 4);
}

TEST_F(OrgOverviewTest, ExtrasAndAMissingCustomer) {
  // The members of the returned object land at the top level of the answer, beside "org" and
  // "counts".
  orgtab::orgPortalSlots(*app_).orgPortalExtras = [](const Tx&, const Obj& org) {
    return Json{{"todos", Json::array({org.ID})}, {"auditReady", {{"ok", 1}, {"total", 2}}}};
  };
  const Json o = overview();
  EXPECT_EQ(o["todos"], Json::array({bakery}));
  EXPECT_EQ(o["auditReady"]["total"], 2);

  // Behind the wrapper the customer always exists; the handler still answers for itself.
  Perm p;
  p.UserID = chefin;
  p.OwnOrg = "weg";
  p.OrgPortal = true;
  Request q = makeRequest("GET", "/api/portal/org/overview");
  ResponseRecorder w;
  try {
    hOrgOverview(*app_, w, q, p);
    FAIL() << "no error";
  } catch (const ApiError& e) {
    EXPECT_EQ(e.status(), 404);
    EXPECT_STREQ(e.what(), "Kunde nicht gefunden");
  }
}

}  // namespace
}  // namespace pelkar::testing
