// The access review over a fixture store: the accounts a customer reviews, the stored record
// with its service request and history entry, the refusals, the cut to 20 records, a request
// that cannot be created, and the CSV as Python's csv module reads it back.
#include <gtest/gtest.h>

#include <fstream>

#include "audit_fixture.h"
#include "base/json.h"
#include "model/history.h"
#include "msp/audit/access_review.h"
#include "server/perm.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"

namespace pelkar::testing {
namespace {

// Calls the two access review handlers directly with a hand-built caller and compares their
// answers with what they left in the store: the record in the customer's accessReviews property,
// the service request and the history entry. The fixture holds accounts that belong in a review
// and others that must stay out of it. Reviews are posted as rows of id, keep and note, while
// names and groups have to come from the store. The last test needs no store and checks the CSV
// made from a record.
class AccessReview : public AuditStore {
 protected:
  // Only Bert, Anna and Carl are up for review in org1. "Alt" is marked as removed, "Lokal" and
  // the contact have no entraId, and "Fremd" belongs to org2.
  void SetUp() override {
    AuditStore::SetUp();
    add("Organisation", {{"displayName", "Praxis Nord"}}, {}, "org2");
    add("User", {{"displayName", "Eva Kontakt"}}, org(), "contact");
    // The groups are added and linked with "Vertrieb" first, so the answer "Alle, Vertrieb" shows
    // that the names get sorted.
    const std::string g1 = add("Group", {{"displayName", "Vertrieb"}});
    const std::string g2 = add("Group", {{"displayName", "Alle"}});
    // Bert's last sign-in lies one day past the limit, Anna's exactly on it, and Carl's far beyond
    // it on a disabled account. The users are also added out of alphabetical order, so the sorted
    // list is not just the order of creation.
    bert = add("User",
               {{"displayName", "Bert"},
                {"upn", "bert@berg.de"},
                {"entraId", "e1"},
                {"accountEnabled", true},
                {"licenses", "E3"},
                {"department", "Recht"},
                {"lastSignIn", ago(days(91))}},
               {{"org", {"org1"}}, {"memberOf", {g1, g2}}});
    anna = add("User",
               {{"displayName", "Anna"},
                {"upn", "anna@berg.de"},
                {"entraId", "e2"},
                {"accountEnabled", true},
                {"lastSignIn", ago(days(90))}},
               org());
    carl = add("User",
               {{"displayName", "Carl"},
                {"upn", "carl@berg.de"},
                {"entraId", "e3"},
                {"accountEnabled", false},
                {"lastSignIn", ago(days(400))}},
               org());
    add("User", {{"displayName", "Alt"}, {"entraId", "e4"}, {"m365Removed", true}}, org());
    add("User", {{"displayName", "Lokal"}}, org());
    other = add("User", {{"displayName", "Fremd"}, {"entraId", "e5"}}, org("org2"));
    // UserID names the user object added above, which the service request needs for its
    // affectedUser relation. OwnOrg decides whose accounts are listed and reviewed.
    contact.UserID = "contact";
    contact.Name = "Eva Kontakt";
    contact.OwnOrg = "org1";
    contact.OrgPortal = true;
  }

  // No routing or login takes part, so the rights come from the Perm that is passed in and not
  // from the request.
  Answer get() {
    Request q = makeRequest("GET", "/api/portal/org/accessreview");
    return record([&](ResponseWriter& w) { hOrgAccessReview(*app, w, q, contact); });
  }
  // Without `as` the caller is the contact; the failure test passes a changed copy.
  Answer post(const std::string& body, const Perm* as = nullptr) {
    Request q = makeRequest("POST", "/api/portal/org/accessreview",
                            {{"Content-Type", "application/json"}}, body);
    return record([&](ResponseWriter& w) { hOrgAccessReviewSave(*app, w, q, as ? *as : contact); });
  }
  // Built with toJson so that notes are escaped properly. It writes "keep" every time, so a row
  // without it has to be spelled out by hand.
  static std::string row(const std::string& id, bool keep, const std::string& note = "") {
    return toJson(Json{{"id", id}, {"keep", keep}, {"note", note}});
  }
  // Gives JSON null when the property does not exist, which is how the tests see that no review
  // was stored. The value is returned as a copy and can be used after the read has ended.
  Json org1(std::string_view key) {
    return app->store().Read([&](const Tx& tx) {
      const Obj* o = tx.Get("org1");
      auto it = o->P.find(key);
      return it == o->P.end() ? Json() : it->second;
    });
  }
  // Copies the text into a string, because the view must not be used once the read is over.
  std::string lastHistory() {
    return app->store().Read(
        [&](const Tx& tx) { return std::string(tx.Get("org1")->History.back().What.view()); });
  }

  std::string bert, anna, carl, other;
  Perm contact;
};

TEST_F(AccessReview, ListsSyncedAccountsSortedWithStaleAfterNinetyDays) {
  const Json ans = parseJson(get().body);
  // Before the first review the history is null and not an empty list, unlike the users of a
  // customer without accounts further down.
  EXPECT_TRUE(ans["history"].is_null());
  const Json& users = ans["users"];
  ASSERT_EQ(users.size(), 3u);
  EXPECT_EQ(users[0]["name"], "Anna");
  EXPECT_EQ(users[1]["name"], "Bert");
  EXPECT_EQ(users[2]["name"], "Carl");
  EXPECT_EQ(users[0]["stale"], false);  // exactly 90 days
  EXPECT_EQ(users[1]["stale"], true);
  EXPECT_EQ(users[2]["stale"], false);  // disabled
  EXPECT_EQ(users[2]["enabled"], "Nein");
  EXPECT_EQ(users[1]["enabled"], "Ja");
  EXPECT_EQ(users[1]["groups"], "Alle, Vertrieb");
  // The fixture's time is 15.04.2026, and 91 days before that is 14.01.2026.
  EXPECT_EQ(users[1]["lastSignIn"], "14.01.2026");
  EXPECT_EQ(users[1]["department"], "Recht");

  contact.OwnOrg = "org3";
  add("Organisation", {{"displayName", "Leer"}}, {}, "org3");
  EXPECT_EQ(get().body, R"({"history":null,"users":[]})"
                        "\n");
}

TEST_F(AccessReview, RemovalOpensServiceRequestAndHistoryEntry) {
  // Three rows cover the ways to decide: Bert is to be removed with a note that needs trimming,
  // Anna is kept, and Carl's row has no "keep".
  const Answer a = post(R"({"rows":[)" + row(bert, false, "  bitte entfernen ") + "," +
                        row(anna, true) + R"(,{"id":")" + carl + R"(","note":"x"}]})");
  ASSERT_EQ(a.code, 200) << a.body;
  const Json ans = parseJson(a.body);
  const std::string ticket = ans["ticket"].get<std::string>();
  ASSERT_TRUE(ticket.starts_with("SR")) << a.body;
  EXPECT_EQ(ans["remove"], 2);  // a row without "keep" counts as to remove
  EXPECT_EQ(ans["ok"], true);
  EXPECT_FALSE(ans.contains("warning"));

  app->store().Read([&](const Tx& tx) {
    const Obj* sr = nullptr;
    // The answer carries the number shown to people and not the object's ID, so the request has to
    // be looked up by displayID.
    for (const Obj* o : tx.Live("ServiceRequest")) {
      if (displayID(*o) == ticket) sr = o;
    }
    ASSERT_TRUE(sr);
    EXPECT_EQ(sr->S("title"), "Zugriffsrechte-Prüfung: 2 Konten entfernen oder ändern");
    EXPECT_EQ(sr->S("source"), "src.portal");
    EXPECT_EQ(sr->R1("org"), "org1");
    EXPECT_EQ(sr->R1("affectedUser"), "contact");
    EXPECT_EQ(sr->S("description"),
              "Ergebnis der Zugriffsrechte-Prüfung (ISO 27001 A.5.18) durch Eva Kontakt im "
              "Kundenportal.\n\nBitte umsetzen:\n☐ Bert (bert@berg.de) – bitte entfernen\n"
              "☐ Carl (carl@berg.de) – x");
  });
  EXPECT_EQ(lastHistory(),
            "Zugriffsrechte-Prüfung im Kundenportal: 3 Konten geprüft, 2 zu "
            "entfernen/ändern (" +
                ticket + ")");
  // Index 0 is the newest review. Its rows keep the order of the request, Bert before Anna, and
  // their groups were filled in from the store, since the request did not send them.
  const Json rec = org1("accessReviews")[0];
  EXPECT_EQ(rec["at"], "2026-04-15T10:00:00Z");
  EXPECT_EQ(rec["by"], "Eva Kontakt");
  EXPECT_EQ(rec["total"], 3);
  EXPECT_EQ(rec["ticket"], ticket);
  EXPECT_EQ(rec["rows"][0]["note"], "bitte entfernen");
  EXPECT_EQ(rec["rows"][0]["groups"], "Alle, Vertrieb");
  EXPECT_EQ(rec["rows"][1]["keep"], true);

  const Json listed = parseJson(get().body)["history"];
  ASSERT_EQ(listed.size(), 1u);
  // Comparing the whole object also proves that the list leaves out the single rows and gives just
  // their counts.
  EXPECT_EQ(listed[0], (Json{{"at", "2026-04-15T10:00:00Z"},
                             {"by", "Eva Kontakt"},
                             {"total", 3},
                             {"remove", 2},
                             {"ticket", ticket}}));
}

TEST_F(AccessReview, RowsKeepTheServersDataAndCutNotes) {
  // One character over the limit: of the 301 only 300 may be stored.
  const std::string longNote(301, 'n');
  ASSERT_EQ(post(R"({"rows":[{"id":")" + bert +
                 R"(","keep":true,"name":"Gefälscht","upn":"x@y","note":")" + longNote + R"("},)" +
                 row(anna, false, " \t ") + "]}")
                .code,
            200);
  // The name and upn sent along with the row must not reach the record, otherwise a customer could
  // file a review about accounts that do not exist that way.
  const Json rec = org1("accessReviews")[0];
  EXPECT_EQ(rec["rows"][0]["name"], "Bert");
  EXPECT_EQ(rec["rows"][0]["upn"], "bert@berg.de");
  EXPECT_EQ(rec["rows"][0]["note"], std::string(300, 'n'));
  EXPECT_EQ(rec["rows"][1]["note"], "");
  app->store().Read([&](const Tx& tx) {
    const auto srs = tx.Live("ServiceRequest");
    ASSERT_EQ(srs.size(), 1u);
    // A note of blanks is trimmed to nothing, so the line ends right after the address, without
    // the dash that would introduce a note.
    EXPECT_TRUE(srs[0]->S("description").ends_with("☐ Anna (anna@berg.de)"));
  });
}

TEST_F(AccessReview, AllKeptOpensNoRequest) {
  // With nothing to remove the answer still has an empty "ticket", while the stored record below
  // has no such key at all.
  const Answer a = post(R"({"rows":[)" + row(bert, true) + "]}");
  EXPECT_EQ(a.body, R"({"ok":true,"remove":0,"ticket":""})"
                    "\n");
  EXPECT_EQ(lastHistory(),
            "Zugriffsrechte-Prüfung im Kundenportal: 1 Konten geprüft, 0 zu entfernen/ändern");
  EXPECT_FALSE(org1("accessReviews")[0].contains("ticket"));
  app->store().Read([&](const Tx& tx) { EXPECT_TRUE(tx.Live("ServiceRequest").empty()); });
}

TEST_F(AccessReview, RefusesBadRequestsAndForeignAccounts) {
  std::string many = R"({"rows":[)";
  // The row itself is one that other tests see accepted, so it is the number of rows that gets
  // this body refused.
  for (int i = 0; i < 5001; ++i) many += (i ? "," : "") + row(bert, true);
  many += "]}";
  // In the last case the rows are another customer's account, an unknown id and a bare number.
  // None of them is left as a user to review, hence the different message.
  const std::pair<std::string, std::string> kCases[] = {
      {"kein json", "ungültige Anfrage"},
      {R"({"rows":[]})", "ungültige Anfrage"},
      {R"({"rows":{}})", "ungültige Anfrage"},
      {many, "ungültige Anfrage"},
      {R"({"rows":[)" + row(other, false) + R"(,{"id":"gibt-es-nicht"},7]})", "keine Benutzer"},
  };
  for (const auto& [body, message] : kCases) {
    const Answer a = post(body);
    EXPECT_EQ(a.code, 400) << body.substr(0, 40);
    EXPECT_EQ(parseJson(a.body)["error"], message) << body.substr(0, 40);
  }
  // Checked once after all cases, as no refusal may leave a record or a service request behind.
  EXPECT_TRUE(org1("accessReviews").is_null());
  app->store().Read([&](const Tx& tx) { EXPECT_TRUE(tx.Live("ServiceRequest").empty()); });
}

TEST_F(AccessReview, KeepsTheNewestTwenty) {
  for (int i = 0; i < 21; ++i) {
    // The clock moves before each post, so the 21 reviews are stamped 10:01 to 10:21. The one of
    // 10:01 drops out, and the list runs from 10:21 down to 10:02.
    now = now.add(std::chrono::minutes(1));
    ASSERT_EQ(post(R"({"rows":[)" + row(bert, true) + "]}").code, 200);
  }
  ASSERT_EQ(org1("accessReviews").size(), 20u);
  const Json history = parseJson(get().body)["history"];
  ASSERT_EQ(history.size(), 20u);
  EXPECT_EQ(history[0]["at"], "2026-04-15T10:21:00Z");
  EXPECT_EQ(history[19]["at"], "2026-04-15T10:02:00Z");
}

// A work item that cannot be created (here: the caller's own user object is gone, so the
// relation check refuses it) must not silently swallow the removal request.
TEST_F(AccessReview, FailedRequestIsStoredWithWarningAndLogged) {
  // The copy keeps OwnOrg, so the review itself is still allowed and only the creation of the
  // service request fails.
  Perm gone = contact;
  gone.UserID = "geloescht";
  ::testing::internal::CaptureStderr();
  const Answer a = post(R"({"rows":[)" + row(bert, false) + "]}", &gone);
  // The capture ends before the first ASSERT, which would otherwise leave the test with stderr
  // still redirected.
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(a.code, 200) << a.body;
  const Json ans = parseJson(a.body);
  // The caller gets 200 because the review is stored. The empty ticket and the warning are what
  // tells this from a normal removal.
  EXPECT_EQ(ans["ticket"], "");
  EXPECT_EQ(ans["remove"], 1);
  EXPECT_EQ(ans["warning"],
            "Die Prüfung ist gespeichert, die Anfrage zur Umsetzung konnte aber nicht angelegt "
            "werden – bitte informieren Sie Ihren IT-Dienstleister.");
  EXPECT_NE(log.find("Objekt nicht gefunden"), std::string::npos) << log;
  EXPECT_EQ(lastHistory(),
            "Zugriffsrechte-Prüfung im Kundenportal: 1 Konten geprüft, 1 zu entfernen/ändern – "
            "Serviceanfrage konnte nicht angelegt werden");
  ASSERT_EQ(org1("accessReviews").size(), 1u);
  EXPECT_FALSE(org1("accessReviews")[0].contains("ticket"));
  app->store().Read([&](const Tx& tx) { EXPECT_TRUE(tx.Live("ServiceRequest").empty()); });
}

TEST(AccessReviewCSV, ReadsBackThroughPythonsCsv) {
  // Berlin is on summer time at that moment, two hours ahead of UTC. 22:30 on 31 March thus
  // becomes 00:30 on 1 April, which moves the date in both the file name and the title line.
  ScopedTZ tz{"Europe/Berlin"};
  // The rows carry awkward values: a formula, a number where text is expected, a leading blank, a
  // delimiter and quotes inside a note, missing fields, and an entry that is no object. The number
  // and the missing fields come out empty, and the last entry is skipped.
  const Json rec{{"at", "2026-03-31T22:30:00Z"},
                 {"by", "Eva Kontakt"},
                 {"rows",
                  {{{"name", "=1+1"},
                    {"upn", "a@b.de"},
                    {"enabled", "Ja"},
                    {"licenses", 5},
                    {"lastSignIn", "01.03.2026"},
                    {"groups", " Alle"},
                    {"keep", true},
                    {"note", "a;b \"c\""}},
                   {{"name", "\\."}, {"keep", false}, {"note", "x"}},
                   "kein Eintrag"}}};
  EXPECT_EQ(reviewFile(rec), "ISO27001/A.5.18-Zugriffsrechte-Pruefung-2026-04-01.csv");
  const std::string csv = reviewCSV(rec);
  EXPECT_EQ(csv.find('\r'), std::string::npos);
  // Python reads a leading blank or a backslash and dot the same with or without quotes, so the
  // quoting has to be looked for in the raw text.
  EXPECT_NE(csv.find("\" Alle\""), std::string::npos);
  EXPECT_NE(csv.find("\"\\.\""), std::string::npos);

  TempDir tmp;
  const std::string file = tmp.file("review.csv");
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // Python opens it. Binary mode keeps the line ends as they were written.
  std::ofstream(file, std::ios::binary) << csv;
  // The utf-8-sig encoding drops a leading byte order mark if there is one, which would otherwise
  // stick to the first cell. The empty newline argument leaves the line ends to the csv module.
  const ToolResult r = runTool(
      "/usr/bin/python3 -c 'import csv,json,sys; "
      "print(json.dumps(list(csv.reader(open(sys.argv[1],encoding=\"utf-8-sig\",newline=\"\"),"
      "delimiter=\";\"))))' " +
      file);
  ASSERT_EQ(r.status, 0) << r.out;
  const Json rows = parseJson(r.out);
  // The name "=1+1" comes back with an apostrophe in front, which keeps a spreadsheet from running
  // it as a formula.
  EXPECT_EQ(
      rows,
      (Json{{"Zugriffsrechte-Prüfung vom 01.04.2026 00:30 durch Eva Kontakt"},
            {"Benutzer", "Anmeldename", "Aktiv", "Lizenzen", "Letzte Anmeldung", "Gruppen",
             "Entscheidung", "Bemerkung"},
            {"'=1+1", "a@b.de", "Ja", "", "01.03.2026", " Alle", "Zugriff bleibt", "a;b \"c\""},
            {"\\.", "", "", "", "", "", "ENTFERNEN / ÄNDERN", "x"}}));
}

}  // namespace
}  // namespace pelkar::testing
