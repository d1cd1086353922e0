// The organisation portal overview's lights, to-dos, contract, appointments and audit
// readiness: a new customer through the overview route, and the rules one by one over the
// same fixture.
#include <gtest/gtest.h>

#include "base/json.h"
#include "iso_fixture.h"
#include "msp/audit/portal_overview.h"
#include "store/store.h"

namespace pelkar::testing {
namespace {

// Fixture on top of IsoApp. Most tests change org1 in the store and then look at the JSON that
// orgPortalExtras builds from it; only the first test goes through the HTTP route.
class PortalExtras : public IsoApp {
 protected:
  // Calls the function under test directly in a read transaction, with no session or route
  // involved. The result of Get("org1") is dereferenced unchecked, so the organisation must exist.
  Json extras() {
    return app->store().Read(
        [&](const Tx& tx) { return orgPortalExtras(*app, tx, *tx.Get("org1")); });
  }
  Json overview(const std::string& sid) {
    const Answer a = send("GET", "/api/portal/org/overview", "", sid);
    EXPECT_EQ(a.code, 200) << a.body;
    return parseJson(a.body);
  }
  // Replaces one property of org1 in a write transaction of its own, so the next extras() or
  // overview() call already sees it. Passing nullptr stores a JSON null under the key.
  void setOrg(const std::string& key, Json v) {
    app->store().Write([&](Tx& tx) { tx.Mut("org1")->P[key] = std::move(v); });
  }
  static std::vector<std::string> texts(const Json& todos) {
    std::vector<std::string> out;
    if (todos.is_array()) {
      for (const Json& t : todos) out.push_back(t["Text"]);
    }
    return out;
  }
  // The result points into x and lives only as long as x does. Callers therefore keep the extras
  // in a named variable and look the light up again after assigning a new value. A light that is
  // not shown gives nullptr.
  static const Json* lightOf(const Json& x, std::string_view key) {
    for (const Json& l : x["lights"]) {
      if (l["Key"] == key) return &l;
    }
    return nullptr;
  }
  static LogEntry entry(const std::string& at, int64_t minutes) {
    LogEntry e;
    e.At = *parseRFC3339(at);
    e.Minutes = minutes;
    return e;
  }
  // Counts back from the fixture's clock, so negative arguments lie in the future: ago(-20) is
  // twenty days ahead.
  std::string ago(int64_t days) const {
    return formatRFC3339(now.add(-std::chrono::hours(24 * days)));
  }
};

TEST_F(PortalExtras, NewCustomerThroughTheRoute) {
  const std::string sid = portalLogin();
  Json o = overview(sid);
  EXPECT_EQ(o["lights"], Json::parse(R"([{"Key":"backup","Title":"Datensicherung","Value":"fehlt",
      "Detail":"Rücksicherung noch nie getestet","Status":"bad","Link":"#/org/table/backup"}])"));
  ASSERT_GE(o["todos"].size(), 2u);
  // The overdue access review comes before the document to-do. The later steps of this test rely
  // on that order when they address the entries by index.
  EXPECT_EQ(o["todos"][0]["Text"], "Zugriffsrechte prüfen (jährlich)");
  EXPECT_EQ(o["todos"][0]["Sev"], "bad");
  EXPECT_EQ(o["todos"][1]["Text"], "35 Audit-Dokumente prüfen und freigeben");
  EXPECT_TRUE(o["todos"][1]["Detail"].get<std::string>().starts_with(
      "Nachweis Rücksicherungstest, Berechtigungs- und Administrationskonzept, Prozess "
      "Sicherheitsvorfälle und Meldewege, Notfall- und Wiederanlaufplan IT und 31 weitere. Für "
      "die meisten"))
      << o["todos"][1]["Detail"];
  EXPECT_EQ(o["auditReady"], (Json{{"ok", 2}, {"total", 30}}));
  EXPECT_EQ(o["quarters"], Json::array({"2026-Q1", "2025-Q4", "2025-Q3", "2025-Q2"}));
  EXPECT_TRUE(o["appointments"].is_null());
  EXPECT_EQ(o["contract"]["hasContract"], false);
  EXPECT_EQ(o["contract"]["company"], "Pelkar");
  EXPECT_EQ(o["org"], "Müller <GmbH>");  // the route's own keys stay

  // One approval moves two figures by different amounts: the open documents drop from 35 to 34,
  // while the readiness count rises from 2 to 5, because three of the 30 checks depend on this
  // document.
  ASSERT_EQ(send("POST", "/api/portal/org/docs/risiko/approve", "{}", sid).code, 200);
  o = overview(sid);
  EXPECT_EQ(o["auditReady"]["ok"], 5);
  EXPECT_EQ(o["todos"][1]["Text"], "34 Audit-Dokumente prüfen und freigeben");
  // A review dated now settles the yearly check. Its to-do disappears, the document to-do moves up
  // to first place, and one more check is ready.
  setOrg("accessReviews", Json::array({Json{{"at", formatRFC3339(now)}}}));
  o = overview(sid);
  EXPECT_EQ(o["auditReady"]["ok"], 6);
  EXPECT_EQ(texts(o["todos"]).front(), "34 Audit-Dokumente prüfen und freigeben");
}

// Both limits belong to the better status: 80 is still "ok" and 79 is "warn", 50 is still "warn"
// and 49 is "bad".
TEST_F(PortalExtras, ScoreLightThresholds) {
  struct Case {
    int64_t pct;
    std::string_view want;
  } cases[] = {{100, "ok"}, {80, "ok"}, {79, "warn"}, {50, "warn"}, {49, "bad"}, {0, "bad"}};
  for (const Case& c : cases) EXPECT_EQ(secLightStatus(c.pct), c.want) << c.pct;
  // A connected, evaluated tenant shows the light.
  setOrg("tenantId", "t-1");
  // An empty posture object is enough for the light to appear. Its percentage is left unchecked
  // here, since the table above covers the status.
  setOrg("posture", Json::object());
  const Json x = extras();
  const Json* sec = lightOf(x, "sec");
  ASSERT_NE(sec, nullptr);
  EXPECT_EQ((*sec)["Title"], "Sicherheit");
  EXPECT_EQ((*sec)["Link"], "#/org/notes");
}

// With a provider set, the backup light reads "aktiv" and an old test lowers it only to "warn".
// The cases sit on either side of the limit: 365 days is still fine, 367 days also raises the
// to-do.
TEST_F(PortalExtras, RestoreTestWithinAYear) {
  setOrg("backupProvider", "Hornet");
  struct Case {
    int64_t days;
    std::string status;
    bool todo;
  } cases[] = {{365, "ok", false}, {367, "warn", true}};
  for (const Case& c : cases) {
    setOrg("backupLastTested", ago(c.days));
    const Json x = extras();
    const Json* b = lightOf(x, "backup");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ((*b)["Status"], c.status) << c.days;
    EXPECT_EQ((*b)["Value"], "aktiv");
    EXPECT_TRUE((*b)["Detail"].get<std::string>().starts_with("Rücksicherung getestet am "));
    const std::vector<std::string> t = texts(x["todos"]);
    // The bool is compared with the count, so it means exactly one such to-do or none; a duplicate
    // would fail as well.
    EXPECT_EQ(std::count(t.begin(), t.end(), "Rücksicherungstest mit uns vereinbaren"), c.todo)
        << c.days;
  }
  // A provider without any recorded test gives "warn", unlike the new customer above, who has no
  // provider and gets "bad".
  setOrg("backupLastTested", nullptr);
  const Json never = extras();
  EXPECT_EQ((*lightOf(never, "backup"))["Status"], "warn");
}

// The first device is 61 days away and so just outside the window. The Apple Push entry is due
// tomorrow but must not show up for the customer either.
TEST_F(PortalExtras, ExpiriesOfTheFiveKindsWithinSixtyDays) {
  add("MobileDevice", {{"displayName", "iPad Empfang"}, {"warrantyEnd", ago(-61)}}, org());
  add("MobileDevice", {{"displayName", "iPhone Chef"}, {"warrantyEnd", ago(5)}}, org());
  add("MobileDevice", {{"displayName", "iPad Lager"}, {"warrantyEnd", ago(-20)}}, org());
  setOrg("m365Expiry",
         Json::array({Json{{"kind", "apns"}, {"title", "Apple Push"}, {"date", ago(-1)}}}));
  // The list holds other to-dos too, such as the document approvals, so only the expiry wordings
  // are picked out before comparing.
  std::vector<std::string> got;
  for (const std::string& t : texts(extras()["todos"])) {
    if (t.find("läuft ab") != std::string::npos || t.find("abgelaufen") != std::string::npos) {
      got.push_back(t);
    }
  }
  // A date already past has run out; it does not "run out".
  EXPECT_EQ(got, (std::vector<std::string>{"Gerätegarantie abgelaufen: iPhone Chef",
                                           "Gerätegarantie läuft ab: iPad Lager"}));
}

TEST_F(PortalExtras, ContractAndTheMonthsMinutes) {
  setOrg("contractType", "hourly");
  // The fraction is cut off, not rounded: 600.7 must come out as a quota of 600.
  setOrg("contractMinutes", 600.7);
  setOrg("noticeMonths", 3);
  app->store().Write([&](Tx& tx) { tx.Settings()["supportMailbox"] = "support@pelkar.test"; });
  // Berlin: February begins at 2026-01-31T23:00:00Z.
  app->store().Write([&](Tx& tx) {
    Obj o;
    o.Class = "Incident";
    o.Rel = org();
    // The used minutes follow the local month, so this entry is left out although it is one second
    // away from the next. What remains is 45 + 15 = 60.
    o.Log.push_back(entry("2026-01-31T22:59:59Z", 30));  // the last second of January
    o.Log.push_back(entry("2026-01-31T23:00:00Z", 45));  // the first of February
    o.Log.push_back(entry("2026-02-09T08:00:00Z", 15));
    tx.Add(std::move(o));
    // The 500 minutes on another customer's ticket and on the deleted request below are large
    // enough to show at once if either were counted.
    Obj other;
    other.Class = "Incident";
    other.Rel = org("org2");
    other.Log.push_back(entry(formatRFC3339(now), 500));
    tx.Add(std::move(other));
    Obj gone;
    gone.Class = "ServiceRequest";
    gone.Rel = org();
    gone.Deleted = true;
    gone.Log.push_back(entry(formatRFC3339(now), 500));
    tx.Add(std::move(gone));
  });
  const Json c = extras()["contract"];
  // The whole object is compared, so an added or renamed key fails here too. Unset values are
  // expected as empty strings, not as null.
  EXPECT_EQ(c, (Json{{"type", "Nach Aufwand"},
                     {"quota", 600},
                     {"used", 60},
                     {"end", ""},
                     {"notice", 3},
                     {"support", "support@pelkar.test"},
                     {"phone", ""},
                     {"company", "Pelkar"},
                     {"hasContract", true}}));
  setOrg("contractType", "quota");
  EXPECT_EQ(extras()["contract"]["type"], "Stundenkontingent");
  setOrg("contractType", "flat");
  EXPECT_EQ(extras()["contract"]["type"], "Pauschale (Managed Service)");
}

TEST_F(PortalExtras, FiveEarliestPlannedAppointments) {
  add("User", {{"displayName", "Tom Technik"}}, {}, "tech");
  // Added from the latest to the earliest, so the expected order can only come from sorting by
  // start. Seven are stored and the two latest fall off the end.
  for (int i = 7; i >= 1; --i) {
    add("Appointment",
        {{"displayName", "Termin " + std::to_string(i)},
         {"start", ago(-i)},
         {"end", formatRFC3339(now.add(std::chrono::hours(24 * i + 1)))},
         {"kind", i == 1 ? "onsite" : "phone"},
         {"status", i == 2 ? "" : "planned"}},
        {{"org", {"org1"}}, {"technician", {"tech"}}});
  }
  // Both extras would sort ahead of most of the seven if they were let in: one ended yesterday,
  // the other starts tomorrow but is cancelled.
  add("Appointment", {{"displayName", "Vorbei"}, {"start", ago(2)}, {"end", ago(1)}}, org());
  add("Appointment",
      {{"displayName", "Abgesagt"}, {"start", ago(-1)}, {"end", ago(-2)}, {"status", "cancelled"}},
      org());
  const Json a = extras()["appointments"];
  ASSERT_EQ(a.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(a[i]["title"], "Termin " + std::to_string(i + 1));
  EXPECT_EQ(a[0]["kind"], "Vor Ort");
  EXPECT_EQ(a[1]["kind"], "Telefon");
  EXPECT_EQ(a[0]["tech"], "Tom Technik");
  EXPECT_EQ(a[0]["start"], ago(-1));
}

// Four accounts are stored but the light counts two: the removed one is left out although it is
// still enabled, and so is the disabled one. Neither has MFA, so counting either would spoil "2 /
// 2".
TEST_F(PortalExtras, RemovedAccountsCountNowhere) {
  add("User",
      {{"displayName", "Anna"},
       {"entraId", "e1"},
       {"accountEnabled", true},
       {"mfaRegistered", true}},
      org());
  add("User",
      {{"displayName", "Bert"},
       {"entraId", "e2"},
       {"accountEnabled", true},
       {"mfaRegistered", true}},
      org());
  add("User",
      {{"displayName", "Weg"}, {"entraId", "e3"}, {"accountEnabled", true}, {"m365Removed", true}},
      org());
  add("User", {{"displayName", "Aus"}, {"entraId", "e4"}, {"accountEnabled", false}}, org());
  Json x = extras();
  const Json* mfa = lightOf(x, "mfa");
  ASSERT_NE(mfa, nullptr);
  EXPECT_EQ((*mfa)["Value"], "2 / 2");
  EXPECT_EQ((*mfa)["Status"], "ok");
  const std::vector<std::string> t = texts(x["todos"]);
  EXPECT_EQ(std::count(t.begin(), t.end(), "Mehrfaktor-Anmeldung einrichten lassen"), 0);

  // An enabled account without the mfaRegistered property counts as having no MFA, which turns the
  // light to "warn" and puts the name into the to-do.
  add("User", {{"displayName", "Cleo"}, {"entraId", "e5"}, {"accountEnabled", true}}, org());
  // This assignment replaces the document that mfa points into, so the light is looked up afresh
  // below.
  x = extras();
  EXPECT_EQ((*lightOf(x, "mfa"))["Value"], "2 / 3");
  EXPECT_EQ((*lightOf(x, "mfa"))["Status"], "warn");
  bool listed = false;
  for (const Json& t : x["todos"]) {
    if (t["Text"] == "Mehrfaktor-Anmeldung einrichten lassen") {
      EXPECT_EQ(t["Detail"],
                "Noch ohne MFA: Cleo. Anleitung: Hilfeartikel „Microsoft "
                "Authenticator einrichten“.");
      listed = true;
    }
  }
  EXPECT_TRUE(listed);
}

// Of four computers two count: the removed one and the one without an intuneId are left out. Half
// a pending update does not count as one, so the detail names a single device.
TEST_F(PortalExtras, DeviceLightLeavesRemovedAndUnmanagedOut) {
  add("WindowsComputer", {{"intuneId", "i1"}, {"compliance", "compliant"}, {"pendingUpdates", 0.5}},
      org());
  add("WindowsComputer",
      {{"intuneId", "i2"}, {"compliance", "noncompliant"}, {"pendingUpdates", 3}}, org());
  add("WindowsComputer", {{"intuneId", "i3"}, {"m365Removed", true}}, org());
  add("WindowsComputer", {{"displayName", "lokal"}}, org());
  const Json x = extras();
  const Json* dev = lightOf(x, "dev");
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ((*dev)["Value"], "1 / 2");
  EXPECT_EQ((*dev)["Detail"], "sicher (konform) · 1 mit ausstehenden Updates");
  EXPECT_EQ((*dev)["Status"], "warn");
}

}  // namespace
}  // namespace pelkar::testing
